// Device message type 6: the device's answer to a sensor-parameter write
// (Pu_DeviceParameter_Sensor3), carrying the write's mid. The change request gets its send state
// (1 applied, 2 not); an applied write renames the sensor and becomes its set in force; the other
// waiting requests of that sensor are dropped, and a device log entry is written. No reply,
// except status 1 when the answered sensor no longer exists (the device need not resend then).
//
// A request, sensor or set in force that could not be read is not a missing one: the handling
// stops unanswered with the repeat mark lifted, so that the device's resend records the answer.
#include "MqttServer/V3MqttHandle.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Warning/Warning.h"

namespace MqttServer {

void handle_sensor_parameter_answer(Device::Device& device, const Ms2m_Project& env,
                                    const std::string& payload) {
    constexpr std::string_view kUnread = "设置传感器参数 反馈读取失败，不保存，等待设备重发";
    Ms2_Return answer;
    if (auto err = Decode_Ms2_Return(payload, answer); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_Parameter]", payload);
        logs::Println("JSON反序列化失败[Ms_Parameter],err=", err);
        return;
    }
    auto [request, found] =
        Device::Read_DeviceSensorParameter_SN_T_id_Msid(device.T_sn, answer.mid);
    if (found == models::Found::Error) {
        return StopUnstored(env, kUnread, "Read_DeviceSensorParameter_SN_T_id_Msid");
    }
    if (found == models::Found::No) {
        logs::Println("设备配置", "设置设备参数  SN_Msid Err! [Ms_Parameter_r]", payload);
        return;
    }

    const bool applied = answer.status == 1;
    request.T_SendState = applied ? 1 : 2;
    if (applied) {
        // The sensor and its set in force are read next: one round trip for both.
        cache::ReadAhead(Device::ReadingEntries(request.T_sn, request.T_id));
        auto [sensor, has_sensor] = Device::Read_DeviceSensor_ByT_sn(request.T_sn, request.T_id);
        if (has_sensor == models::Found::Error) {
            return StopUnstored(env, kUnread, "Read_DeviceSensor_ByT_sn");
        }
        if (has_sensor == models::Found::No) {
            const std::string which = request.T_sn + "|" + std::to_string(request.T_id);
            logs::Println("设备配置", "设置传感器参数  r_DeviceSensor Err! [Ms_Parameter_r]",
                          which);
            logs::Println("设置传感器参数  r_DeviceSensor Err![Ms_Parameter_r],err=", which);
            logs::Println(
                "MqttServer",
                device.T_sn + "[" + std::to_string(request.T_id) + "] 没有找到传感器:", payload);
            return Reply(device, env, 1);
        }
        sensor.T_name = request.T_name;
        if (!Device::Update_DeviceSensor(sensor, {"T_name"})) {
            return StopUnstored(env, kUnread, "Update_DeviceSensor");
        }
    }
    if (!Device::Update_DeviceSensorParameter(request, {"T_SendState"})) {
        return StopUnstored(env, kUnread, "Update_DeviceSensorParameter");
    }

    std::string step;
    if (applied && !Device::Add_DeviceSensorParameter_fun(request, &step).has_value()) {
        return StopUnstored(env, kUnread, step);
    }
    Warning::Add_DeviceLogs(102, device, "修改设备参数");
    Device::UPDATE_DeviceSensorParamete_SN_T_SendState_2_sql(device.T_sn,
                                                             std::to_string(request.T_id));
}

}  // namespace MqttServer
