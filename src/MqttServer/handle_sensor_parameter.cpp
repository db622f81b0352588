// Device message type 5: the device's report of its sensors' parameters, one object per sensor.
// A sensor the registry does not know is created; each sensor takes the reported name; the
// parameters are stored as the sensor's set in force when they changed (with a device log
// entry). 3 s later the device is asked for a real-time reading, so that the platform shows the
// sensors at once. No reply.
//
// A sensor or a set in force that could not be read (or a sensor that could not be created) ends
// the handling without the real-time request and lifts the repeat mark, so that the device's
// resend stores the rest; what was stored before compares equal then and is not stored twice.
#include <chrono>

#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/V3MqttHandle.h"
#include "MqttServer/task_executor.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Warning/Warning.h"

namespace MqttServer {

namespace {

constexpr std::chrono::milliseconds kRealtimeDelay{3000};
constexpr std::string_view kUnstored = "传感器参数 读取或存储失败，不保存，等待设备重发";

}  // namespace

Device::DeviceSensorParameter ReadSensorParameter(const nlohmann::json& d, const std::string& sn,
                                                  std::int64_t id, const std::string& name,
                                                  std::int64_t mid) {
    Device::DeviceSensorParameter p;
    p.T_sn = sn;
    p.T_id = id;
    p.T_name = name;
    p.T_Tlower = lib::To_float32(DataValue(d, "tl"));
    p.T_Tupper = lib::To_float32(DataValue(d, "tu"));
    p.T_RHlower = lib::To_float32(DataValue(d, "hl"));
    p.T_RHupper = lib::To_float32(DataValue(d, "hu"));
    p.T_enprel = lib::To_int(DataValue(d, "enprel"));
    p.T_tprel = lib::To_float32(DataValue(d, "tprel"));
    p.T_tpreu = lib::To_float32(DataValue(d, "tpreu"));
    p.T_hprel = lib::To_float32(DataValue(d, "hprel"));
    p.T_hpreu = lib::To_float32(DataValue(d, "hpreu"));
    p.T_speed = lib::To_int(DataValue(d, "speed"));
    p.T_sense = lib::To_int(DataValue(d, "sense"));
    p.T_en = lib::To_int(DataValue(d, "en"));
    p.T_free = lib::To_int(DataValue(d, "free"));
    p.T_Msid = mid;
    p.T_SendState = 1;
    p.T_State = 1;
    return p;
}

void handle_sensor_parameter(Device::Device& device, const Ms2m_Project& env,
                             const std::string& payload) {
    Ms2_Project_list msg;
    if (auto err = Decode_Ms2_Project_list(payload, msg); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_Parameter]", payload);
        logs::Println("JSON反序列化失败[Ms_Parameter],err=", err);
        return;
    }
    // Each sensor's record and set in force go to Redis together, once per sensor.
    ReadAheadSensors(device.T_sn, msg.data);

    for (const auto& item : msg.data) {
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        auto [sensor, found] = Device::Read_DeviceSensor_ByT_sn(device.T_sn, id);
        if (found == models::Found::Error) {
            return StopUnstored(env, kUnstored, "Read_DeviceSensor_ByT_sn");
        }
        std::string name = lib::To_string(DataValue(item, "name"));
        if (name == "*") {
            name = found == models::Found::Yes ? sensor.T_name
                                               : device.T_sn + "-" + std::to_string(id);
        }
        if (found == models::Found::No) {
            Device::DeviceSensor created;
            created.T_sn = device.T_sn;
            created.T_id = id;
            created.T_name = name;
            created.T_pid = device.T_pid;
            created.T_datashow = 1;
            created.T_sort = 1;
            if (Device::Add_DeviceSensor(device, created) == 0) {
                return StopUnstored(env, kUnstored, "Add_DeviceSensor");
            }
            // The whole record as stored (another task may have created it first): the name is
            // saved below with the record it replaces in the cache.
            std::tie(sensor, found) = Device::Read_DeviceSensor_ByT_sn(device.T_sn, id);
            if (found != models::Found::Yes) {
                return StopUnstored(env, kUnstored, "Read_DeviceSensor_ByT_sn");
            }
        }
        const auto param = ReadSensorParameter(item, device.T_sn, id, name, env.mid);
        sensor.T_name = name;
        if (!Device::Update_DeviceSensor(sensor, {"T_name"})) {
            return StopUnstored(env, kUnstored, "Update_DeviceSensor");
        }

        std::string step;
        const std::optional<bool> changed = Device::Add_DeviceSensorParameter_fun(param, &step);
        if (!changed) return StopUnstored(env, kUnstored, step);
        if (*changed) Warning::Add_DeviceLogs(102, device, "修改设备参数");
    }

    PostAfter(kRealtimeDelay, "Get_Device_Realtime",
              [sn = device.T_sn] { Get_Device_Realtime(sn); });
}

}  // namespace MqttServer
