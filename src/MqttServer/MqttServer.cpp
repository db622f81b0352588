// The broker session (connect, subscribe, recovery), the receiving path and Mqtt_publish, on the
// Eclipse Paho C++ async client. The service does its own reconnect, so Paho's automatic
// reconnect stays off and each attempt gets a client of its own.
//
// Paho calls us on its own thread. That thread only logs the traffic line and enqueues; it never
// blocks on a store and never holds the last reference to a client (a Paho client destroyed from
// its own callback thread would deadlock): every callback hands a weak reference to a task.
#include "MqttServer/MqttServer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <mqtt/async_client.h>

#include "MqttServer/MqttClients.h"
#include "MqttServer/task_executor.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"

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
            std::weak_ptr<Session> w = s_->weak_from_this();
            Post("Run_MqttServer", [w] {
                if (auto s = w.lock()) Subscribe(s);
            });
        }
        void on_failure(const mqtt::token& tok) override {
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
        void on_success(const mqtt::token&) override {}
        void on_failure(const mqtt::token& tok) override {
            logs::Println("MqttServer", "订阅消息 [cli.Subscribe]", "");
            logs::Println("err!!!!!! Run_MqttServer:", "连接MQTT失败：",
                          ConnectError(tok.get_return_code()));
        }
    };

    ConnectListener connect_listener{this};
    SubscribeListener subscribe_listener;

  private:
    std::atomic<bool> connected_{false};
    std::atomic<bool> failed_{false};
    mqtt::async_client client_;  // declared last: destroyed first, before the listeners
};

void Receive(std::string topic, std::string payload) {
    logs::PrintlnMqtt("<-" + topic + " " + payload);
    const std::size_t bytes = topic.size() + payload.size();
    std::string dropped_topic = topic;
    // Broker events queue behind the earlier events of their device, in arrival order.
    const bool connected = TopicMatches(kConnectedTopics, topic);
    const bool queued =
        connected || TopicMatches(kDisconnectedTopics, topic)
            ? PostBrokerEvent(topic, payload, connected)
            : PostInbound(bytes, [topic = std::move(topic), payload = std::move(payload)] {
                  if (TopicMatches(kDeviceTopics, topic)) {
                      messagePubHandlerV3(topic, payload);
                  } else {
                      // A subscription left over from an earlier configuration of this client id.
                      logs::Println("MqttServer",
                                    "message on a topic not subscribed, ignored:", topic);
                  }
              });
    if (!queued) {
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
