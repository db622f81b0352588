// Device message type 1: recorded readings. Each is stored in the device's readings table (a
// repeat of the same sensor and second replaces the stored values, which go to the history
// table) and the message is answered with status 1, or 3 when a reading lies more than 10 s in
// the future (that reading is not stored).
//
// A reading that cannot be stored for a transient reason (the database unreachable, a statement
// interrupted or refused for the moment) must not be acknowledged: the device would discard a
// reading that was never stored. Such a message gets no reply and loses its repeat mark, so that
// the device's resend is handled (StopUnstored). The same holds when the sensor or its parameters
// could not be looked up: a failed lookup is not a missing sensor. Failures that no resend can
// cure (no readings table, a table name the server cannot hold, a value the column refuses) are
// answered as before: withholding the reply would only make the device resend the same reading
// for ever.

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttHandle.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/store_outcome.h"

namespace MqttServer {

namespace {
constexpr std::int64_t kFutureTolerance = 10;  // seconds a reading may lie ahead of the server
constexpr std::string_view kUnstored = "记录数据 存储失败，不回复，等待设备重发";

// A replacement is kept only with its history row: when that cannot be written for the moment,
// the stored values go back and the message is not answered, so that the resend replaces them
// again and writes the history. True when the handling may go on.
bool ArchiveReplaced(const Device::Device& device, const Ms2m_Project& env, std::int64_t T_id,
                     const Device::DeviceData_R& r, const Device::DeviceData_old& replaced) {
    Device::DeviceDataOld old;
    old.T_sn = device.T_sn;
    old.T_id = T_id;
    old.T_t = replaced.T_t;
    old.T_rh = replaced.T_rh;
    old.T_Site = replaced.T_site;
    old.T_time = r.T_time;
    old.T_operation = 2;
    auto [id, err] = Device::Add_DeviceDataOld(old);
    if (!err) return true;
    logs::PrintlnError("MqttServer", "记录数据 历史记录失败", env.SnMid, T_id, old.T_time.Local19(),
                       old.T_t, old.T_rh, old.T_Site, err.str());
    if (models::IsPermanent(err)) return true;
    if (Device::Restore_DeviceData(device.T_sn, T_id, r.T_time, replaced)) {
        // The new values stay without their history row; the former ones are in the line above.
        logs::PrintlnError("MqttServer", "记录数据 历史记录失败且无法还原", env.SnMid, T_id);
    }
    StopUnstored(env, kUnstored, err.str());
    return false;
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
    ReadAheadSensors(device.T_sn, msg.data, [](const nlohmann::json& item) {
        return ReadUt(item) > lib::Now().Unix() + kFutureTolerance;
    });

    std::int64_t status = 1;
    for (const auto& item : msg.data) {
        const std::int64_t ut = ReadUt(item);
        if (ut > lib::Now().Unix() + kFutureTolerance) {
            status = 3;
            continue;
        }
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        auto [sensor, found] = Device::Read_DeviceSensor_ByT_sn(device.T_sn, id);
        if (found == models::Found::Error)
            return StopUnstored(env, kUnstored, "Read_DeviceSensor_ByT_sn");
        if (found == models::Found::No) {
            logs::Println("MqttServer", "记录数据 传感器不存在 跳过处理",
                          device.T_sn + std::to_string(id));
            continue;
        }
        auto [param, has_param] = Device::Read_DeviceSensorParameter(device.T_sn, sensor.T_id);
        if (has_param == models::Found::Error) {
            return StopUnstored(env, kUnstored, "Read_DeviceSensorParameter");
        }
        if (has_param == models::Found::No) {
            logs::Println("MqttServer", "记录数据 传感器参数不存在 跳过处理",
                          device.T_sn + std::to_string(id));
            continue;
        }
        const Device::DeviceData_R r = ReadReading(item, ut, param.Id);
        auto stored = Device::Add_DeviceData(device.T_sn, sensor.T_id, r);
        if (stored.err && !models::IsPermanent(stored.err)) {
            return StopUnstored(env, kUnstored, stored.err.str());
        }
        if (stored.replaced && !ArchiveReplaced(device, env, sensor.T_id, r, stored.old)) return;
        device.T_Site = r.T_Site;
    }
    device.T_monitor = 1;
    Reply(device, env, status);
}

}  // namespace MqttServer
