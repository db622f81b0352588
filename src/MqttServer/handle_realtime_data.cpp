// Device message type 0: real-time readings. They only refresh the latest-reading cache (nothing
// goes to the readings table) and are forwarded unchanged to the real-time consumer. No reply.
// A sensor or parameter lookup that failed ends the loop as a missing one would, but lifts the
// repeat mark, so that a resend is handled; the forward needs no lookup and still goes out.
#include "MqttServer/V3MqttHandle.h"
#include "Nats/NatsServer/NatsMqtt.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/store_outcome.h"

namespace MqttServer {

void handle_realtime_data(Device::Device& device, const Ms2m_Project& env,
                          const std::string& payload) {
    constexpr std::string_view kUnread = "实时数据 查询失败，不回复，等待设备重发";
    Ms2_Project_list msg;
    if (auto err = Decode_Ms2_Project_list(payload, msg); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_project_0]", payload);
        logs::Println("JSON反序列化失败[Ms_project_0],err=", err);
        return;
    }
    for (const auto& item : msg.data) {
        const std::int64_t ut = ReadUt(item);
        logs::Println(lib::Time::FromUnix(ut).Local19());
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        auto [sensor, found] = Device::Read_DeviceSensor_ByT_sn(device.T_sn, id);
        if (found == models::Found::Error) {
            StopUnstored(env, kUnread, "Read_DeviceSensor_ByT_sn");
            break;
        }
        if (found == models::Found::No) {
            logs::Println("MqttServer", "实时数据 传感器不存在 跳过处理",
                          device.T_sn + std::to_string(id));
            break;  // the remaining readings are not looked at
        }
        auto [param, has_param] = Device::Read_DeviceSensorParameter(device.T_sn, sensor.T_id);
        if (has_param == models::Found::Error) {
            StopUnstored(env, kUnread, "Read_DeviceSensorParameter");
            break;
        }
        if (has_param == models::Found::No) {
            logs::Println("MqttServer", "记录数据 传感器参数不存在 跳过处理",
                          device.T_sn + std::to_string(id));
            break;
        }
        const Device::DeviceData_R r = ReadReading(item, ut, param.Id);
        Device::RedisDeviceData_Set(device.T_sn, sensor.T_id, r);
        device.T_Site = r.T_Site;
    }
    NatsServer::Mqtt_DeviceReal(payload);
}

}  // namespace MqttServer
