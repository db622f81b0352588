// Device presence from the broker's client events: a connect marks the device's main or backup
// link up (1), a disconnect marks it down (2), in the device record and its sensors' records;
// each leaves a device log entry (103 or 1001), a disconnect the device did not ask for is
// offered to the alarm notification, and 10 s after a connect the parameter writes still waiting
// for the device are pushed.
//
// Events of one device are handled one after another in the order they arrived (each handler
// writes back both flags from its own read of the record, so an older event handled last would
// undo a newer one); events of different devices run side by side.
#include "MqttServer/MqttClients.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/WarningNotice/WarningNotice.h"
#include "MqttServer/task_executor.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Warning/Warning.h"
#include "models/store_outcome.h"

namespace MqttServer {

namespace {

constexpr std::size_t kMinSerial = 5;

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string DecodeEvent(const std::string& payload, ClientEvent& out) {
    const nlohmann::json root = nlohmann::json::parse(payload, nullptr, false);
    if (root.is_discarded()) return "json: invalid event";
    if (!root.is_object())
        return std::string("json: cannot read ") + root.type_name() + " as an event";
    const std::pair<const char*, std::string*> fields[] = {{"clientid", &out.Clientid},
                                                           {"username", &out.Username},
                                                           {"ipaddress", &out.Ipaddress},
                                                           {"reason", &out.Reason}};
    for (const auto& [name, field] : fields) {
        auto it = root.find(name);
        if (it == root.end()) {
            for (auto j = root.begin(); j != root.end(); ++j) {
                if (EqualFold(j.key(), name)) {
                    it = j;
                    break;
                }
            }
        }
        if (it == root.end() || it->is_null()) continue;
        if (!it->is_string()) {
            return std::string("json: cannot read ") + it->type_name() + " as text key \"" + name +
                   "\"";
        }
        *field = it->get<std::string>();
    }
    return "";
}

std::string SerialOf(const std::string& client_id) {
    return client_id.substr(0, client_id.find('_'));
}

bool BackupLink(const std::string& username) {
    return username.find("_s") != std::string::npos;
}

std::string ReasonText(const std::string& reason) {
    static const std::unordered_map<std::string, std::string> texts = {
        {"normal", "客户端主动断开"},
        {"kicked", "设备异常掉线，服务端踢出，通过 REST API"},
        {"keepalive_timeout", "设备异常掉线，keepalive 超时"},
        {"tcp_closed", "设备异常掉线，对端关闭了网络连接"},
        {"not_authorized", "设备异常掉线，认证失败"},
        {"internal_error", "设备异常掉线，畸形报文或其他未知错误"},
    };
    auto it = texts.find(reason);
    return it == texts.end() ? "" : it->second;
}

std::string EventSerial(const std::string& topic) {
    const auto clients = topic.find("/clients/");
    if (clients == std::string::npos) return topic;
    const auto start = clients + 9;
    return SerialOf(topic.substr(start, topic.rfind('/') - start));
}

namespace {

// An event is handled once the store took it; one it could not (the device unread, its flags or
// its log entry unwritten) is tried again in its place in the device's queue, since the broker
// never repeats it.
enum class Outcome { Done, StoreFailed };
constexpr int kEventAttempts = 10;
constexpr std::chrono::seconds kEventRetryMax{30};

// The device read at the start of an event: Done with found false (logged) when it is unknown.
Outcome ReadDevice(const char* handler, const std::string& sn, Device::Device& out, bool& found) {
    auto [device, err] = Device::Read_Device_ByT_sn(sn);
    found = !err;
    if (err && !err.no_row) {
        logs::PrintlnError(std::string(handler) + " 设备查询失败：", sn, err.str());
        return Outcome::StoreFailed;
    }
    if (err) logs::Println(std::string(handler) + " 没有该设备：", sn);
    out = device;
    return Outcome::Done;
}

// The event's device log entry. Nothing when it could not be stored for a reason that may pass:
// the event is then tried again (its flags are already written, so the retry stores one entry and
// notifies once). A failure no retry can cure is logged by the store and the event goes on.
std::optional<Warning::Warning> StoreLogEntry(std::int64_t T_tp, const Device::Device& device,
                                              const std::string& remark) {
    orm::Error err;
    Warning::Warning entry = Warning::Add_DeviceLogs(T_tp, device, remark, &err);
    if (err && !models::IsPermanent(err)) return std::nullopt;
    return entry;
}

Outcome Connected(const std::string& topic, const std::string& payload);
Outcome Disconnected(const std::string& topic, const std::string& payload);

// The parameter writes still waiting for a device that has just connected: the newest device
// write first, then the newest write of each sensor that still waits, in the query's order.
void PushPending(const std::string& sn) {
    logs::Println("上线检测 待设置 设备参数:", sn);
    auto [device_writes, err] = Device::Read_DeviceParameter_SN_T_SendState_0(sn);
    if (!device_writes.empty()) {
        logs::Println("Pu_DeviceParameter->:", device_writes[0].Id, sn);
        Pu_DeviceParameter(device_writes[0]);
    }
    logs::Println("上线检测 待设置 传感器参数:", sn);
    auto [pairs, pairs_err] = Device::Read_DeviceSensorParameter_SN_T_SendState_0_sql(sn);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [s, id] = pairs[i];
        logs::Println("DeviceSensorParameter_list:", i, s, id);
        std::int64_t T_id = 0;
        try {
            T_id = std::stoll(id);
        } catch (const std::exception&) {
            continue;
        }
        auto [newest, newest_err] = Device::Read_DeviceSensorParameter_SN_T_id(s, T_id);
        if (newest.empty() || newest[0].T_SendState != 0) continue;
        logs::Println("Pu_DeviceParameter_Sensor->:", i, s, id);
        Pu_DeviceParameter_Sensor(newest[0]);
    }
}

// Per-device queues of events waiting to be handled, filled in arrival order.
struct DeviceEvents {
    std::deque<std::function<void()>> pending;
};
std::mutex events_lock;  // guards queues
std::unordered_map<std::string, DeviceEvents> queues;

// Runs the device's events until its queue is empty, then forgets the queue.
void Drain(const std::string& key) {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> g(events_lock);
            auto it = queues.find(key);
            if (it == queues.end()) return;
            if (it->second.pending.empty()) {
                queues.erase(it);
                return;
            }
            next = std::move(it->second.pending.front());
            it->second.pending.pop_front();
        }
        RunGuarded("MqttClients", next);
    }
}

}  // namespace

bool PostBrokerEvent(const std::string& topic, const std::string& payload, bool connected) {
    std::string key = EventSerial(topic);
    // Every queued event holds its share of the inbound bound until it is handled: a storm of
    // one client id's connects would otherwise pile up behind its device without limit.
    auto slot = ReserveInbound(topic.size() + payload.size());
    if (!slot) return false;
    auto handle = [slot = std::move(slot), topic, payload, connected] {
        std::chrono::seconds wait{1};
        for (int attempt = 1;; ++attempt) {
            const Outcome done =
                connected ? Connected(topic, payload) : Disconnected(topic, payload);
            if (done == Outcome::Done) return;
            if (attempt == kEventAttempts) {
                logs::PrintlnError("MqttServer", "设备上下线事件 存储失败，已放弃", topic, payload);
                return;
            }
            std::this_thread::sleep_for(wait);  // the device's later events wait behind it
            wait = std::min(wait * 2, kEventRetryMax);
        }
    };
    {
        std::lock_guard<std::mutex> g(events_lock);
        auto [it, first] = queues.try_emplace(key);
        it->second.pending.push_back(std::move(handle));
        if (!first) return true;  // the device's running drain takes it in turn
    }
    // A disconnect waits on the notification services: the slow lane, as for alarms.
    PostSlow("MqttClients", [key] { Drain(key); });
    return true;
}

namespace {

Outcome Connected(const std::string& topic, const std::string& payload) {
    logs::Println("============= MessageConnected Mqtt JSON =============");
    logs::Println("topic:", topic, "  message:", payload);
    ClientEvent ev;
    if (auto err = DecodeEvent(payload, ev); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[Ms_Project]", payload);
        return Outcome::Done;
    }
    const std::string sn = SerialOf(ev.Clientid);
    if (sn.size() < kMinSerial) return Outcome::Done;
    Device::Device device;
    bool found = false;
    if (ReadDevice("MessageConnected", sn, device, found) != Outcome::Done) {
        return Outcome::StoreFailed;
    }
    if (!found) return Outcome::Done;
    logs::Println("Clientid:", sn, "Username:", ev.Username);

    std::string remark;
    if (!BackupLink(ev.Username)) {
        device.T_online = 1;
        remark = "主网络|IP:" + ev.Ipaddress;
    } else {
        device.T_online_s = 1;
        remark = "备用网络|IP:" + ev.Ipaddress;
    }
    device.T_mqttid = conf::MqttServer_id;
    device.T_monitor = 0;
    // The flags first: a log entry must not say online what the record does not.
    if (!Device::Update_Device(device, {"T_online", "T_online_s", "T_mqttid", "T_monitor"})) {
        return Outcome::StoreFailed;
    }
    metrics::DevicePresence(sn, true);
    if (!StoreLogEntry(103, device, remark)) return Outcome::StoreFailed;
    Device::Update_Device_To_DeviceSensor(device);

    PostAfter(kPendingPushDelay, "MessageConnected", [sn] { PushPending(sn); });
    logs::Println("============= MessageConnected Mqtt JSON AND =============", topic);
    return Outcome::Done;
}

Outcome Disconnected(const std::string& topic, const std::string& payload) {
    logs::Println("============= MessageDisconnected Mqtt JSON =============");
    logs::Println("topic:", topic, "  message:", payload);
    ClientEvent ev;
    if (auto err = DecodeEvent(payload, ev); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[Ms_Project]", payload);
        return Outcome::Done;
    }
    logs::Println("Clientid:", ev.Clientid, "Username:", ev.Username);
    const std::string sn = SerialOf(ev.Clientid);
    if (sn.size() < kMinSerial) return Outcome::Done;
    Device::Device device;
    bool found = false;
    if (ReadDevice("MessageDisconnected", sn, device, found) != Outcome::Done) {
        return Outcome::StoreFailed;
    }
    if (!found) return Outcome::Done;

    const std::string text = ReasonText(ev.Reason);
    std::string remark;
    if (!BackupLink(ev.Username)) {
        device.T_online = 2;
        remark = "主网络|" + text;
    } else {
        device.T_online_s = 2;
        remark = "备用网络|" + text;
    }
    device.T_monitor = 0;
    // The flags first, so that an event tried again logs and notifies once; the device counts
    // offline while the notification services answer.
    if (!Device::Update_Device(device, {"T_online", "T_online_s", "T_monitor"})) {
        return Outcome::StoreFailed;
    }
    metrics::DevicePresence(sn, device.T_online == 1 || device.T_online_s == 1);
    auto entry = StoreLogEntry(1001, device, remark);
    if (!entry) return Outcome::StoreFailed;
    entry->T_fUt = lib::Now();
    if (remark.find("主动断开") == std::string::npos) {
        WarningNotice::WarningCompanyNotice(*entry, 0, 0);
    }
    Device::Update_Device_To_DeviceSensor(device);
    logs::Println("============= MessageDisconnected Mqtt JSON AND =============", topic);
    return Outcome::Done;
}

}  // namespace

void MessageConnected(const std::string& topic, const std::string& payload) {
    Connected(topic, payload);
}

void MessageDisconnected(const std::string& topic, const std::string& payload) {
    Disconnected(topic, payload);
}

}  // namespace MqttServer
