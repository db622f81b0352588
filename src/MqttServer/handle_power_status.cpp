// Device message type 100: battery level and signal strength. Saved on the device at once (the
// battery level also takes part in the write-back after handling) and forwarded unchanged to the
// platform's real-time consumer. No reply.
#include "MqttServer/V3MqttHandle.h"
#include "Nats/NatsServer/NatsMqtt.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

void handle_power_status(Device::Device& device, const Ms2m_Project&, const std::string& payload) {
    Ms2_Project msg;
    if (auto err = Decode_Ms2_Project(payload, msg); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_project_]", payload);
        logs::Println("JSON反序列化失败[Ms_project],err=", err);
        return;
    }
    device.T_Dattery = lib::To_int(DataValue(msg.data, "power"));
    device.T_rssi = lib::To_string(DataValue(msg.data, "rssi"));
    Device::Update_Device(device, {"T_Dattery", "T_rssi"});
    NatsServer::Mqtt_DeviceReal(payload);
}

}  // namespace MqttServer
