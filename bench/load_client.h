// The MQTT side of the simulated fleet: a few client connections to the broker carry the
// messages of all devices (device d uses connection d mod C; the broker does not care which
// connection a device's topic is published on), each subscribed to /pub/<sn> of its devices.
// Every message sent is logged with its send time; a reply on /pub/<sn> with the same mid
// closes it and gives its latency.
//
// Two ways of driving it:
//  - closed loop: each device sends its next message when the previous one is answered (or
//    its reply timed out), until the phase's quota per device is sent;
//  - open loop: messages leave at a fixed total rate, round robin over the devices, whatever
//    the answers.
//
// Thread safety: Paho delivers replies on its own thread, which may also send the next message
// of a closed loop; the phase functions run on the caller's thread. The message log and the
// loop state are guarded by one mutex, never held while publishing.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mqtt/async_client.h>

#include "reading_plan.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Status of a logged message.
inline constexpr int kNoReply = -1;   // not answered (yet)
inline constexpr int kTimedOut = -2;  // given up by the closed loop's reply time-out

struct SentMessage {
    int device = 0;
    std::int64_t k = -1;  // message index within the device; -1: a probe without readings
    std::int64_t mid = 0;
    int phase = 0;
    Clock::time_point sent{};
    Clock::time_point answered{};
    int status = kNoReply;
    bool late = false;  // answered after its time-out (status then holds the answer's)
};

// The value of an integer key in a compact JSON object, or false.
inline bool JsonInt(std::string_view text, std::string_view key, std::int64_t& out) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    const auto at = text.find(pattern);
    if (at == std::string_view::npos) return false;
    const char* first = text.data() + at + pattern.size();
    return std::from_chars(first, text.data() + text.size(), out).ec == std::errc{};
}

class FleetLoad {
  public:
    static constexpr int kMaxBuffered = 1 << 20;

    FleetLoad(const ReadingPlan& plan, std::string broker_uri, int connections)
        : plan_(plan),
          uri_(std::move(broker_uri)),
          connections_(std::max(1, connections)),
          next_k_(static_cast<std::size_t>(plan.devices()), 0),
          quota_(static_cast<std::size_t>(plan.devices()), 0) {
        // Distinct per run, so that repeat marks left by any earlier run cannot match.
        mid_base_ =
            (std::chrono::system_clock::now().time_since_epoch() / std::chrono::milliseconds(1)) *
            1000;
        for (int d = 0; d < plan.devices(); ++d) device_of_[ReadingPlan::Sn(d)] = d;
    }
    FleetLoad(const FleetLoad&) = delete;
    FleetLoad& operator=(const FleetLoad&) = delete;
    ~FleetLoad() { Disconnect(); }

    // Connects every client and subscribes its devices' reply topics. The error text, empty on
    // success.
    std::string Connect() {
        for (int c = 0; c < connections_; ++c) {
            // Paho refuses a publish while more than maxBufferedMessages (default 100) wait in
            // its queue, even when connected; the loops here bound what is outstanding.
            mqtt::create_options copts(MQTTVERSION_3_1_1, kMaxBuffered);
            auto cli = std::make_unique<mqtt::async_client>(
                uri_, fmt::format("bench_load_{}_{}", getpid(), c), copts,
                static_cast<mqtt::iclient_persistence*>(nullptr));
            cli->set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
            mqtt::connect_options opts;
            opts.set_mqtt_version(MQTTVERSION_3_1_1);
            opts.set_clean_session(true);
            opts.set_keep_alive_interval(60);
            try {
                if (!cli->connect(opts)->wait_for(std::chrono::seconds(10))) {
                    return "MQTT connect timed out";
                }
                // Subscriptions in batches: one request per 100 topics.
                std::vector<std::string> topics;
                for (int d = c; d < plan_.devices(); d += connections_) {
                    topics.push_back("/pub/" + ReadingPlan::Sn(d));
                    if (topics.size() == 100 || d + connections_ >= plan_.devices()) {
                        auto filters = mqtt::string_collection::create(topics);
                        mqtt::iasync_client::qos_collection qos(topics.size(), 0);
                        if (!cli->subscribe(filters, qos)->wait_for(std::chrono::seconds(10))) {
                            return "MQTT subscribe timed out";
                        }
                        topics.clear();
                    }
                }
            } catch (const std::exception& e) {
                return std::string("MQTT: ") + e.what();
            }
            clients_.push_back(std::move(cli));
        }
        return "";
    }

    void Disconnect() {
        for (auto& c : clients_) {
            try {
                if (c->is_connected()) c->disconnect()->wait_for(std::chrono::seconds(2));
            } catch (...) {
            }
        }
        clients_.clear();
    }

    // Sends probes (messages without readings) on device 0 until one is answered: the service
    // is then subscribed and handling. False when none is answered within limit.
    bool WaitUntilAnswering(std::chrono::seconds limit, int phase) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::size_t idx = Send(0, phase, true);
            std::unique_lock<std::mutex> g(m_);
            if (cv_.wait_for(g, std::chrono::milliseconds(500),
                             [&] { return log_[idx].status != kNoReply; })) {
                return true;
            }
        }
        return false;
    }

    // Closed loop: every device sends per_device messages, each after the previous one is
    // answered or has waited reply_timeout. Returns when all are answered or timed out, or at
    // time_limit.
    void RunClosed(int phase, std::int64_t total, std::chrono::milliseconds reply_timeout,
                   std::chrono::seconds time_limit) {
        const int n = plan_.devices();
        {
            std::lock_guard<std::mutex> g(m_);
            phase_ = phase;
            closed_ = true;
            for (int d = 0; d < n; ++d) {
                quota_[static_cast<std::size_t>(d)] = total / n + (d < total % n ? 1 : 0);
            }
        }
        for (int d = 0; d < n; ++d) SendNextClosed(d);
        const auto deadline = Clock::now() + time_limit;
        std::unique_lock<std::mutex> g(m_);
        while (Clock::now() < deadline) {
            if (AllSettled()) break;
            cv_.wait_for(g, std::chrono::milliseconds(200));
            // Give up on replies that are overdue; their device goes on with its next message.
            const auto overdue = Clock::now() - reply_timeout;
            std::vector<int> resume;
            for (std::size_t i = phase_begin_; i < log_.size(); ++i) {
                SentMessage& s = log_[i];
                if (s.phase == phase && s.status == kNoReply && s.sent < overdue) {
                    s.status = kTimedOut;
                    resume.push_back(s.device);
                }
            }
            if (!resume.empty()) {
                g.unlock();
                for (int d : resume) SendNextClosed(d);
                g.lock();
            }
        }
        closed_ = false;
    }

    // Open loop: total messages at rate per second over all devices, then waits for the
    // answers until drain has passed or time_limit is reached.
    void RunOpen(int phase, std::int64_t total, double rate, std::chrono::seconds drain,
                 std::chrono::seconds time_limit) {
        {
            std::lock_guard<std::mutex> g(m_);
            phase_ = phase;
            closed_ = false;
        }
        const auto start = Clock::now();
        const auto deadline = start + time_limit;
        const int n = plan_.devices();
        for (std::int64_t i = 0; i < total; ++i) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(double(i) / rate));
            if (due > deadline) break;
            std::this_thread::sleep_until(due);
            const auto late = Clock::now() - due;
            if (late > max_send_lag_) max_send_lag_ = late;
            Send(static_cast<int>(i % n), phase, false);
        }
        const auto drain_end = std::min(deadline, Clock::now() + drain);
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_until(g, drain_end, [&] { return AllSettled(); });
    }

    // Marks the start of a phase's log (messages logged before belong to earlier phases).
    void BeginPhase() {
        std::lock_guard<std::mutex> g(m_);
        phase_begin_ = log_.size();
    }

    // A copy of the message log.
    std::vector<SentMessage> Log() const {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }

    // How far the open loop's sends fell behind their schedule at worst.
    Clock::duration MaxSendLag() const { return max_send_lag_; }
    std::int64_t UnexpectedReplies() const { return unexpected_.load(); }
    std::int64_t SendErrors() const { return send_errors_.load(); }

  private:
    // REQUIRES m_ held.
    bool AllSettled() const {
        for (std::size_t i = phase_begin_; i < log_.size(); ++i) {
            if (log_[i].status == kNoReply) return false;
        }
        if (closed_) {
            for (auto q : quota_) {
                if (q > 0) return false;
            }
        }
        return true;
    }

    void SendNextClosed(int d) {
        int phase;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!closed_ || quota_[static_cast<std::size_t>(d)] <= 0) return;
            --quota_[static_cast<std::size_t>(d)];
            phase = phase_;
        }
        Send(d, phase, false);
    }

    // Logs and publishes the next message of device d (or a probe); returns its log index.
    std::size_t Send(int d, int phase, bool probe) {
        std::size_t idx;
        std::int64_t k = -1;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!probe) k = next_k_[static_cast<std::size_t>(d)]++;
            idx = log_.size();
            // Stamped now and again just before the publish: a message is never seen unsent.
            log_.push_back(SentMessage{d,
                                       k,
                                       mid_base_ + static_cast<std::int64_t>(idx),
                                       phase,
                                       Clock::now(),
                                       {},
                                       kNoReply,
                                       false});
        }
        const std::int64_t mid = mid_base_ + static_cast<std::int64_t>(idx);
        const std::string text = probe ? ReadingPlan::EmptyMessage(mid) : plan_.Message(d, k, mid);
        const std::string topic = "/sub/" + ReadingPlan::Sn(d);
        {
            std::lock_guard<std::mutex> g(m_);
            log_[idx].sent = Clock::now();
        }
        try {
            clients_[static_cast<std::size_t>(d % connections_)]->publish(topic, text.data(),
                                                                          text.size(), 0, false);
        } catch (const std::exception&) {
            ++send_errors_;
        }
        return idx;
    }

    void OnMessage(const mqtt::const_message_ptr& msg) {
        const auto now = Clock::now();
        const std::string& topic = msg->get_topic();
        const std::string_view payload(static_cast<const char*>(msg->get_payload().data()),
                                       msg->get_payload().size());
        std::int64_t mid = 0, status = 0, type = 0;
        auto it = topic.size() > 5 ? device_of_.find(topic.substr(5)) : device_of_.end();
        if (it == device_of_.end() || !JsonInt(payload, "mid", mid) ||
            !JsonInt(payload, "status", status) || !JsonInt(payload, "type", type) || type != 1) {
            ++unexpected_;
            return;
        }
        int resume = -1;
        {
            std::lock_guard<std::mutex> g(m_);
            const std::int64_t idx = mid - mid_base_;
            if (idx < 0 || idx >= static_cast<std::int64_t>(log_.size()) ||
                log_[static_cast<std::size_t>(idx)].device != it->second) {
                ++unexpected_;
                return;
            }
            SentMessage& s = log_[static_cast<std::size_t>(idx)];
            if (s.status == kTimedOut) {
                // Its device has gone on already; the answer still counts for the rows.
                s.status = static_cast<int>(status);
                s.late = true;
                s.answered = now;
            } else if (s.status == kNoReply) {
                s.status = static_cast<int>(status);
                s.answered = now;
                if (closed_ && s.phase == phase_ && s.k >= 0) resume = s.device;
            } else {
                ++unexpected_;  // a second answer to one message
                return;
            }
        }
        cv_.notify_all();
        if (resume >= 0) SendNextClosed(resume);
    }

    const ReadingPlan& plan_;
    const std::string uri_;
    const int connections_;
    std::vector<std::unique_ptr<mqtt::async_client>> clients_;
    std::unordered_map<std::string, int> device_of_;  // read-only after construction
    std::int64_t mid_base_ = 0;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<SentMessage> log_;
    std::size_t phase_begin_ = 0;
    std::vector<std::int64_t> next_k_;
    std::vector<std::int64_t> quota_;
    int phase_ = 0;
    bool closed_ = false;

    Clock::duration max_send_lag_{};
    std::atomic<std::int64_t> unexpected_{0};
    std::atomic<std::int64_t> send_errors_{0};
};

}  // namespace bench
