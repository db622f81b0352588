// The metric families, their label combinations resolved once, and the exposer.
#include "metrics/metrics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "conf/config.h"
#include "logs/LogPrintln.h"

namespace metrics {

namespace {

using prometheus::Counter;
using prometheus::Gauge;

// The message types the devices send (answers to commands included); others count as "other".
constexpr std::array<std::int64_t, 16> kTypes = {0,  1,  2,  3,  4,  5,  6,  11,
                                                 12, 13, 14, 15, 88, 97, 98, 100};
// Reply statuses that get their own label. Answered counts any other status in the extra "other"
// slot at index kStatuses.size().
constexpr std::array<std::int64_t, 3> kStatuses = {1, 2, 3};
// The order must match the enum Drop in metrics.h, because Dropped uses the enum value as the
// index into this list's counters.
constexpr std::array<const char*, 6> kDrops = {"queue_full",     "undecodable",    "bad_topic",
                                               "unknown_device", "repeat_in_hand", "unstored"};
// The order must match the enum StoreFault, because StoreError indexes by the enum value.
constexpr std::array<const char*, 3> kStoreFaults = {"mysql_transient", "mysql_permanent", "redis"};
// The order must match the enum Link, because LinkUp indexes by the enum value.
constexpr std::array<const char*, 4> kLinks = {"mqtt", "nats", "mysql", "redis"};
// Maps the notification subject given to NoticeSent to the label that its counters carry.
struct Channel {
    std::string_view subject;
    const char* label;
};
// NoticeSent looks up a subject here by exact match. A subject that is not listed falls to the
// "other" row at index kChannels.size().
constexpr std::array<Channel, 3> kChannels = {
    {{"Wx_MessageTemplate", "wechat"}, {"Submail_Message", "sms"}, {"Hw_VoiceNotice", "voice"}}};
// The order must match the enum NoticeOutcome, because it is the inner index of State::notices.
constexpr std::array<const char*, 3> kOutcomes = {"delivered", "refused", "failed"};
// The operation names that NatsRequest counts by exact match. Any other word counts under "other",
// at index kSubjects.size().
constexpr std::array<std::string_view, 9> kSubjects = {
    "Read_DeviceParameter", "Read_DeviceSensorParameter", "Get_Device_Realtime",
    "Pu_DeviceParameter",   "Pu_DeviceParameter_Sensor",  "Set_DeviceTask",
    "Set_RestartShutdown",  "Up_ProductUpgrade",          "AddWarning"};

// Upper bounds (seconds) of the reply latency buckets: readings answer in milliseconds, alarms
// wait on the notification services for up to minutes.
constexpr std::array<double, 16> kLatencyBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

// A histogram of atomics: prometheus-cpp's own takes a mutex on every observation. A scrape may
// see an observation's bucket without its sum, never a count that disagrees with the buckets
// (the count is the buckets' total).
class LatencyHistogram {
  public:
    // lower_bound picks the first bound at or above the value, so a value equal to a bound lands
    // in that bound's bucket. For example, 0.003 s goes to index 2 (bound 0.005), and 400 s goes
    // to index 16, the overflow slot. The sum is kept as integer nanoseconds so that a plain
    // atomic fetch_add works.
    void Observe(Clock::duration d) {
        const double s = std::chrono::duration<double>(d).count();
        const auto i = static_cast<std::size_t>(
            std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), s) -
            kLatencyBounds.begin());
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        sum_ns_.fetch_add(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
                          std::memory_order_relaxed);
    }
    // Each slot holds only its own bucket's count. Prometheus buckets are cumulative, so a running
    // total is built: slot counts {2, 0, 3} give 2, 2, 5. The last bucket's bound is +Inf.
    prometheus::ClientMetric Collect() const {
        prometheus::ClientMetric m;
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            cumulative += counts_[i].load(std::memory_order_relaxed);
            m.histogram.bucket.push_back(
                {cumulative, i < kLatencyBounds.size() ? kLatencyBounds[i]
                                                       : std::numeric_limits<double>::infinity()});
        }
        // The sample count is the final running total, so it always equals the +Inf bucket, even
        // while observations land during the loop.
        m.histogram.sample_count = cumulative;
        // Converts the nanosecond total back to seconds for the exposition.
        m.histogram.sample_sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
        return m;
    }

  private:
    // One slot per bound, plus one for values above the last bound (300 s).
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> counts_{};
    std::atomic<std::uint64_t> sum_ns_{0};
};

// The queue depth callback, set by WatchInboundQueue. While it is null, the depth gauge is sent
// with its default value.
std::atomic<std::size_t (*)()> inbound_pending{nullptr};

// The figures read at scrape time: the reply latency and the inbound queue's depth.
class ScrapeTime : public prometheus::Collectable {
  public:
    // Called on each scrape. It builds both families fresh, so the figures are read at that moment
    // rather than kept up to date per message.
    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> out(2);
        out[0].name = "gateway_reply_latency_seconds";
        out[0].help = "Time from the receipt of a device message to its reply";
        out[0].type = prometheus::MetricType::Histogram;
        out[0].metric.push_back(latency.Collect());
        out[1].name = "gateway_inbound_queue_messages";
        out[1].help = "Device messages and broker events waiting for or in handling";
        out[1].type = prometheus::MetricType::Gauge;
        prometheus::ClientMetric depth;
        // The acquire load pairs with the release store in WatchInboundQueue, so the callback is
        // fully visible before it is called.
        if (auto* pending = inbound_pending.load(std::memory_order_acquire))
            depth.gauge.value = static_cast<double>(pending());
        out[1].metric.push_back(depth);
        return out;
    }

    // Public so that Answered can observe into it through State::scrape_time.
    LatencyHistogram latency;
};

// Everything one Start builds. Build fills every pointer before the object is published through
// `state`. The pointers point into families owned by `registry`, which lives as long as the State
// does.
struct State {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    std::shared_ptr<ScrapeTime> scrape_time = std::make_shared<ScrapeTime>();
    // One counter per entry of kTypes, plus a last slot for types not in the list. TypeIndex
    // yields that last index.
    std::array<Counter*, kTypes.size() + 1> received{};  // last: other
    // The last slot is for statuses outside kStatuses.
    std::array<Counter*, kStatuses.size() + 1> answered{};
    std::array<Counter*, kDrops.size()> dropped{};
    std::array<Counter*, kStoreFaults.size()> store_errors{};
    std::array<Gauge*, kLinks.size()> links{};
    // The outer index is the channel, with one extra row for unknown subjects. The inner index is
    // the outcome.
    std::array<std::array<Counter*, kOutcomes.size()>, kChannels.size() + 1> notices{};
    // The last slot is for operation names outside kSubjects.
    std::array<Counter*, kSubjects.size() + 1> nats_requests{};
    Counter* commands_published = nullptr;
    Counter* commands_repeated = nullptr;
    Counter* commands_answered = nullptr;
    Counter* commands_given_up = nullptr;
    Gauge* devices_online = nullptr;
    std::mutex presence_mu;
    // Serial numbers of devices that are online now. The set makes a repeated connect count once.
    std::unordered_set<std::string> online;  // guarded by presence_mu
    std::unique_ptr<prometheus::Exposer> exposer;
};

// state_holder owns the State. `state` is the copy of the pointer that counting calls read without
// a lock.
std::unique_ptr<State> state_holder;
std::atomic<State*> state{nullptr};
// The receipt time of the message this thread is handling. Receipt sets and restores it; a zero
// value means no latency is observed.
thread_local Clock::time_point receipt{};

// The acquire load pairs with the release store in Start, so a thread that sees the pointer also
// sees every counter pointer Build set.
State* Get() {
    return state.load(std::memory_order_acquire);
}

prometheus::Family<Counter>& CounterFamily(State& s, const std::string& name,
                                           const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(*s.registry);
}

prometheus::Family<Gauge>& GaugeFamily(State& s, const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(*s.registry);
}

// Adds every label combination up front. Counting calls then only index an array and increment,
// and they never create a series at run time.
void Build(State& s) {
    auto& received = CounterFamily(s, "gateway_device_messages_received_total",
                                   "Device messages taken up for handling, by message type");
    for (std::size_t i = 0; i < kTypes.size(); ++i)
        s.received[i] = &received.Add({{"type", std::to_string(kTypes[i])}});
    // The "other" series takes the spare last slot.
    s.received.back() = &received.Add({{"type", "other"}});

    auto& answered = CounterFamily(s, "gateway_device_messages_answered_total",
                                   "Replies to device messages, by reply status");
    for (std::size_t i = 0; i < kStatuses.size(); ++i)
        s.answered[i] = &answered.Add({{"status", std::to_string(kStatuses[i])}});
    s.answered.back() = &answered.Add({{"status", "other"}});

    auto& dropped = CounterFamily(s, "gateway_device_messages_dropped_total",
                                  "Device messages left unanswered, by reason");
    for (std::size_t i = 0; i < kDrops.size(); ++i)
        s.dropped[i] = &dropped.Add({{"reason", kDrops[i]}});

    auto& store = CounterFamily(s, "gateway_store_errors_total",
                                "Failed MySQL statements and Redis commands, by kind");
    for (std::size_t i = 0; i < kStoreFaults.size(); ++i)
        s.store_errors[i] = &store.Add({{"kind", kStoreFaults[i]}});

    auto& links = GaugeFamily(s, "gateway_connection_up",
                              "Whether the link worked when last used (1) or failed (0)");
    for (std::size_t i = 0; i < kLinks.size(); ++i) s.links[i] = &links.Add({{"link", kLinks[i]}});

    auto& notices =
        CounterFamily(s, "gateway_notices_total", "Alarm notices settled, by channel and outcome");
    // `<=` also covers the extra "other" row at index kChannels.size().
    for (std::size_t c = 0; c <= kChannels.size(); ++c) {
        for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
            s.notices[c][o] =
                &notices.Add({{"channel", c < kChannels.size() ? kChannels[c].label : "other"},
                              {"outcome", kOutcomes[o]}});
        }
    }

    auto& nats = CounterFamily(s, "gateway_nats_requests_total",
                               "Requests on the served NATS subjects, by operation");
    for (std::size_t i = 0; i < kSubjects.size(); ++i)
        s.nats_requests[i] = &nats.Add({{"subject", std::string(kSubjects[i])}});
    s.nats_requests.back() = &nats.Add({{"subject", "other"}});

    // The command counters and the online gauge have no labels: each family holds a single series.
    s.commands_published = &CounterFamily(s, "gateway_commands_published_total",
                                          "Device commands entered for repetition and published")
                                .Add({});
    s.commands_repeated = &CounterFamily(s, "gateway_commands_repeated_total",
                                         "Device commands published again, unanswered")
                               .Add({});
    s.commands_answered = &CounterFamily(s, "gateway_commands_answered_total",
                                         "Device commands cleared by a message with their mid")
                               .Add({});
    s.commands_given_up = &CounterFamily(s, "gateway_commands_given_up_total",
                                         "Device commands dropped with their attempts spent")
                               .Add({});
    s.devices_online =
        &GaugeFamily(s, "gateway_devices_online",
                     "Devices whose connect event was handled here and no disconnect since")
             .Add({});
}

}  // namespace

// host:port with an IP literal host (IPv6 in brackets) and a port of 1 to 65535. The exposer's
// server would also take option forms (several ports, "s" or "r" suffixes, a bare port on every
// interface): none of them is meant by this setting.
bool CheckAddress(const std::string& address, std::string& why) {
    // rfind splits at the last colon, so the colons of an IPv6 literal stay in the host:
    // "[::1]:9100" gives host "[::1]" and port "9100". A colon at position 0 means the host is
    // empty.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        why = "not host:port";
        return false;
    }
    const std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    unsigned port = 0;
    // from_chars rejects a sign or leading blanks. The check of `end` rejects trailing characters,
    // as in "9100x".
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535) {
        why = "port is not a number from 1 to 65535";
        return false;
    }
    // Compared with the configured HTTP port, whatever the host is.
    if (static_cast<std::int64_t>(port) == conf::HTTPPort) {
        why = "the HTTP page's port serves the page alone";
        return false;
    }
    unsigned char buf[16];
    // The size test sends "[]" to the IPv4 parse, where it fails.
    const bool ok = host.size() > 2 && host.front() == '[' && host.back() == ']'
                        ? inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1
                        : inet_pton(AF_INET, host.c_str(), buf) == 1;
    if (!ok) {
        why = "host is not an IPv4 address or a bracketed IPv6 address";
        return false;
    }
    return true;
}

// For a type that is not listed, find returns end, so the index is kTypes.size(), the "other"
// slot. For example, type 7 gives 16.
std::size_t TypeIndex(std::int64_t type) {
    const auto it = std::find(kTypes.begin(), kTypes.end(), type);
    return static_cast<std::size_t>(it - kTypes.begin());  // kTypes.size(): other
}

bool Start(const std::string& address, std::string& error) {
    // An empty address, or a second call after success, returns true and changes nothing.
    if (address.empty() || Get() != nullptr) return true;
    std::string why;
    if (!CheckAddress(address, why)) {
        error = "Metrics_Address " + address + ": " + why;
        logs::PrintlnError("metrics", error);
        return false;
    }
    // The State is built in full before the endpoint opens. If listening fails, it is discarded
    // and `state` stays null, so every counting call keeps doing nothing.
    auto s = std::make_unique<State>();
    Build(*s);
    try {
        // The second argument is the exposer's number of server threads. A bind failure surfaces
        // as an exception.
        s->exposer = std::make_unique<prometheus::Exposer>(address, 2);
    } catch (const std::exception& e) {
        error = "Metrics_Address " + address + ": cannot listen: " + e.what();
        logs::PrintlnError("metrics", error);
        return false;
    }
    s->exposer->RegisterCollectable(s->registry);
    s->exposer->RegisterCollectable(s->scrape_time);
    // Publishes the pointer with release ordering before handing ownership to state_holder. The
    // move does not change the object's address.
    state.store(s.get(), std::memory_order_release);
    state_holder = std::move(s);
    logs::Println("metrics", "serving /metrics on", address);
    return true;
}

bool Enabled() {
    return Get() != nullptr;
}

// Returns zero when metrics are off, so a Receipt made from it later makes Answered skip the
// latency.
Clock::time_point Now() {
    return Get() ? Clock::now() : Clock::time_point{};
}

// Saves the thread's earlier receipt, so nested Receipts on one thread restore the outer time when
// they end.
Receipt::Receipt(Clock::time_point received) : previous_(receipt) {
    receipt = received;
}

Receipt::~Receipt() {
    receipt = previous_;
}

Clock::time_point Receipt::Current() {
    return receipt;
}

void Received(std::int64_t type) {
    if (State* s = Get()) s->received[TypeIndex(type)]->Increment();
}

// A status outside kStatuses indexes the "other" slot. The latency is observed only while a
// non-zero receipt is set on this thread.
void Answered(std::int64_t status) {
    State* s = Get();
    if (!s) return;
    const auto it = std::find(kStatuses.begin(), kStatuses.end(), status);
    s->answered[static_cast<std::size_t>(it - kStatuses.begin())]->Increment();
    if (receipt != Clock::time_point{}) s->scrape_time->latency.Observe(Clock::now() - receipt);
}

// The enum value is the index. This depends on kDrops keeping the enum's order.
void Dropped(Drop why) {
    if (State* s = Get()) s->dropped[static_cast<std::size_t>(why)]->Increment();
}

void WatchInboundQueue(std::size_t (*pending)()) {
    inbound_pending.store(pending, std::memory_order_release);
}

void StoreError(StoreFault kind) {
    if (State* s = Get()) s->store_errors[static_cast<std::size_t>(kind)]->Increment();
}

// Reads before writing, so a repeated report of the same state does not store again.
void LinkUp(Link link, bool up) {
    State* s = Get();
    if (!s) return;
    Gauge& g = *s->links[static_cast<std::size_t>(link)];
    const double v = up ? 1 : 0;
    if (g.Value() != v) g.Set(v);
}

// Linear search over the three subjects. When no subject matches, c ends at kChannels.size(), the
// "other" row.
void NoticeSent(std::string_view subject, NoticeOutcome outcome) {
    State* s = Get();
    if (!s) return;
    std::size_t c = 0;
    while (c < kChannels.size() && kChannels[c].subject != subject) ++c;
    s->notices[c][static_cast<std::size_t>(outcome)]->Increment();
}

// An unknown word gives the index kSubjects.size(), the "other" counter.
void NatsRequest(std::string_view word) {
    State* s = Get();
    if (!s) return;
    const auto it = std::find(kSubjects.begin(), kSubjects.end(), word);
    s->nats_requests[static_cast<std::size_t>(it - kSubjects.begin())]->Increment();
}

void CommandPublished() {
    if (State* s = Get()) s->commands_published->Increment();
}

void CommandRepeated() {
    if (State* s = Get()) s->commands_repeated->Increment();
}

void CommandAnswered() {
    if (State* s = Get()) s->commands_answered->Increment();
}

void CommandGivenUp() {
    if (State* s = Get()) s->commands_given_up->Increment();
}

// The lock keeps the set and the gauge in step. A disconnect for a serial that is not in the set
// leaves the count unchanged.
void DevicePresence(const std::string& sn, bool online) {
    State* s = Get();
    if (!s) return;
    std::lock_guard<std::mutex> g(s->presence_mu);
    if (online)
        s->online.insert(sn);
    else
        s->online.erase(sn);
    // The gauge is set from the set's size, so duplicate connect events count a device once.
    s->devices_online->Set(static_cast<double>(s->online.size()));
}

}  // namespace metrics
