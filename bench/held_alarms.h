// Alarms held by a silent WeChat service, for measuring readings while notices wait.
//
// SilentWechat plays the WeChat service on a NATS server of the run's own: it takes every
// "Wx_MessageTemplate" request and answers none until Release(), after which it answers every
// pending and later request as delivered. HeldAlarms is the device side: N devices outside the
// readings fleet, each sending one over-temperature alarm of sensor 1 on one MQTT connection and
// counting the gateway's answers on /pub/<sn>. The gateway answers an alarm only after its
// notices are settled and the alarm stored, so an alarm whose WeChat request was seen and that is
// not answered is held in the gateway by that request.
//
// Both are safe to use from the caller's thread while their client threads deliver; their state
// is behind one mutex each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <nats/nats.h>
#include <msgpack.hpp>

#include "lib/JsonWriter.h"
#include "load_client.h"

namespace bench {

// Serial number of held-alarm device i; outside the fleet's BENCH<digits>.
inline std::string HeldSn(int i) {
    return fmt::format("BENCHH{:05}", i);
}
// The WeChat openid that the strategy of held device i notifies.
inline std::string HeldOpenid(int i) {
    return fmt::format("bench-held-{:05}", i);
}

class SilentWechat {
  public:
    SilentWechat() = default;
    SilentWechat(const SilentWechat&) = delete;
    SilentWechat& operator=(const SilentWechat&) = delete;
    ~SilentWechat() {
        if (sub_ != nullptr) {
            natsSubscription_Unsubscribe(sub_);
            natsSubscription_Destroy(sub_);
        }
        if (nc_ != nullptr) natsConnection_Destroy(nc_);
    }

    // Connects and subscribes; the error text, empty on success.
    std::string Start(const std::string& url) {
        if (natsStatus s = natsConnection_ConnectTo(&nc_, url.c_str()); s != NATS_OK) {
            return std::string("NATS connect: ") + natsStatus_GetText(s);
        }
        if (natsStatus s =
                natsConnection_Subscribe(&sub_, nc_, "Wx_MessageTemplate", &OnRequest, this);
            s != NATS_OK) {
            return std::string("NATS subscribe: ") + natsStatus_GetText(s);
        }
        // Past this flush the server routes the subject to us.
        if (natsStatus s = natsConnection_FlushTimeout(nc_, 5000); s != NATS_OK) {
            return std::string("NATS flush: ") + natsStatus_GetText(s);
        }
        return "";
    }

    // Requests received so far, and how many distinct openids they named.
    std::int64_t Requests() const {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    std::size_t Openids() const {
        std::lock_guard<std::mutex> g(m_);
        return openids_.size();
    }

    // Waits until requests for n distinct openids have come; false at timeout.
    bool WaitOpenids(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return openids_.size() >= n; });
    }

    // Answers every pending request as delivered, and from now on every request at once.
    void Release() {
        std::vector<std::string> pending;
        {
            std::lock_guard<std::mutex> g(m_);
            released_ = true;
            pending.swap(pending_);
        }
        for (const auto& reply : pending) Answer(reply);
        natsConnection_FlushTimeout(nc_, 5000);
    }

  private:
    static constexpr const char* kDelivered = R"({"errcode":0,"errmsg":"ok","msg":"发送成功"})";

    void Answer(const std::string& reply) {
        natsConnection_PublishString(nc_, reply.c_str(), kDelivered);
    }

    static std::string OpenidOf(const char* data, int len) {
        try {
            const msgpack::object_handle h = msgpack::unpack(data, static_cast<std::size_t>(len));
            const msgpack::object& o = h.get();
            if (o.type != msgpack::type::MAP) return "";
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const auto& kv = o.via.map.ptr[i];
                if (kv.key.type == msgpack::type::STR && kv.key.as<std::string>() == "Openid" &&
                    kv.val.type == msgpack::type::STR) {
                    return kv.val.as<std::string>();
                }
            }
        } catch (const std::exception&) {
        }
        return "";
    }

    static void OnRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* self = static_cast<SilentWechat*>(closure);
        const std::string openid = OpenidOf(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        const char* reply = natsMsg_GetReply(msg);
        const std::string reply_to = reply != nullptr ? reply : "";
        natsMsg_Destroy(msg);
        bool answer_now = false;
        {
            std::lock_guard<std::mutex> g(self->m_);
            ++self->requests_;
            self->openids_.insert(openid);
            if (self->released_) {
                answer_now = true;
            } else if (!reply_to.empty()) {
                self->pending_.push_back(reply_to);
            }
        }
        self->cv_.notify_all();
        if (answer_now && !reply_to.empty()) self->Answer(reply_to);
    }

    natsConnection* nc_ = nullptr;
    natsSubscription* sub_ = nullptr;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::int64_t requests_ = 0;
    std::set<std::string> openids_;
    std::vector<std::string> pending_;  // reply subjects not answered yet
    bool released_ = false;
};

class HeldAlarms {
  public:
    HeldAlarms(std::string broker_uri, int devices) : uri_(std::move(broker_uri)), n_(devices) {
        mid_base_ =
            (std::chrono::system_clock::now().time_since_epoch() / std::chrono::milliseconds(1)) *
                1000 +
            500;
        for (int i = 0; i < n_; ++i) device_of_[HeldSn(i)] = i;
    }
    HeldAlarms(const HeldAlarms&) = delete;
    HeldAlarms& operator=(const HeldAlarms&) = delete;
    ~HeldAlarms() {
        try {
            if (client_ && client_->is_connected()) {
                client_->disconnect()->wait_for(std::chrono::seconds(2));
            }
        } catch (...) {
        }
    }

    // Connects and subscribes the devices' answer topics; the error text, empty on success.
    std::string Connect() {
        try {
            client_ = std::make_unique<mqtt::async_client>(
                uri_, fmt::format("bench_held_{}", getpid()),
                static_cast<mqtt::iclient_persistence*>(nullptr));
            client_->set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
            mqtt::connect_options opts;
            opts.set_mqtt_version(MQTTVERSION_3_1_1);
            opts.set_clean_session(true);
            opts.set_keep_alive_interval(60);
            if (!client_->connect(opts)->wait_for(std::chrono::seconds(10))) {
                return "MQTT connect timed out";
            }
            std::vector<std::string> topics;
            for (int i = 0; i < n_; ++i) topics.push_back("/pub/" + HeldSn(i));
            auto filters = mqtt::string_collection::create(topics);
            mqtt::iasync_client::qos_collection qos(topics.size(), 0);
            if (!client_->subscribe(filters, qos)->wait_for(std::chrono::seconds(10))) {
                return "MQTT subscribe timed out";
            }
        } catch (const std::exception& e) {
            return std::string("MQTT: ") + e.what();
        }
        return "";
    }

    // Sends one alarm per device: sensor 1 at 9.5 degrees (above its limit of 8), begun ten
    // minutes ago. The error text, empty on success.
    std::string SendAll() {
        const std::int64_t now = std::time(nullptr);
        try {
            for (int i = 0; i < n_; ++i) {
                lib::JsonWriter w;
                w.BeginObject().Key("type").Int(2).Key("mid").Int(mid_base_ + i);
                w.Key("data").BeginArray().BeginObject();
                w.Key("tp").Int(1).Key("id").Int(1).Key("t").Double(9.5).Key("h").Double(56);
                w.Key("ut").Int(now).Key("fut").Int(now - 600).EndObject().EndArray().EndObject();
                const std::string text = w.Take();
                client_->publish("/sub/" + HeldSn(i), text.data(), text.size(), 0, false);
            }
        } catch (const std::exception& e) {
            return std::string("MQTT: ") + e.what();
        }
        return "";
    }

    // Alarms the gateway has answered.
    std::size_t Answered() const {
        std::lock_guard<std::mutex> g(m_);
        return answered_.size();
    }

    // Waits until every alarm is answered; false at timeout.
    bool WaitAllAnswered(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout,
                            [&] { return answered_.size() >= static_cast<std::size_t>(n_); });
    }

  private:
    void OnMessage(const mqtt::const_message_ptr& msg) {
        const std::string& topic = msg->get_topic();
        const std::string_view payload(static_cast<const char*>(msg->get_payload().data()),
                                       msg->get_payload().size());
        std::int64_t mid = 0, type = 0;
        auto it = topic.size() > 5 ? device_of_.find(topic.substr(5)) : device_of_.end();
        if (it == device_of_.end() || !JsonInt(payload, "mid", mid) ||
            !JsonInt(payload, "type", type) || type != 2 || mid != mid_base_ + it->second) {
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            answered_.insert(it->second);
        }
        cv_.notify_all();
    }

    const std::string uri_;
    const int n_;
    std::int64_t mid_base_ = 0;
    std::unordered_map<std::string, int> device_of_;  // read-only after construction
    std::unique_ptr<mqtt::async_client> client_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::set<int> answered_;
};

}  // namespace bench
