// The three read subjects: the payload is the device serial, raw. The device commands check the
// serial against the registry, so an unknown one ends there with its own log line.
#include "MqttServer/V3MqttControllers.h"
#include "Nats/subjects.h"
#include "logs/LogPrintln.h"

namespace Nats {

namespace {
// Serials are longer than 6 bytes: a shorter payload is dropped without a lookup.
constexpr std::size_t kRealtimeMinSerial = 7;
}  // namespace

std::optional<std::string> handle_Read_DeviceParameter(const std::string& payload) {
    logs::Println("Nats Read_DeviceParameter: %s\n", payload);
    MqttServer::Read_DeviceParameter(payload);
    return std::nullopt;
}

std::optional<std::string> handle_Read_DeviceSensorParameter(const std::string& payload) {
    logs::Println("Nats Read_DeviceSensorParameter: %s\n", payload);
    MqttServer::Read_DeviceSensorParameter(payload);
    return std::nullopt;
}

std::optional<std::string> handle_Get_Device_Realtime(const std::string& payload) {
    logs::Println("Nats Get_Device_Realtime: 【%s】 ", payload);
    if (payload.size() < kRealtimeMinSerial) return std::nullopt;
    MqttServer::Get_Device_Realtime(payload);
    return std::nullopt;
}

}  // namespace Nats
