// Device message type 1: recorded readings. Each is stored in the device's readings table (a
// repeat of the same sensor and second replaces the stored values, which go to the history
// table) and the message is answered with status 1, or 3 when a reading lies more than 10 s in
// the future (that reading is not stored).
//
// A reading that cannot be stored for a transient reason (the database unreachable, a statement
// interrupted or refused for the moment) must not be acknowledged: the device would discard a
// reading that was never stored. Such a message gets no reply and loses its repeat mark, so that
// the device's resend is handled. Failures that no resend can cure (no readings table, a table
// name the server cannot hold, a value the column refuses) are answered as before: withholding
// the reply would only make the device resend the same reading for ever.
#include <set>

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttHandle.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"

namespace MqttServer {

namespace {
constexpr std::int64_t kFutureTolerance = 10;  // seconds a reading may lie ahead of the server
constexpr std::size_t kReadAheadSensors = 64;
constexpr unsigned kNoSuchTable = 1146;
constexpr unsigned kIdentifierTooLong = 1059;
constexpr unsigned kWrongTableName = 1103;

bool IsPermanent(const orm::Error& e) {
    if (e.code == kNoSuchTable || e.code == kIdentifierTooLong || e.code == kWrongTableName)
        return true;
    // SQLSTATE class 22: data exceptions (too long, out of range, bad value) of this reading.
    // The message reads "Error <code> (<SQLSTATE>): ...".
    const auto open = e.message.find(" (");
    return open != std::string::npos && e.message.compare(open + 2, 2, "22") == 0;
}
}  // namespace

void handle_record_data(Device::Device& device, const Ms2m_Project& env,
                        const std::string& payload) {
    Ms2_Project_list msg;
    if (auto err = Decode_Ms2_Project_list(payload, msg); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_project_1]", payload);
        logs::Println("JSON反序列化失败[Ms_project_1],err=", err);
        return;
    }
    // The lookups of the readings go to Redis together: each sensor once, and no more than a
    // message of ordinary size needs (the rest are looked up one by one as before).
    std::vector<cache::ReadAheadEntry> ahead;
    std::set<std::int64_t> ids;
    for (const auto& item : msg.data) {
        if (ids.size() == kReadAheadSensors) break;
        if (ReadUt(item) > lib::Now().Unix() + kFutureTolerance) continue;
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        if (!ids.insert(id).second) continue;
        auto entries = Device::ReadingEntries(device.T_sn, id);
        ahead.insert(ahead.end(), entries.begin(), entries.end());
    }
    cache::ReadAhead(ahead);

    std::int64_t status = 1;
    for (const auto& item : msg.data) {
        const std::int64_t ut = ReadUt(item);
        if (ut > lib::Now().Unix() + kFutureTolerance) {
            status = 3;
            continue;
        }
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        auto [sensor, found] = Device::Read_DeviceSensor_ByT_sn(device.T_sn, id);
        if (!found) {
            logs::Println("MqttServer", "记录数据 传感器不存在 跳过处理",
                          device.T_sn + std::to_string(id));
            continue;
        }
        auto [param, has_param] = Device::Read_DeviceSensorParameter(device.T_sn, sensor.T_id);
        if (!has_param) {
            logs::Println("MqttServer", "记录数据 传感器参数不存在 跳过处理",
                          device.T_sn + std::to_string(id));
            continue;
        }
        const Device::DeviceData_R r = ReadReading(item, ut, param.Id);
        auto stored = Device::Add_DeviceData(device.T_sn, sensor.T_id, r);
        if (stored.err && !IsPermanent(stored.err)) {
            logs::PrintlnError("MqttServer", "记录数据 存储失败，不回复，等待设备重发", env.SnMid,
                               stored.err.str());
            DelMid(env.SnMid);
            return;
        }
        if (stored.replaced) {
            Device::DeviceDataOld old;
            old.T_sn = device.T_sn;
            old.T_id = sensor.T_id;
            old.T_t = stored.old.T_t;
            old.T_rh = stored.old.T_rh;
            old.T_Site = stored.old.T_site;
            old.T_time = r.T_time;
            old.T_operation = 2;
            Device::Add_DeviceDataOld(old);
        }
        device.T_Site = r.T_Site;
    }
    device.T_monitor = 1;
    Reply(device, env, status);
}

}  // namespace MqttServer
