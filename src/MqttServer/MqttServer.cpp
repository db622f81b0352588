// The broker session (connect, subscribe, recovery), the receiving path and Mqtt_publish, on the
// Eclipse Paho C++ async client. The service does its own reconnect, so Paho's automatic
// reconnect stays off and each attempt gets a client of its own.
//
// MQTT keep-alive is 0 and the service writes only to answer, so a link that dies silently (a
// NAT or firewall forgetting it, the broker's host lost) would never fail by itself. Once
// connected, the broker socket gets TCP keep-alive and a TCP user time-out bounded by
// MqttServer_DeadLinkTimeout; the kernel then fails it, and Paho reports a lost connection.
//
// Paho calls us on its own thread. That thread only logs the traffic line and enqueues; it never
// blocks on a store and never holds the last reference to a client (a Paho client destroyed from
// its own callback thread would deadlock): every callback hands a weak reference to a task.
#include "MqttServer/MqttServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "MqttServer/MqttClients.h"
#include "MqttServer/session_state.h"
#include "MqttServer/task_executor.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace MqttServer {

cache::CachePtr redisCache_Mid;
cache::CachePtr redis_V3MqttControllers;

namespace {
constexpr int kMaxQueuedPublishes = 100000;

class Session;

std::mutex current_lock;
std::shared_ptr<Session> current;  // the client Mqtt_publish uses

std::shared_ptr<Session> Current() {
    std::lock_guard<std::mutex> g(current_lock);
    return current;
}

void SetCurrent(std::shared_ptr<Session> s) {
    {
        std::lock_guard<std::mutex> g(current_lock);
        current.swap(s);
    }
    // The replaced client, if this was its last reference, is released outside the lock.
}

void ReleaseIfCurrent(const Session* s) {
    std::shared_ptr<Session> old;  // dropped after the lock is released
    std::lock_guard<std::mutex> g(current_lock);
    if (current.get() == s) old = std::move(current);
}

std::atomic<bool> stopping{false};
// The stop's first step closes the receiving path; it waits for callers already past the check.
std::atomic<bool> receiving{true};
std::atomic<int> receivers{0};
std::atomic<std::size_t> dropped_at_stop{0};

void StartSession();
void Recover(std::shared_ptr<Session> s, bool at_connect, const std::string& error);
void Subscribe(const std::shared_ptr<Session>& s);

std::string ConnectError(int rc) {
    // Return codes above 0 are the broker's CONNACK refusals.
    switch (rc) {
        case 1:
            return "connection refused: unacceptable protocol version";
        case 2:
            return "connection refused: identifier rejected";
        case 3:
            return "connection refused: server unavailable";
        case 4:
            return "connection refused: bad user name or password";
        case 5:
            return "connection refused: not authorized";
        default:
            break;
    }
    return mqtt::exception::printable_error(rc, mqtt::ReasonCode::SUCCESS,
                                            mqtt::exception::error_str(rc));
}

// One connection attempt and its life.
class Session : public mqtt::callback, public std::enable_shared_from_this<Session> {
  public:
    Session(const std::string& uri, const std::string& client_id)
        // The client library refuses a publish once 100 are queued by default, even while
        // connected: a burst of replies would be lost and their devices would resend.
        : client_(uri, client_id, mqtt::create_options(MQTTVERSION_3_1_1, kMaxQueuedPublishes),
                  static_cast<mqtt::iclient_persistence*>(nullptr)) {}
    ~Session() override {
        try {
            client_.disable_callbacks();
        } catch (...) {
        }
    }

    mqtt::async_client& client() { return client_; }
    // True for the first failure only, so that one session starts one successor.
    bool MarkFailed() { return !failed_.exchange(true); }

    void Attach() { client_.set_callback(*this); }

    void connection_lost(const std::string& cause) override {
        metrics::LinkUp(metrics::Link::mqtt, false);
        std::weak_ptr<Session> w = weak_from_this();
        std::string err = cause.empty() ? "connection lost" : cause;
        Post("Run_MqttServer", [w, err] {
            if (auto s = w.lock()) Recover(s, false, err);
        });
    }

    void message_arrived(mqtt::const_message_ptr msg) override;

    // Connect outcome.
    class ConnectListener : public mqtt::iaction_listener {
      public:
        explicit ConnectListener(Session* s) : s_(s) {}
        void on_success(const mqtt::token&) override {
            // Paho 1.2 reports a connect's success twice when a callback object is set.
            if (s_->connected_.exchange(true)) return;
            metrics::LinkUp(metrics::Link::mqtt, true);
            std::weak_ptr<Session> w = s_->weak_from_this();
            Post("Run_MqttServer", [w] {
                if (auto s = w.lock()) Subscribe(s);
            });
        }
        void on_failure(const mqtt::token& tok) override {
            metrics::LinkUp(metrics::Link::mqtt, false);
            std::weak_ptr<Session> w = s_->weak_from_this();
            const int rc = tok.get_return_code();
            std::string err = ConnectError(rc);
            // A refused CONNECT ends a connection the broker has seen: the error handler's path.
            const bool at_connect = rc <= 0;
            Post("Run_MqttServer", [w, err, at_connect] {
                if (auto s = w.lock()) Recover(s, at_connect, err);
            });
        }

      private:
        Session* s_;
    };

    class SubscribeListener : public mqtt::iaction_listener {
      public:
        // A broker may refuse single filters (0x80 in the SUBACK, e.g. an ACL) while granting
        // the rest; that is a failed subscription too, and it must not pass silently.
        void on_success(const mqtt::token& tok) override {
            std::vector<mqtt::ReasonCode> codes;
            try {
                codes = tok.get_subscribe_response().get_reason_codes();
            } catch (const std::exception& e) {
                SubscribeFailed(e.what());
                return;
            }
            const std::string refused = RefusedFilters(tok, codes);
            if (!refused.empty()) SubscribeFailed("subscription refused by the broker: " + refused);
        }
        void on_failure(const mqtt::token& tok) override {
            // Paho reports a one-filter SUBACK of 0x80 as a failure with that code.
            const int rc = tok.get_return_code();
            if (rc == MQTT_BAD_SUBSCRIBE) {
                std::vector<mqtt::ReasonCode> codes{mqtt::ReasonCode(rc)};
                SubscribeFailed("subscription refused by the broker: " +
                                RefusedFilters(tok, codes));
                return;
            }
            SubscribeFailed(ConnectError(rc));
        }

      private:
        static void SubscribeFailed(const std::string& error) {
            logs::Println("MqttServer", "订阅消息 [cli.Subscribe]", "");
            logs::Println("err!!!!!! Run_MqttServer:", "连接MQTT失败：", error);
        }
        // "<filter> (0x80), ..." for each filter whose code is a refusal, in request order.
        static std::string RefusedFilters(const mqtt::token& tok,
                                          const std::vector<mqtt::ReasonCode>& codes) {
            auto topics = tok.get_topics();
            std::string out;
            for (std::size_t i = 0; i < codes.size(); ++i) {
                const int code = static_cast<int>(codes[i]);
                if (code < MQTT_BAD_SUBSCRIBE) continue;
                if (!out.empty()) out += ", ";
                out += fmt::format("{} ({:#04x})",
                                   topics && i < topics->size() ? (*topics)[i] : "?", code);
            }
            return out;
        }
    };

    ConnectListener connect_listener{this};
    SubscribeListener subscribe_listener;

  private:
    std::atomic<bool> connected_{false};
    std::atomic<bool> failed_{false};
    mqtt::async_client client_;  // declared last: destroyed first, before the listeners
};

void ReceiveTaken(std::string topic, std::string payload);

void Receive(std::string topic, std::string payload) {
    receivers.fetch_add(1);
    if (receiving.load()) {
        ReceiveTaken(std::move(topic), std::move(payload));
    } else {
        // Not taken: never handled, never answered; the device resends what it misses.
        dropped_at_stop.fetch_add(1);
    }
    receivers.fetch_sub(1);
}

void ReceiveTaken(std::string topic, std::string payload) {
    logs::PrintlnMqtt("<-" + topic + " " + payload);
    const std::size_t bytes = topic.size() + payload.size();
    std::string dropped_topic = topic;
    // Broker events queue behind the earlier events of their device, in arrival order.
    const bool connected = TopicMatches(kConnectedTopics, topic);
    const bool queued =
        connected || TopicMatches(kDisconnectedTopics, topic)
            ? PostBrokerEvent(topic, payload, connected)
            : PostInbound(bytes, [topic = std::move(topic), payload = std::move(payload),
                                  received = metrics::Now()] {
                  metrics::Receipt receipt(received);
                  if (TopicMatches(kDeviceTopics, topic)) {
                      messagePubHandlerV3(topic, payload);
                  } else {
                      // A subscription left over from an earlier configuration of this client id.
                      logs::Println("MqttServer",
                                    "message on a topic not subscribed, ignored:", topic);
                  }
              });
    if (!queued) {
        metrics::Dropped(metrics::Drop::queue_full);
        logs::PrintlnError("MqttServer", "inbound queue full, message dropped:", dropped_topic,
                           bytes);
    }
}

void Session::message_arrived(mqtt::const_message_ptr msg) {
    if (!msg) return;
    Receive(msg->get_topic(), msg->to_string());
}

std::string ServerUri() {
    const std::string& url = conf::MqttServer_Url;
    if (url.find("://") != std::string::npos) return url;
    return "tcp://" + url;
}

// TCP keep-alive probes an idle link from half the bound on; TCP_USER_TIMEOUT ends the
// connection once nothing has been acknowledged for the whole bound, whether probes or answers
// are outstanding (without it, an unacknowledged answer retransmits for about 15 minutes and
// keeps the probes from starting).
struct DeadLinkTimers {
    int idle_s, interval_s, count;
    unsigned user_timeout_ms;
};

DeadLinkTimers DeadLinkTimersFor(std::int64_t bound_s) {
    // The kernel takes at most 32767 s for the idle time and the interval.
    const int bound = static_cast<int>(std::clamp<std::int64_t>(bound_s, 2, 65534));
    DeadLinkTimers t;
    t.idle_s = bound / 2;
    t.count = 6;
    t.interval_s = std::max(1, (bound - t.idle_s) / t.count);
    t.user_timeout_ms = static_cast<unsigned>(bound) * 1000u;
    return t;
}

// The addresses MqttServer_Url names (host:port, [v6]:port, with or without a scheme).
std::vector<sockaddr_storage> BrokerAddresses(std::string& error) {
    std::string url = conf::MqttServer_Url;
    if (auto p = url.find("://"); p != std::string::npos) url.erase(0, p + 3);
    if (auto p = url.find('/'); p != std::string::npos) url.erase(p);
    std::string host, port;
    if (auto colon = url.rfind(':'); colon != std::string::npos) {
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    } else {
        host = url;
        port = "1883";
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<sockaddr_storage> out;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        error = gai_strerror(rc);
        return out;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        out.push_back(ss);
    }
    freeaddrinfo(res);
    return out;
}

// Same address and port; an IPv4-mapped IPv6 peer equals its IPv4 address.
bool SameEndpoint(const sockaddr_storage& peer, const sockaddr_storage& want) {
    auto v4 = [](const sockaddr_storage& s, in_addr& addr, in_port_t& port) {
        if (s.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(s);
            addr = a.sin_addr;
            port = a.sin_port;
            return true;
        }
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(s);
        if (s.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            std::memcpy(&addr, a6.sin6_addr.s6_addr + 12, 4);
            port = a6.sin6_port;
            return true;
        }
        return false;
    };
    in_addr pa{}, wa{};
    in_port_t pp = 0, wp = 0;
    if (v4(peer, pa, pp) && v4(want, wa, wp)) return pa.s_addr == wa.s_addr && pp == wp;
    if (peer.ss_family != AF_INET6 || want.ss_family != AF_INET6) return false;
    const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& w6 = reinterpret_cast<const sockaddr_in6&>(want);
    return p6.sin6_port == w6.sin6_port &&
           std::memcmp(&p6.sin6_addr, &w6.sin6_addr, sizeof p6.sin6_addr) == 0;
}

bool SetDeadLinkTimers(int fd, const DeadLinkTimers& t) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.idle_s, sizeof t.idle_s) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.interval_s, sizeof t.interval_s) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.count, sizeof t.count) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t.user_timeout_ms,
                      sizeof t.user_timeout_ms) == 0;
}

// Paho keeps its socket to itself, so the broker connection is found among the process's
// descriptors by its peer: MySQL, Redis and NATS sockets have other peers and stay untouched. A
// failed session's socket to the broker, should Paho still hold one, gets the same timers, which
// only ends it sooner. Returns the number of sockets armed; error set when none could be.
int ArmDeadLinkDetection(std::string& error) {
    const auto broker = BrokerAddresses(error);
    if (broker.empty()) {
        if (error.empty()) error = "no address for " + conf::MqttServer_Url;
        return 0;
    }
    const DeadLinkTimers timers = DeadLinkTimersFor(conf::MqttServer_DeadLinkTimeout);
    int armed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
        if (std::none_of(broker.begin(), broker.end(),
                         [&](const sockaddr_storage& b) { return SameEndpoint(peer, b); }))
            continue;
        if (SetDeadLinkTimers(fd, timers)) {
            ++armed;
        } else {
            error = std::strerror(errno);
        }
    }
    if (ec) error = "/proc/self/fd: " + ec.message();
    if (armed == 0 && error.empty()) error = "no socket connected to " + conf::MqttServer_Url;
    return armed;
}

std::string HTTPPortText() {
    // The text as written in the framework's configuration now, so that 08080 stays 08080.
    return conf::FrameworkString("HTTPPort");
}

// The session task, steps 2 to 6 (step 7 follows the broker's acknowledgement).
void SessionBody() {
    if (stopping) return;
    logs::Println("============Run_MqttServer=============", "");
    const std::string client_id = conf::MqttServer_ClientID + HTTPPortText();

    std::shared_ptr<Session> s;
    std::string create_error;
    try {
        s = std::make_shared<Session>(ServerUri(), client_id);
        s->Attach();
    } catch (const std::exception& e) {
        create_error = e.what();
    }
    if (s) SetCurrent(s);
    logs::Println("Address：", conf::MqttServer_Url);
    logs::Println("ClientID：", client_id);
    if (!s) {
        logs::Println("MqttServer", "连接MQTT失败 [cli.Connect]", "");
        logs::Println("err!!!!!! Run_MqttServer:", "连接MQTT失败：", create_error);
        std::printf("err!!!!!! 连接MQTT失败: %s\n", create_error.c_str());
        std::fflush(stdout);
        PostAfter(kRecoveryWait, "Run_MqttServer", StartSession);
        return;
    }

    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(false);
    opts.set_keep_alive_interval(0);
    opts.set_automatic_reconnect(false);
    opts.set_connect_timeout(kConnectTimeoutSeconds);
    if (!conf::MqttServer_Username.empty()) opts.set_user_name(conf::MqttServer_Username);
    if (!conf::MqttServer_Password.empty()) opts.set_password(conf::MqttServer_Password);
    try {
        s->client().connect(opts, nullptr, s->connect_listener);
    } catch (const std::exception& e) {
        Recover(s, true, e.what());
    }
}

void StartSession() {
    if (stopping) return;
    PostAfter(kSessionWait, "Run_MqttServer", SessionBody);
}

// Step 7 and 8: one subscription request for the three filters.
void Subscribe(const std::shared_ptr<Session>& s) {
    std::string arm_error;
    if (ArmDeadLinkDetection(arm_error) == 0 && s->client().is_connected()) {
        logs::PrintlnError("MqttServer", "dead link detection not armed:", arm_error);
    }
    try {
        auto filters =
            mqtt::string_collection::create({kDeviceTopics, kDisconnectedTopics, kConnectedTopics});
        mqtt::iasync_client::qos_collection qos{0, 0, 0};
        s->client().subscribe(filters, qos, nullptr, s->subscribe_listener);
    } catch (const std::exception& e) {
        logs::Println("MqttServer", "订阅消息 [cli.Subscribe]", "");
        logs::Println("err!!!!!! Run_MqttServer:", "连接MQTT失败：", e.what());
    }
    std::printf("MQTT ok!\n");
    std::fflush(stdout);
}

// A failed connect (at_connect) or the error handler's path: log, release the client, and start
// a new session after kRecoveryWait (the session itself waits kSessionWait again).
void Recover(std::shared_ptr<Session> s, bool at_connect, const std::string& error) {
    if (!s->MarkFailed()) return;
    if (at_connect) {
        logs::Println("MqttServer", "连接MQTT失败 [cli.Connect]", "");
        logs::Println("err!!!!!! Run_MqttServer:", "连接MQTT失败：", error);
        std::printf("err!!!!!! 连接MQTT失败: %s\n", error.c_str());
        std::fflush(stdout);
    } else {
        logs::PrintlnError("err!!!!!! Run_MqttServer:", error);
    }
    ReleaseIfCurrent(s.get());
    // The failed client is kept until the wait is over, so that no Paho callback of it can still
    // be running when it is destroyed (on a worker, never on Paho's thread).
    PostAfter(kRecoveryWait, "Run_MqttServer", [s = std::move(s)]() mutable {
        s.reset();
        StartSession();
    });
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
    // Wildcards in the first level never match the broker's own $ topics.
    if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
        (filter[0] == '+' || filter[0] == '#'))
        return false;
    std::size_t f = 0, t = 0;
    while (true) {
        std::size_t fe = filter.find('/', f);
        if (fe == std::string_view::npos) fe = filter.size();
        const std::string_view flevel = filter.substr(f, fe - f);
        if (flevel == "#") return true;  // also matches the parent level
        std::size_t te = topic.find('/', t);
        if (te == std::string_view::npos) te = topic.size();
        const std::string_view tlevel = topic.substr(t, te - t);
        if (flevel != "+" && flevel != tlevel) return false;
        const bool f_end = fe == filter.size(), t_end = te == topic.size();
        if (f_end && t_end) return true;
        if (t_end) return filter.substr(fe) == "/#";
        if (f_end) return false;
        f = fe + 1;
        t = te + 1;
    }
}

bool Init() {
    std::string err;
    redisCache_Mid = cache::Cache::Open("redisCache_Mid", conf::Redis_address, conf::Redis_dbNum,
                                        conf::Redis_password, err);
    if (!err.empty()) {
        logs::Println("failed to init redis", err);
        return false;
    }
    redis_V3MqttControllers = cache::Cache::Open("redis_V3MqttControllers", conf::Redis_address,
                                                 conf::Redis_dbNum, conf::Redis_password, err);
    if (!err.empty()) logs::Println("failed to init redis", err);
    StartExecutor(static_cast<std::size_t>(TaskThreads()));
    return true;
}

int TaskThreads() {
    // One worker per MySQL connection: more concurrent handlers would only queue on the pool.
    return static_cast<int>(std::clamp<std::int64_t>(conf::MysqlServer_MaxOpenConnections, 2, 64));
}

void Run_MqttServer() {
    StartSession();
}

bool SessionUp() {
    const auto s = Current();
    return s && s->client().is_connected();
}

void Mqtt_publish(const std::string& sn, const std::string& text) {
    Mqtt_publish(sn, text, text);
}

void Mqtt_publish(const std::string& sn, const std::string& text, const std::string& log_text) {
    std::string err;
    if (auto s = Current()) {
        try {
            s->client().publish("/pub/" + sn, text.data(), text.size(), 0, false);
        } catch (const std::exception& e) {
            err = e.what();
        }
    } else {
        err = "no MQTT client";
    }
    logs::PrintlnMqtt("-> /pub/" + sn + " " + log_text);
    if (!err.empty()) logs::PrintlnError("MqttServer", "发送消息失败 [cli.Publish]", log_text, err);
}

void StopSweeper();

void StopReceiving() {
    stopping = true;
    receiving = false;
    while (receivers.load() > 0) std::this_thread::yield();
    StopSweeper();
    // The broker stops sending; the session it keeps for the client id is subscribed again at
    // the next start.
    if (auto s = Current()) {
        try {
            auto filters = mqtt::string_collection::create(
                {kDeviceTopics, kDisconnectedTopics, kConnectedTopics});
            s->client().unsubscribe(filters);
        } catch (const std::exception& e) {
            logs::PrintlnError("MqttServer", "取消订阅失败 [cli.Unsubscribe]", e.what());
        }
    }
}

std::size_t DroppedAtStop() {
    return dropped_at_stop.load();
}

bool Disconnect(std::chrono::milliseconds timeout) {
    auto s = Current();
    if (!s) return true;
    s->MarkFailed();  // the lost-connection callback must not start a new session
    try {
        if (!s->client().is_connected()) return true;
        return s->client().disconnect(static_cast<int>(timeout.count()))->wait_for(timeout);
    } catch (const std::exception& e) {
        logs::PrintlnError("MqttServer", "断开MQTT失败 [cli.Disconnect]", e.what());
        return false;
    }
}

void Shutdown() {
    stopping = true;
    StopSweeper();
    if (auto s = Current()) {
        s->MarkFailed();
        try {
            s->client().disconnect()->wait_for(std::chrono::seconds(2));
        } catch (...) {
        }
    }
    StopExecutor();
    SetCurrent(nullptr);
}

}  // namespace MqttServer
