// The entry points' shared checks and the in-flight entry of repeated commands.
#include "MqttServer/command_common.h"

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttControllers.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace MqttServer {

// A device counts as online when either link flag equals 1; any other value on both flags counts
// as offline.
bool Online(const Device::Device& d) {
    return d.T_online == 1 || d.T_online_s == 1;
}

bool CommandTarget(std::string_view entry, const std::string& sn) {
    auto [device, err] = Device::Read_Device_ByT_sn(sn);
    if (err) {
        // Unread is not unregistered: the log must not send anyone looking for a missing row.
        if (err.no_row) {
            logs::Println(std::string(entry) + " 没有该设备：", sn);
        } else {
            logs::PrintlnError(std::string(entry) + " 设备查询失败：", sn, err.str());
        }
        return false;
    }
    if (!Online(device)) {
        logs::Println(std::string(entry) + " 设备不在线：", sn);
        return false;
    }
    return true;
}

void EnterAndPublish(const std::string& sn, std::int64_t mid, const std::string& text,
                     std::int64_t budget) {
    // The key joins serial and message id, so serial AB12 with mid 7 gives "AB12-7"; the entry
    // goes in before the publish.
    DeviceMqttMapAdd(sn + "-" + std::to_string(mid), DeviceMqttMap_Struct{sn, text, budget, 0});
    Mqtt_publish(sn, text);
    metrics::CommandPublished();
}

void SendControl(const std::string& sn, std::int64_t type,
                 const std::function<void(lib::JsonWriter&)>& data) {
    // A fresh mid per command gives each control command its own in-flight key.
    const std::int64_t mid = New_Mid();
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(type).Key("mid").Int(mid).Key("data").BeginObject();
    // The callback writes its keys inside the open "data" object, and must leave its own objects
    // closed, since the two EndObject calls that follow close only "data" and the outer object.
    data(w);
    w.EndObject().EndObject();
    const std::string text = w.Take();
    logs::Println(sn + "==>", text);
    EnterAndPublish(sn, mid, text, kControlBudget);
}

}  // namespace MqttServer
