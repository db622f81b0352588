// The NATS connection of the process and the subscriptions of the served subjects.
#include "Nats/Nats.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Nats/subjects.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace Nats {

namespace {

// Queued per subscription before the client drops (its own default is 65536 messages).
constexpr int kPendingMsgs = 524288;
constexpr int kPendingBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kReconnectJitterTLS{1000};
constexpr std::int64_t kSubscribeConfirmMs = 2000;

std::mutex settings_mu;
LinkSettings settings;

std::atomic<natsConnection*> connection{nullptr};

// The served subscriptions, kept for the stop; once it has begun no subject is subscribed.
std::mutex subs_mu;
std::vector<natsSubscription*> subs;
bool subs_stopped = false;
std::atomic<bool> closing{false};

struct OptionsDeleter {
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct MsgDeleter {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

std::string LastErrorText(natsConnection* nc) {
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    return text ? text : "";
}

void OnDisconnected(natsConnection* nc, void*) {
    metrics::LinkUp(metrics::Link::nats, false);
    if (closing) return;  // the stop's own close
    logs::PrintlnError("nats 连接断开！", LastErrorText(nc));
}
void OnReconnected(natsConnection*, void*) {
    metrics::LinkUp(metrics::Link::nats, true);
    logs::Println("nats 重新连接 OK！");
}
void OnClosed(natsConnection*, void*) {
    metrics::LinkUp(metrics::Link::nats, false);
    if (closing) {
        logs::Println("nats 连接关闭！");
        return;
    }
    logs::PrintlnError("nats 连接关闭！");
}
// Asynchronous errors; in practice a subscription whose queue overflowed and dropped requests.
void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void*) {
    logs::PrintlnError("nats", sub ? natsSubscription_GetSubject(sub) : "",
                       natsStatus_GetText(err));
}

// The delivery callback of every subscription: the boundary of its handler.
void OnMessage(natsConnection* nc, natsSubscription*, natsMsg* raw, void* closure) {
    const std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
    const Subject& subject = *static_cast<const Subject*>(closure);
    metrics::NatsRequest(subject.word);
    try {
        const char* data = natsMsg_GetData(raw);
        const std::string payload =
            data == nullptr
                ? std::string()
                : std::string(data, static_cast<std::size_t>(natsMsg_GetDataLength(raw)));
        const std::optional<std::string> reply = subject.handle(payload);
        const char* to = natsMsg_GetReply(raw);
        if (reply && to != nullptr && *to != '\0') {
            // A reply that cannot be sent is the requester's time-out; nothing to do here.
            natsConnection_Publish(nc, to, reply->data(), static_cast<int>(reply->size()));
        }
    } catch (const std::exception& e) {
        logs::PrintlnError(subject.word, "handler failed:", e.what());
    } catch (...) {
        logs::PrintlnError(subject.word, "handler failed");
    }
}

bool Stopped() {
    std::lock_guard<std::mutex> g(subs_mu);
    return subs_stopped;
}

[[noreturn]] void EndProcess(const std::string& reason) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    logs::Flush();  // the failure's own log line among them
    std::fflush(stdout);
    std::fflush(stderr);
    // Other tasks are running and there is no orderly stop (as in main).
    std::_Exit(1);
}

}  // namespace

std::span<const Subject> Subjects() {
    static const Subject subjects[] = {
        {"Read_DeviceParameter", handle_Read_DeviceParameter},
        {"Read_DeviceSensorParameter", handle_Read_DeviceSensorParameter},
        {"Get_Device_Realtime", handle_Get_Device_Realtime},
        {"Pu_DeviceParameter", handle_Pu_DeviceParameter},
        {"Pu_DeviceParameter_Sensor", handle_Pu_DeviceParameter_Sensor},
        {"Set_DeviceTask", handle_Set_DeviceTask},
        {"Set_RestartShutdown", handle_Set_RestartShutdown},
        {"Up_ProductUpgrade", handle_Up_ProductUpgrade},
        {"AddWarning", handle_AddWarning},
    };
    return subjects;
}

void SetLinkSettingsForTests(const LinkSettings& s) {
    std::lock_guard<std::mutex> g(settings_mu);
    settings = s;
}

natsConnection* Conn() {
    return connection.load(std::memory_order_acquire);
}

std::string ServerUrl(const std::string& setting) {
    // The configuration files of this project carry the scheme already; older ones do not.
    if (setting.find("://") != std::string::npos) return setting;
    return "nats://" + setting;
}

natsStatus Connect(const std::string& url, const LinkSettings& s, natsConnection** out) {
    natsOptions* raw = nullptr;
    natsStatus st = natsOptions_Create(&raw);
    if (st != NATS_OK) return st;
    const std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);
    const auto ms = [](std::chrono::milliseconds d) {
        return static_cast<std::int64_t>(d.count());
    };
    for (natsStatus step : {
             natsOptions_SetURL(raw, url.c_str()),
             natsOptions_SetTimeout(raw, ms(s.connect_timeout)),
             natsOptions_SetAllowReconnect(raw, true),
             natsOptions_SetMaxReconnect(raw, s.max_reconnect),
             natsOptions_SetReconnectWait(raw, ms(s.reconnect_wait)),
             natsOptions_SetReconnectJitter(raw, ms(s.reconnect_jitter), ms(kReconnectJitterTLS)),
             natsOptions_SetPingInterval(raw, ms(s.ping_interval)),
             natsOptions_SetMaxPingsOut(raw, s.max_pings_out),
             natsOptions_SetMaxPendingMsgs(raw, kPendingMsgs),
             // A delivery thread per subscription, whatever the environment asks for.
             natsOptions_UseGlobalMessageDelivery(raw, false),
             natsOptions_SetDisconnectedCB(raw, OnDisconnected, nullptr),
             natsOptions_SetReconnectedCB(raw, OnReconnected, nullptr),
             natsOptions_SetClosedCB(raw, OnClosed, nullptr),
             natsOptions_SetErrorHandler(raw, OnError, nullptr),
         }) {
        if (step != NATS_OK) return step;
    }
    return natsConnection_Connect(out, raw);
}

void NatsInit() {
    LinkSettings s;
    {
        std::lock_guard<std::mutex> g(settings_mu);
        s = settings;
    }
    std::this_thread::sleep_for(s.start_delay);

    natsConnection* nc = nullptr;
    const natsStatus st = Connect(ServerUrl(conf::NatsServer_Url), s, &nc);
    if (st != NATS_OK) {
        logs::Println("nats 连接失败！");
        if (Stopped()) return;  // the stop is ending the process already
        // The client's own account of the failure names the cause better than the status.
        const char* detail = nats_GetLastError(nullptr);
        EndProcess(std::string(natsStatus_GetText(st)) +
                   (detail != nullptr && *detail != '\0' ? std::string(": ") + detail : ""));
    }
    logs::Println("nats OK！");
    metrics::LinkUp(metrics::Link::nats, true);
    connection.store(nc, std::memory_order_release);

    {
        std::lock_guard<std::mutex> g(subs_mu);
        if (subs_stopped) return;  // the stop began while connecting
        for (const Subject& subject : Subjects()) {
            const std::string name = subject.word + conf::MqttServer_id;
            natsSubscription* sub = nullptr;
            natsStatus sst = natsConnection_Subscribe(&sub, nc, name.c_str(), OnMessage,
                                                      const_cast<Subject*>(&subject));
            if (sst == NATS_OK)
                sst = natsSubscription_SetPendingLimits(sub, kPendingMsgs, kPendingBytes);
            if (sst != NATS_OK) {
                // Not served; the rest still are. Said aloud so it is not mistaken for a quiet
                // subject.
                logs::PrintlnError("nats 订阅失败", name, natsStatus_GetText(sst));
            }
            // Subscriptions live as long as the connection, that is until the stop.
            if (sub != nullptr) subs.push_back(sub);
        }
    }
    // Return once the server holds the subscriptions; a failure here shows in the link's log.
    natsConnection_FlushTimeout(nc, kSubscribeConfirmMs);
}

void StopSubjects(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> g(subs_mu);
    subs_stopped = true;
    for (natsSubscription* sub : subs) {
        const natsStatus st = natsSubscription_DrainTimeout(sub, timeout.count());
        if (st != NATS_OK)
            logs::PrintlnError("nats 停止订阅失败", natsSubscription_GetSubject(sub),
                               natsStatus_GetText(st));
    }
}

int WaitSubjects(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> g(subs_mu);
    int left = 0;
    for (natsSubscription* sub : subs) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A drain that never began (the subscription was already gone) reports an error at once.
        const natsStatus st =
            natsSubscription_WaitForDrainCompletion(sub, std::max<std::int64_t>(rest.count(), 1));
        if (st == NATS_TIMEOUT) ++left;
    }
    return left;
}

void Close(std::chrono::milliseconds timeout) {
    natsConnection* nc = Conn();
    if (nc == nullptr) return;
    closing = true;
    // Replies and notices already published leave before the socket closes.
    natsConnection_FlushTimeout(nc, timeout.count());
    natsConnection_Close(nc);
}

}  // namespace Nats
