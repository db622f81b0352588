// Simulated data loggers, shared by the device simulator, the benchmarks and the end-to-end
// tests: a device's MQTT client (publishes on /sub/<sn>, receives what the gateway sends on
// /pub/<sn>), the device messages it sends, and the registration of devices, sensors, parameter
// rows and readings tables that the platform's other services would normally make.
//
// A DeviceClient is safe to use from several threads at once (Paho serialises the writes; the
// inbox has its own lock). The registration functions use the mapper's pool "default", which the
// caller registers first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "lib/JsonWriter.h"
#include "lib/Time.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "orm/orm.h"

namespace sim {

// One reading of a sensor.
struct Reading {
    std::int64_t id = 1;
    double t = 0;
    double h = 0;
    std::string site;
    std::int64_t ut = 0;  // Unix seconds
};

// A device message of readings (type 0 real-time, 1 recorded):
// {"type":T,"mid":M,"dut":D,"data":[{"id":..,"t":..,"h":..,"s":"..","ut":..},...]}.
// dut 0 leaves the key out (the device gives no time).
inline std::string ReadingsMessage(std::int64_t type, std::int64_t mid,
                                   const std::vector<Reading>& readings, std::int64_t dut) {
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(type).Key("mid").Int(mid);
    if (dut != 0) w.Key("dut").Int(dut);
    w.Key("data").BeginArray();
    for (const auto& r : readings) {
        w.BeginObject().Key("id").Int(r.id).Key("t").Double(r.t).Key("h").Double(r.h);
        w.Key("s").String(r.site).Key("ut").Int(r.ut).EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
}

// Message ids that no two messages of one process share: milliseconds since start of the
// process's first call, times 1000, plus a counter (so ids also grow with time).
inline std::int64_t FreshMid() {
    static const std::int64_t base = lib::Now().UnixNano() / 1000000 % 1000000000;
    static std::atomic<std::int64_t> counter{0};
    return (base * 1000) + counter.fetch_add(1);
}

inline std::int64_t NowUnix() {
    return lib::Now().Unix();
}

// A message received on /pub/<sn>.
struct Received {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

// The MQTT side of one simulated device. It reconnects by itself when the broker goes away and
// subscribes again each time.
class DeviceClient : public mqtt::callback {
  public:
    // broker: host:port (or a URI). client_id defaults to "<sn>_sim_<random>".
    DeviceClient(const std::string& broker, std::string sn, std::string client_id = "")
        : sn_(std::move(sn)),
          client_(broker.find("://") == std::string::npos ? "tcp://" + broker : broker,
                  client_id.empty() ? sn_ + "_sim_" + std::to_string(FreshMid()) : client_id,
                  static_cast<mqtt::iclient_persistence*>(nullptr)) {
        client_.set_callback(*this);
    }
    ~DeviceClient() override {
        try {
            if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (...) {
        }
    }
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    const std::string& sn() const { return sn_; }
    std::string client_id() const { return client_.get_client_id(); }

    // Called for every received message on the client's own thread (keep it short).
    void OnMessage(std::function<void(const Received&)> fn) {
        std::lock_guard<std::mutex> g(m_);
        on_message_ = std::move(fn);
    }

    // Connects and subscribes /pub/<sn>; the error text, empty on success.
    std::string Connect(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        try {
            mqtt::connect_options opts;
            opts.set_mqtt_version(MQTTVERSION_3_1_1);
            opts.set_clean_session(true);
            opts.set_keep_alive_interval(30);
            opts.set_automatic_reconnect(1, 2);
            if (!client_.connect(opts)->wait_for(timeout)) return "connect timed out";
            if (!client_.subscribe("/pub/" + sn_, 0)->wait_for(timeout))
                return "subscribe timed out";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    bool IsConnected() const { return client_.is_connected(); }

    // Publishes text on /sub/<sn>; the error text, empty on success.
    std::string Send(const std::string& text) { return SendOn("/sub/" + sn_, text); }

    std::string SendOn(const std::string& topic, const std::string& text) {
        try {
            client_.publish(topic, text.data(), text.size(), 0, false);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // The next message not yet taken, waiting up to timeout.
    std::optional<std::string> Next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, timeout, [&] { return cursor_ < inbox_.size(); })) return std::nullopt;
        return inbox_[cursor_++].text;
    }

    // Waits until a received message (taken or not) satisfies pred; returns it parsed.
    std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        std::optional<nlohmann::json> found;
        cv_.wait_for(g, timeout, [&] {
            for (const auto& r : inbox_) {
                auto j = nlohmann::json::parse(r.text, nullptr, false);
                if (!j.is_discarded() && pred(j)) {
                    found = std::move(j);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits for a message carrying this mid (a reply, or a command repeated).
    std::optional<nlohmann::json> WaitMid(std::int64_t mid, std::chrono::milliseconds timeout) {
        return WaitFor(
            [mid](const nlohmann::json& j) {
                return j.is_object() && j.contains("mid") && j["mid"] == mid;
            },
            timeout);
    }

    // Every message received so far, in order.
    std::vector<Received> All() const {
        std::lock_guard<std::mutex> g(m_);
        return {inbox_.begin(), inbox_.end()};
    }

    // How many received messages satisfy pred.
    std::size_t Count(const std::function<bool(const nlohmann::json&)>& pred) const {
        std::size_t n = 0;
        for (const auto& r : All()) {
            auto j = nlohmann::json::parse(r.text, nullptr, false);
            if (!j.is_discarded() && pred(j)) ++n;
        }
        return n;
    }

    void connected(const std::string&) override {
        // After an automatic reconnect the clean session has lost the subscription.
        if (connected_once_.exchange(true)) {
            try {
                client_.subscribe("/pub/" + sn_, 0);
            } catch (...) {
            }
        }
    }

    void message_arrived(mqtt::const_message_ptr msg) override {
        Received r{msg->to_string(), std::chrono::steady_clock::now()};
        std::function<void(const Received&)> fn;
        {
            std::lock_guard<std::mutex> g(m_);
            inbox_.push_back(r);
            fn = on_message_;
        }
        cv_.notify_all();
        if (fn) fn(r);
    }

  private:
    std::string sn_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Received> inbox_;
    std::size_t cursor_ = 0;
    std::function<void(const Received&)> on_message_;
    std::atomic<bool> connected_once_{false};
    mqtt::async_client client_;  // last: destroyed first, before what its callbacks use
};

// ---- registration, as the platform's other services do it ----

// Creates the device tables that are missing (device, device_sensor, device_sensor_parameter),
// as the gateway's own start-up would. The error text, empty on success.
inline std::string SyncDeviceTables() {
    orm::RegisterModel<Device::Device>();
    orm::RegisterModel<Device::DeviceSensor>();
    orm::RegisterModel<Device::DeviceSensorParameter>();
    return orm::RunSyncdb(false).str();
}

// The readings table of a device, in the layout the platform creates.
inline std::string CreateReadingsTable(const std::string& sn) {
    return orm::Exec("CREATE TABLE IF NOT EXISTS " + orm::QuoteIdent("z_device_data_" + sn) +
                     " (ID int AUTO_INCREMENT PRIMARY KEY, t_id int NOT NULL, t_t double, t_rh "
                     "double, t_site varchar(200), t_time datetime NOT NULL, t_sp int, "
                     "UNIQUE KEY (t_id, t_time))")
        .err.str();
}

// Registers a device in service with sensors 1..sensors, a parameter row in force for each
// sensor, and (unless told not to) its readings table. Rows that exist already are kept. The
// error text, empty on success.
inline std::string RegisterDevice(const std::string& sn, int sensors, bool readings_table = true) {
    const lib::Time now = lib::Now();
    Device::Device d;
    d.T_sn = sn;
    d.T_devName = "sim " + sn;
    d.T_protocol = 1;
    d.T_VerifyTime = d.T_CalibrationTime = d.T_PatrolTime = now;
    d.T_ist = d.T_ish = 1;
    d.T_online = 1;
    d.T_State = 1;
    bool created = false;
    if (auto e = orm::ReadOrCreate(d, {"T_sn"}, created)) return "device: " + e.str();
    for (int id = 1; id <= sensors; ++id) {
        Device::DeviceSensor s;
        s.T_sn = sn;
        s.T_id = id;
        s.T_name = "sensor " + std::to_string(id);
        s.T_datashow = s.T_sort = 1;
        s.T_online = 1;
        s.T_State = 1;
        if (auto e = orm::ReadOrCreate(s, {"T_sn", "T_id"}, created)) return "sensor: " + e.str();
        Device::DeviceSensorParameter p;
        p.T_sn = sn;
        p.T_id = id;
        p.T_name = s.T_name;
        p.T_Tlower = -20;
        p.T_Tupper = 8;
        p.T_RHlower = 0;
        p.T_RHupper = 100;
        p.T_en = 1;
        p.T_State = 1;
        if (auto e = orm::ReadOrCreate(p, {"T_sn", "T_id", "T_State"}, created)) {
            return "sensor parameter: " + e.str();
        }
    }
    if (readings_table) return CreateReadingsTable(sn);
    return "";
}

}  // namespace sim
