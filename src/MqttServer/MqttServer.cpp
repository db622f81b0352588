// The broker session (connect, subscribe, recovery), the receiving path and Mqtt_publish, on
// libmosquitto driven from a thread of our own. The service does its own reconnect: each attempt
// gets a client and a network thread of its own, and a failed one is never reused.
//
// Why not the library's own thread: a message would cross the network thread, the task pool and
// a send thread before its answer leaves. Here the network thread receives and queues to the
// pool, and the worker that made the answer writes it to the socket itself. All calls on the
// client go through one mutex (io_), so the client is never used by two threads at once (it is
// left in its unthreaded mode, in which a publish writes at once). A worker never waits for it:
// it queues its answer and writes only when the mutex is free; whoever holds it writes what the
// others queued before letting go, so a burst of answers leaves in one pass.
//
// MQTT keep-alive is 0 and the service writes only to answer, so a link that dies silently (a
// NAT or firewall forgetting it, the broker's host lost) would never fail by itself. The broker
// socket gets TCP keep-alive and a TCP user time-out bounded by MqttServer_DeadLinkTimeout; the
// kernel then fails it, and the network thread reports a lost connection.
//
// The network thread holds no strong reference to its session (it must never be the one to
// destroy it, which joins that thread): whatever it hands on carries a weak one.
#include "MqttServer/MqttServer.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
// Answers queued and not yet handed to the client; past this a publish fails (logged) rather
// than letting a stalled broker grow memory without limit.
constexpr std::size_t kMaxQueuedPublishes = 100000;
// The network thread's longest sleep: the connect deadline and the client's housekeeping are
// checked at least this often.
constexpr int kLoopTickMs = 1000;
// Packets read in one wake-up before the network thread looks at its other work again.
constexpr int kReadBurst = 64;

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
void Receive(std::string topic, std::string payload);

// The filters of the one subscription request, in request order.
char* const kFilters[] = {const_cast<char*>(kDeviceTopics),
                          const_cast<char*>(kDisconnectedTopics),
                          const_cast<char*>(kConnectedTopics)};
constexpr int kFilterCount = 3;

std::string ConnectError(int rc) {
    // The broker's CONNACK refusals.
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
    return fmt::format("connection refused: code {}", rc);
}

// The text of a client call's failure; err_no is errno right after the call.
std::string ClientError(int rc, int err_no) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(err_no);
    return mosquitto_strerror(rc);
}

void SubscribeFailed(const std::string& error) {
    logs::Println("MqttServer", "订阅消息 [cli.Subscribe]", "");
    logs::Println("err!!!!!! Run_MqttServer:", "连接MQTT失败：", error);
}

struct HostPort {
    std::string host;
    int port = 1883;
};

// MqttServer_Url as host and port (host:port, [v6]:port, with or without a scheme).
HostPort BrokerHostPort() {
    std::string url = conf::MqttServer_Url;
    if (auto p = url.find("://"); p != std::string::npos) url.erase(0, p + 3);
    if (auto p = url.find('/'); p != std::string::npos) url.erase(p);
    HostPort out;
    const auto colon = url.rfind(':');
    const auto bracket = url.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        out.host = url.substr(0, colon);
        out.port = std::atoi(url.c_str() + colon + 1);
    } else {
        out.host = url;
    }
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    return out;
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

bool SetDeadLinkTimers(int fd, const DeadLinkTimers& t) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.idle_s, sizeof t.idle_s) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.interval_s, sizeof t.interval_s) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.count, sizeof t.count) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t.user_timeout_ms,
                      sizeof t.user_timeout_ms) == 0;
}

void LibraryInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        // The client writes to its socket with write(): a broker gone mid-write must fail that
        // write, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

// One connection attempt and its life: the client, its network thread and the answers queued
// for it. Publish and the control calls are safe from any thread.
class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(const std::string& client_id) {
        LibraryInit();
        // Clean session off: the broker keeps the subscriptions of this client id.
        mosq_ = mosquitto_new(client_id.c_str(), false, this);
        if (!mosq_) throw std::runtime_error(std::string("mosquitto_new: ") + std::strerror(errno));
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            mosquitto_destroy(mosq_);
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Answers are small and each is awaited by its device: none may wait for the previous
        // one's acknowledgement.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(mosq_, OnConnect);
        mosquitto_message_callback_set(mosq_, OnMessage);
        mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
        mosquitto_unsubscribe_callback_set(mosq_, OnUnsubscribe);
    }
    ~Session() {
        stop_ = true;
        Wake();
        if (loop_.joinable()) loop_.join();
        mosquitto_destroy(mosq_);
        ::close(wake_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // True for the first failure only, so that one session starts one successor.
    bool MarkFailed() { return !failed_.exchange(true); }
    // The broker acknowledged the connection and it has not failed or been closed since.
    bool Connected() const { return connected_.load(); }

    // Opens the socket and sends CONNECT (the acknowledgement comes to the network thread, which
    // this starts). False with error set when no connection could be opened.
    bool Connect(std::string& error) {
        const HostPort broker = BrokerHostPort();
        std::lock_guard<std::mutex> io(io_);
        if (!conf::MqttServer_Username.empty()) {
            mosquitto_username_pw_set(
                mosq_, conf::MqttServer_Username.c_str(),
                conf::MqttServer_Password.empty() ? nullptr : conf::MqttServer_Password.c_str());
        }
        connect_deadline_ =
            std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
        // Keep-alive 0: no pings; a silent link is the kernel's to notice (below).
        const int rc = mosquitto_connect_async(mosq_, broker.host.c_str(), broker.port, 0);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = ClientError(rc, errno);
            return false;
        }
        const int fd = mosquitto_socket(mosq_);
        if (fd < 0 || !SetDeadLinkTimers(fd, DeadLinkTimersFor(conf::MqttServer_DeadLinkTimeout))) {
            logs::PrintlnError("MqttServer", "dead link detection not armed:",
                               fd < 0 ? std::string("no socket") : std::strerror(errno));
        }
        loop_ = std::thread([this] { Loop(); });
        return true;
    }

    // Sends the one subscription request; the broker's answer is checked by OnSubscribe.
    void Subscribe() {
        int rc, err_no;
        {
            std::lock_guard<std::mutex> io(io_);
            rc = mosquitto_subscribe_multiple(mosq_, nullptr, kFilterCount, kFilters, 0, 0,
                                              nullptr);
            err_no = errno;
        }
        Wake();  // whatever the socket did not take is the network thread's to write
        if (rc != MOSQ_ERR_SUCCESS) SubscribeFailed(ClientError(rc, err_no));
    }

    // False with error set when the filters could not be unsubscribed.
    bool Unsubscribe(std::string& error) {
        int rc, err_no;
        {
            std::lock_guard<std::mutex> io(io_);
            rc = mosquitto_unsubscribe_multiple(mosq_, nullptr, kFilterCount, kFilters, nullptr);
            err_no = errno;
        }
        Wake();
        if (rc == MOSQ_ERR_SUCCESS) return true;
        error = ClientError(rc, err_no);
        return false;
    }

    // Queues text for topic (QoS 0, not retained) and writes it unless another thread is writing
    // already (which then writes it too). log_text, when given, stands for the text in a failure's
    // log line. False with error set when it was not queued.
    bool Publish(std::string topic, const std::string& text, std::optional<std::string> log_text,
                 std::string& error) {
        if (!connected_.load()) {
            error = "not connected";
            return false;
        }
        {
            std::lock_guard<std::mutex> g(out_lock_);
            if (out_.size() >= kMaxQueuedPublishes) {
                error = "too many publishes queued";
                return false;
            }
            out_.push_back(Outbound{std::move(topic), text, std::move(log_text)});
        }
        Flush();
        return true;
    }

    // Sends what is queued, then DISCONNECT, and waits up to timeout for the socket to close.
    // True when it closed in time or there was no connection.
    bool Disconnect(std::chrono::milliseconds timeout) {
        if (!connected_.exchange(false)) return true;
        disconnect_wanted_ = true;
        Wake();
        std::unique_lock<std::mutex> g(done_lock_);
        return done_cv_.wait_for(g, timeout, [&] { return loop_done_; }) && closed_cleanly_;
    }

  private:
    struct Outbound {
        std::string topic;
        std::string text;
        std::optional<std::string> log_text;
    };

    static Session* Of(void* obj) { return static_cast<Session*>(obj); }

    // The callbacks run on the network thread, inside a client call made under io_.
    static void OnConnect(mosquitto*, void* obj, int rc) {
        Session* s = Of(obj);
        ++s->packets_in_;
        s->connack_seen_ = true;
        if (rc != 0) {
            s->refused_rc_ = rc;  // the client fails the read that carried it
            return;
        }
        s->connected_ = true;
        metrics::LinkUp(metrics::Link::mqtt, true);
        std::weak_ptr<Session> w = s->weak_from_this();
        Post("Run_MqttServer", [w] {
            if (auto live = w.lock()) MqttServer::Subscribe(live);
        });
    }

    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
        ++Of(obj)->packets_in_;
        if (!m || !m->topic) return;
        std::string payload;
        if (m->payload && m->payloadlen > 0)
            payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
        Receive(m->topic, std::move(payload));
    }

    // A broker may refuse single filters (0x80 in the SUBACK, e.g. an ACL) while granting the
    // rest; that is a failed subscription too, and it must not pass silently.
    static void OnSubscribe(mosquitto*, void* obj, int, int count, const int* granted) {
        ++Of(obj)->packets_in_;
        std::string refused;
        for (int i = 0; i < count && granted; ++i) {
            if (granted[i] < 0x80) continue;
            if (!refused.empty()) refused += ", ";
            refused += fmt::format("{} ({:#04x})", i < kFilterCount ? kFilters[i] : "?",
                                   granted[i]);
        }
        if (!refused.empty()) SubscribeFailed("subscription refused by the broker: " + refused);
    }

    static void OnUnsubscribe(mosquitto*, void* obj, int) { ++Of(obj)->packets_in_; }

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    // Writes until nothing is queued, unless another thread holds the client: that one's own
    // pass (it always makes one after letting go) takes what is queued now. True when the socket
    // would not take everything: the network thread then waits for it to drain and writes the
    // rest (woken here when from_loop is false, i.e. on any other thread).
    bool Flush(bool from_loop = false) {
        while (true) {
            std::unique_lock<std::mutex> io(io_, std::try_to_lock);
            if (!io.owns_lock()) return false;
            const bool blocked = WriteQueued();
            io.unlock();
            if (blocked) {
                if (!from_loop) Wake();
                return true;
            }
            std::lock_guard<std::mutex> g(out_lock_);
            if (out_.empty()) return false;
        }
    }

    // Hands every queued answer to the client, which writes it at once. Nothing is taken while
    // the client still holds unwritten bytes: then the answers wait here, so that the bound above
    // is the bound of the whole backlog. True when the client holds unwritten bytes afterwards.
    // REQUIRES io_ held.
    bool WriteQueued() {
        {
            std::lock_guard<std::mutex> g(out_lock_);
            if (mosquitto_want_write(mosq_)) return true;
            if (out_.empty()) return false;
            batch_.swap(out_);
        }
        for (const Outbound& m : batch_) {
            const int rc =
                mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.text.size()),
                                  m.text.data(), 0, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                logs::PrintlnError("MqttServer", "发送消息失败 [cli.Publish]",
                                   m.log_text ? *m.log_text : m.text, ClientError(rc, errno));
            }
        }
        batch_.clear();
        return mosquitto_want_write(mosq_);
    }

    // The network thread: reads and hands on what arrives, writes what the socket would not take
    // at once, sends DISCONNECT when asked, and reports a failure to the recovery.
    void Loop() {
        std::string error;
        bool failed = false;
        int fd;
        short events;
        auto next_poll = [&] {
            fd = mosquitto_socket(mosq_);
            events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
        };
        {
            std::lock_guard<std::mutex> io(io_);
            next_poll();
        }
        while (!stop_.load()) {
            if (fd < 0) {
                // Closed by our DISCONNECT, or by the client after an error it reported.
                if (!disconnect_wanted_) {
                    failed = true;
                    error = "connection lost";
                }
                break;
            }
            pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, kLoopTickMs) < 0 && errno != EINTR) {
                failed = true;
                error = std::string("poll: ") + std::strerror(errno);
                break;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t n;
                [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
            }
            int rc = MOSQ_ERR_SUCCESS, err_no = 0;
            bool connack_seen;
            {
                std::lock_guard<std::mutex> io(io_);
                if (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
                    for (int i = 0; i < kReadBurst && rc == MOSQ_ERR_SUCCESS; ++i) {
                        const unsigned before = packets_in_;
                        rc = mosquitto_loop_read(mosq_, 1);
                        err_no = errno;
                        if (packets_in_ == before) break;  // nothing more to read for now
                    }
                }
                if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) {
                    rc = mosquitto_loop_write(mosq_, 1);
                    err_no = errno;
                }
                if (rc == MOSQ_ERR_SUCCESS) {
                    rc = mosquitto_loop_misc(mosq_);
                    err_no = errno;
                }
                if (rc == MOSQ_ERR_SUCCESS && disconnect_wanted_ && !disconnect_sent_ &&
                    OutEmpty()) {
                    disconnect_sent_ = true;
                    // Written after every answer the client holds; the client closes the
                    // socket once it is out.
                    mosquitto_disconnect(mosq_);
                }
                connack_seen = connack_seen_;
                next_poll();
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                if (disconnect_sent_ && rc == MOSQ_ERR_NO_CONN) break;
                failed = true;
                error = refused_rc_ > 0 ? ConnectError(refused_rc_) : ClientError(rc, err_no);
                break;
            }
            if (Flush(true)) events |= POLLOUT;
            if (disconnect_wanted_ && !disconnect_sent_) Wake();
            if (!connack_seen && std::chrono::steady_clock::now() >= connect_deadline_) {
                failed = true;
                error = "no connection acknowledgement from the broker";
                break;
            }
        }
        connected_ = false;
        if (failed && !stop_.load() && !disconnect_wanted_) {
            metrics::LinkUp(metrics::Link::mqtt, false);
            // A failure before the broker's acknowledgement is a failed connect.
            const bool at_connect = !connack_seen_;
            std::weak_ptr<Session> w = weak_from_this();
            Post("Run_MqttServer", [w, at_connect, error] {
                if (auto s = w.lock()) Recover(s, at_connect, error);
            });
        }
        {
            std::lock_guard<std::mutex> g(done_lock_);
            loop_done_ = true;
            closed_cleanly_ = !failed;
        }
        done_cv_.notify_all();
    }

    bool OutEmpty() {
        std::lock_guard<std::mutex> g(out_lock_);
        return out_.empty() && !mosquitto_want_write(mosq_);
    }

    mosquitto* mosq_ = nullptr;
    int wake_ = -1;  // eventfd: work for the network thread

    std::mutex io_;  // every client call after construction
    std::vector<Outbound> batch_;  // under io_
    std::mutex out_lock_;          // never held while taking io_
    std::vector<Outbound> out_;

    // Network thread only (the callbacks run on it).
    bool connack_seen_ = false;
    int refused_rc_ = 0;
    unsigned packets_in_ = 0;
    bool disconnect_sent_ = false;
    std::chrono::steady_clock::time_point connect_deadline_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> disconnect_wanted_{false};

    std::mutex done_lock_;
    std::condition_variable done_cv_;
    bool loop_done_ = false;
    bool closed_cleanly_ = false;

    std::thread loop_;  // last: started once everything above exists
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
        s = std::make_shared<Session>(client_id);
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
    std::string error;
    if (!s->Connect(error)) {
        metrics::LinkUp(metrics::Link::mqtt, false);
        Recover(s, true, error);
    }
}

void StartSession() {
    if (stopping) return;
    PostAfter(kSessionWait, "Run_MqttServer", SessionBody);
}

// Step 7 and 8: one subscription request for the three filters.
void Subscribe(const std::shared_ptr<Session>& s) {
    s->Subscribe();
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
    // The failed client is released on a worker once the wait is over (its destruction joins
    // its network thread, which has ended by then).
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
    return s && s->Connected();
}

void Mqtt_publish(const std::string& sn, const std::string& text) {
    Mqtt_publish(sn, text, text);
}

void Mqtt_publish(const std::string& sn, const std::string& text, const std::string& log_text) {
    std::string err;
    if (auto s = Current()) {
        std::optional<std::string> secret;
        if (&log_text != &text && log_text != text) secret = log_text;
        s->Publish("/pub/" + sn, text, std::move(secret), err);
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
        std::string error;
        if (!s->Unsubscribe(error))
            logs::PrintlnError("MqttServer", "取消订阅失败 [cli.Unsubscribe]", error);
    }
}

std::size_t DroppedAtStop() {
    return dropped_at_stop.load();
}

bool Disconnect(std::chrono::milliseconds timeout) {
    auto s = Current();
    if (!s) return true;
    s->MarkFailed();  // the lost connection must not start a new session
    return s->Disconnect(timeout);
}

void Shutdown() {
    stopping = true;
    StopSweeper();
    if (auto s = Current()) {
        s->MarkFailed();
        s->Disconnect(std::chrono::seconds(2));
    }
    StopExecutor();
    SetCurrent(nullptr);
}

}  // namespace MqttServer
