// The handling of one device message: envelope, topic and repeat checks, the device lookup, the
// dispatcher, the write-back of the changed device fields, the clock check and the clearing of
// the device's in-flight command with this mid.
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "MqttServer/MqttServer.h"
#include "MqttServer/Ms2_Project.h"
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/V3MqttHandle.h"
#include "MqttServer/task_executor.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSnOld.h"
#include "models/Warning/Warning.h"

namespace MqttServer {

namespace {

constexpr std::int64_t kClockTolerance = 10;  // seconds of drift before the clock is set
constexpr std::size_t kMinSnLength = 4;

std::vector<std::string_view> SplitTopic(std::string_view topic) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = topic.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(topic.substr(start));
            return parts;
        }
        parts.push_back(topic.substr(start, slash - start));
        start = slash + 1;
    }
}

// The device is written back when it was never written by this protocol, or when a field the
// handlers may change differs from the stored record.
bool NeedsWriteBack(const Device::Device& work, const Device::Device& stored) {
    return work.T_protocol == 0 || work.T_devName != stored.T_devName ||
           work.T_Dattery != stored.T_Dattery || work.T_Site != stored.T_Site ||
           work.T_State != stored.T_State || work.T_monitor != stored.T_monitor ||
           work.T_online != stored.T_online || work.T_online_s != stored.T_online_s;
}

// The messages this process is handling, by SnMid. A repeat of one of them must not be answered
// yet: the first copy may still fail, lift its mark and stay unanswered, and the device would
// have discarded a reading that is nowhere. Counted, because a resend handled after the first
// copy lifted its mark can overlap the first copy's last steps.
class InHand {
  public:
    void Add(const std::string& key) {
        std::lock_guard<std::mutex> g(mu_);
        ++count_[key];
    }
    // Removes one count of key; true when other copies of it are still in hand.
    bool RemoveOthersLeft(const std::string& key) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = count_.find(key);
        if (it == count_.end()) return false;
        if (--it->second > 0) return true;
        count_.erase(it);
        return false;
    }

    // True when more than one copy of key is in hand.
    bool Others(const std::string& key) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = count_.find(key);
        return it != count_.end() && it->second > 1;
    }

  private:
    std::mutex mu_;
    std::unordered_map<std::string, int> count_;
};

InHand in_hand;

// Keeps a message in hand until its outcome is decided (ReleaseInHand) or its handling ends,
// whatever way it ends. The handling runs on this thread alone, so the reply step finds its
// message's scope here.
class InHandScope;
thread_local InHandScope* current_hand = nullptr;

class InHandScope {
  public:
    explicit InHandScope(std::string key) : key_(std::move(key)) {
        in_hand.Add(key_);
        current_hand = this;
    }
    ~InHandScope() {
        current_hand = nullptr;
        Release();
    }
    InHandScope(const InHandScope&) = delete;
    InHandScope& operator=(const InHandScope&) = delete;
    bool Others() const { return !released_ && in_hand.Others(key_); }
    // Leaves the hand (once); true when another copy is still in hand.
    bool Release() {
        if (released_) return false;
        released_ = true;
        return in_hand.RemoveOthersLeft(key_);
    }

  private:
    std::string key_;
    bool released_ = false;
};

// Alarms and events wait on the notification services before they are stored and answered
// (minutes, when a service is silent): they move to the slow lane before anything is done, so
// that the workers storing readings are never held by them. True when the message was moved (or
// dropped at the inbound bound, logged).
bool MovedToSlowLane(const std::string& topic, const std::string& payload) {
    if (OnSlowLane()) return false;
    Ms2m_Project env;
    if (!Decode_Ms2m_Project(payload, env).empty() || (env.type != 2 && env.type != 12)) {
        return false;
    }
    const std::size_t bytes = topic.size() + payload.size();
    if (!PostInbound(
            bytes,
            [topic, payload, received = metrics::Receipt::Current()] {
                metrics::Receipt receipt(received);
                messagePubHandlerV3(topic, payload);
            },
            true)) {
        metrics::Dropped(metrics::Drop::queue_full);
        logs::PrintlnError("MqttServer", "inbound queue full, message dropped:", topic, bytes);
    }
    return true;
}

void ClearLater(const std::string& sn, std::int64_t mid) {
    const std::string key = sn + "-" + std::to_string(mid);
    PostAfter(kClearDelay, "messagePubHandlerV3", [key] {
        logs::Println("清除数据缓存:", key);
        if (DeviceMqttMapDel(key)) metrics::CommandAnswered();
    });
}

// A process killed while it handled a message leaves the message's mark behind, unstored and
// unanswered: the device's resend would be answered as a repeat and the data lost. Marks are
// empty texts shared with the platform, so their age tells whose they are: one set before this
// process started may be such a mark. TTL reads whole seconds, rounded: a second of margin
// takes some marks of this process's first seconds too; handling those again stores nothing
// twice for readings (a resend of stored readings is no replacement) and at worst a second
// alarm record, where taking a dead process's mark would lose the record.
const auto process_start = std::chrono::steady_clock::now();

bool MarkPredatesProcess(const std::string& key, std::int64_t type) {
    const std::int64_t ttl = redisCache_Mid->Ttl(key);
    if (ttl == -1) return false;  // no lifetime: not one of this service's marks
    if (ttl < 0) return true;     // gone meanwhile, or unreadable: rather handle it again
    const std::int64_t age = (type == 2 ? kMidTTLAlarm : kMidTTL) - ttl;
    const std::int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now() - process_start)
                                    .count();
    return age + 1 >= uptime;
}

}  // namespace

void ReleaseInHand() {
    if (current_hand) current_hand->Release();
}

bool GetMid(const std::string& key, std::int64_t type,
            const std::vector<cache::ReadAheadEntry>& read_ahead) {
    if (!redisCache_Mid) return false;
    const std::int64_t ttl = type == 2 ? kMidTTLAlarm : kMidTTL;
    // Check and mark in one step, so that two copies of a message arriving together cannot both
    // pass. A failing Redis lets the message through (nullopt).
    auto written = cache::SetNxReadAhead(redisCache_Mid, key, ttl, read_ahead);
    return written.has_value() && !*written;
}

void DelMid(const std::string& key) {
    if (!redisCache_Mid) return;
    if (auto err = redisCache_Mid->Del(key); !err.empty()) {
        logs::PrintlnError("MqttServer", "DelMid", key, err);
    }
}

void messagePubHandlerV3(const std::string& topic, const std::string& payload) {
    if (MovedToSlowLane(topic, payload)) return;
    // The lookups of this message that can be known in advance share round trips to Redis.
    cache::ReadAheadScope read_ahead;
    logs::Println("=", "============= Mqtt2 JSON =============");
    logs::Println("<-" + topic, payload);
    const auto started = std::chrono::steady_clock::now();

    Ms2m_Project env;
    if (auto err = Decode_Ms2m_Project(payload, env); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_Project]", payload, err);
        metrics::Dropped(metrics::Drop::undecodable);
        return;
    }

    const auto parts = SplitTopic(topic);
    if (parts.size() != 3) {
        logs::Println("MqttServer", "订阅地址错误 len(topicNameS) != 3", parts.size());
        metrics::Dropped(metrics::Drop::bad_topic);
        return;
    }
    const std::string sn(parts[2]);
    if (sn.size() < kMinSnLength) {
        logs::Println("MqttServer", "订阅地址错误 len(Sn) < 4", sn);
        metrics::Dropped(metrics::Drop::bad_topic);
        return;
    }
    metrics::Received(env.type);

    env.SnMid = sn + "|" + std::to_string(env.mid);
    // In hand before the mark is tested, so that no repeat can pass between the two.
    InHandScope hand(env.SnMid);
    const std::vector<cache::ReadAheadEntry> device_ahead{Device::DeviceEntry(sn)};
    if (GetMid(env.SnMid, env.type, device_ahead)) {
        if (hand.Others()) {
            hand.Release();
            logs::Println("MqttServer", "SnMid 重复发送，首条仍在处理中，不回复", env.SnMid);
            metrics::Dropped(metrics::Drop::repeat_in_hand);
            return;
        }
        if (!MarkPredatesProcess(env.SnMid, env.type)) {
            hand.Release();
            logs::Println("MqttServer", "SnMid 重复发送！！", env.SnMid);
            Mqtt_publish(sn, Encode_Ms2_Return(Ms2_Return{env.type, env.mid, 1}));
            metrics::Answered(1);
            return;
        }
        logs::Println("MqttServer", "SnMid 重复发送，标记早于本进程启动，重新处理", env.SnMid);
        env.handle_again = true;
    }

    auto [device, err] = Device::Read_Device_ByT_sn(sn);
    if (err && !err.no_row) {
        // Unread is not unregistered: the device may well exist, and its resend must be handled.
        StopUnstored(env, "设备查询失败，不回复，等待设备重发", err.str());
        return;
    }
    if (err) {
        Device::Add_DeviceSnOld(sn);
        logs::Println("没有该设备：", sn);
        metrics::Dropped(metrics::Drop::unknown_device);
        return;
    }

    // The device is read again after handling; that read rides along with the handler's first
    // read-ahead, if it makes one (a write of the device from here drops the value read).
    cache::ReadAheadLater({Device::DeviceEntry(device.T_sn)});
    AsyncFuncV3(device, env, payload);

    auto [stored, stored_err] = Device::Read_Device_ByT_sn(device.T_sn);
    if (stored_err && !stored_err.no_row) {
        // Without the stored record the flags cannot be compared; the next message writes back.
        logs::PrintlnError("MqttServer", "设备回写跳过：读取失败", device.T_sn, stored_err.str());
    } else {
        if (stored_err) stored = Device::Device{};
        if (stored.T_online_s == 0) device.T_online = 1;
        if (NeedsWriteBack(device, stored)) {
            device.T_protocol = 3;
            Device::Update_Device(device, {"T_devName", "T_Dattery", "T_Site", "T_State",
                                           "T_monitor", "T_online", "T_online_s", "T_protocol"});
            Device::Update_Device_To_DeviceSensor(device);
        }
    }

    const auto spent =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    logs::Println("========= END Mqtt2 JSON========== ", " mid:", env.mid,
                  " RunTime :", fmt::format("{:.3f}ms", spent.count()));

    if (env.dut != 0) {
        const std::int64_t now = lib::Now().Unix();
        // In unsigned arithmetic: a hostile dut must not overflow the difference.
        const std::uint64_t d = env.dut > now ? std::uint64_t(env.dut) - std::uint64_t(now)
                                              : std::uint64_t(now) - std::uint64_t(env.dut);
        if (d > std::uint64_t(kClockTolerance)) {
            logs::Println(fmt::format("{} 时间相差：{}", device.T_sn, d));
            Warning::Add_DeviceLogs(103, device, "时间相差：" + std::to_string(d));
            RTC_TimeStr(device.T_sn, now, 99);
        }
    }

    ClearLater(device.T_sn, env.mid);
}

}  // namespace MqttServer
