// The five write subjects: the payload is one MessagePack record. A record that does not decode
// is logged under the subject word and dropped whole; nothing reaches the device.
#include "MqttServer/V3MqttControllers.h"
#include "Nats/NatsRecords.h"
#include "Nats/subjects.h"
#include "logs/LogPrintln.h"

namespace Nats {

namespace {

// Decodes payload into out with the given field table; any non-empty error text from DecodeRecord
// is logged under word and reported as false, so the caller skips its device command.
template <class R>
bool Decode(const char* word, const std::string& payload, std::span<const WireField<R>> fields,
            R& out) {
    // The error string is scoped to the if statement; an empty one means the record decoded.
    if (std::string err = DecodeRecord(payload, fields, out); !err.empty()) {
        logs::Println(word, err);
        return false;
    }
    return true;
}

}  // namespace

// The arrival line is logged before decoding, so an undecodable payload still leaves a trace; the
// handler returns nullopt on every path, so this subject never replies.
std::optional<std::string> handle_Pu_DeviceParameter(const std::string& payload) {
    logs::Println("Nats Pu_DeviceParameter: %s\n", payload);
    Device::DeviceParameter r;
    // r is moved into the command only when decoding succeeded; otherwise it is dropped when the
    // handler returns.
    if (Decode("Pu_DeviceParameter", payload, DeviceParameterFields(), r))
        MqttServer::Pu_DeviceParameter(std::move(r));
    return std::nullopt;
}

std::optional<std::string> handle_Pu_DeviceParameter_Sensor(const std::string& payload) {
    logs::Println("Nats Pu_DeviceParameter_Sensor: %s\n", payload);
    Device::DeviceSensorParameter r;
    if (Decode("Pu_DeviceParameter_Sensor", payload, DeviceSensorParameterFields(), r))
        MqttServer::Pu_DeviceParameter_Sensor(std::move(r));
    return std::nullopt;
}

// Set_DeviceTask and Set_RestartShutdown share the Device_task record and field table; only the
// command given its T_sn and T_task differs.
std::optional<std::string> handle_Set_DeviceTask(const std::string& payload) {
    logs::Println("Nats Set_DeviceTask: %s\n", payload);
    Device_task r;
    if (Decode("Set_DeviceTask", payload, Device_taskFields(), r))
        MqttServer::Set_DeviceTask(std::move(r.T_sn), std::move(r.T_task));
    return std::nullopt;
}

std::optional<std::string> handle_Set_RestartShutdown(const std::string& payload) {
    logs::Println("Nats Set_RestartShutdown: %s\n", payload);
    Device_task r;
    if (Decode("Set_RestartShutdown", payload, Device_taskFields(), r))
        MqttServer::Set_RestartShutdown(std::move(r.T_sn), std::move(r.T_task));
    return std::nullopt;
}

std::optional<std::string> handle_Up_ProductUpgrade(const std::string& payload) {
    logs::Println("Nats Up_ProductUpgrade: %s\n", payload);
    ProductUpgrade_T r;
    // T_sn, T_version and T_file are moved into the command as separate arguments.
    if (Decode("Up_ProductUpgrade", payload, ProductUpgrade_TFields(), r))
        MqttServer::Up_ProductUpgrade(std::move(r.T_sn), std::move(r.T_version),
                                      std::move(r.T_file));
    return std::nullopt;
}

}  // namespace Nats
