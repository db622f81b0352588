// The fixture of the end-to-end tests that act as data loggers: the service binary on a scratch
// schema and Redis database of its own, the local stack's broker (or another), devices registered
// as the platform's other services register them, and readers for rows, cache entries and replies.
// One service per test program, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../tools/sim_lib.h"
#include "service_process.h"
#include "stack_env.h"

namespace e2e {

using namespace std::chrono_literals;

class Gateway : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { StartService(); }

    // Starts the service on a scratch schema and Redis database of the stack in use
    // (stack_env::Get), on the broker at mqtt_port (0: the stack's); edit_conf may change its
    // configuration text first (stack_env::ReplaceSetting).
    static void StartService(const std::function<std::string(std::string)>& edit_conf = {},
                             int mqtt_port = 0) {
        schema_ = stack_env::CreateScratchSchema();
        redis_db_ = stack_env::ScratchRedisDb();
        const auto& s = stack_env::Get();
        broker_ = fmt::format("127.0.0.1:{}", mqtt_port ? mqtt_port : s.mqtt_port);
        conf_ = stack_env::ReplaceSetting(
            stack_env::ServiceConf(schema_, redis_db_, stack_env::FreePort()), "MqttServer_Url",
            broker_);
        if (edit_conf) conf_ = edit_conf(conf_);
        service_ = std::make_unique<e2e::ServiceProcess>(conf_);
        ASSERT_TRUE(service_->WaitStdout("MQTT ok!", 60s)) << service_->Stdout();
        // This process registers devices as the platform's other services do.
        ASSERT_FALSE(orm::RegisterDataBase("default", s.mysql_user, s.mysql_password,
                                           fmt::format("{}:{}", s.mysql_host, s.mysql_port),
                                           schema_, 2, 4));
        WaitSubscribed(*service_);
    }
    // "MQTT ok!" follows the subscription request; waits until the broker delivers to it.
    static void WaitSubscribed(const e2e::ServiceProcess& service) {
        sim::DeviceClient probe(broker_, Sn("PROBE"));
        ASSERT_EQ(probe.Connect(), "");
        ASSERT_TRUE(e2e::Eventually(
            [&] {
                probe.Send("{}");
                return service.Log("Mqtt").find("<-/sub/" + probe.sn()) != std::string::npos;
            },
            20s, 300ms));
    }
    static void TearDownTestSuite() {
        service_.reset();
        stack_env::DropSchema(schema_);
    }

    // A serial number of this test process's own (topics are shared by every process).
    static std::string Sn(const std::string& name) { return fmt::format("E{}{}", getpid(), name); }

    // A registered device (sensors 1..sensors, parameters, readings table) and its client.
    std::unique_ptr<sim::DeviceClient> Device(const std::string& name, int sensors = 2,
                                              bool readings_table = true) {
        const std::string sn = Sn(name);
        EXPECT_EQ(sim::RegisterDevice(sn, sensors, readings_table), "");
        auto d = Client(sn);
        // The broker's connect event rewrites the device's flags (monitoring off, main link up)
        // and its cache entry, and leaves a log entry: once it is handled to its end it no longer
        // races the test's own messages, nor a cache entry the test drops.
        const std::string end = "MessageConnected Mqtt JSON AND ============= ";
        const std::string topic = "/clients/" + d->client_id() + "/connected";
        EXPECT_TRUE(e2e::Eventually(
            [&] {
                std::istringstream log(service_->Log("logx"));
                for (std::string line; std::getline(log, line);) {
                    if (line.find(end) != std::string::npos && line.find(topic) != std::string::npos)
                        return true;
                }
                return false;
            },
            10s))
            << "no connect event handled to its end for " << sn;
        return d;
    }
    std::unique_ptr<sim::DeviceClient> Client(const std::string& sn) {
        auto d = std::make_unique<sim::DeviceClient>(broker_, sn);
        EXPECT_EQ(d->Connect(), "");
        return d;
    }

    // Changes the device row as the platform's other services do, and drops its cache entry (the
    // broker's connect event has cached the device already).
    static void UpdateDevice(const std::string& sn, const std::string& assignments) {
        Sql(fmt::format("UPDATE device SET {} WHERE t_sn = '{}'", assignments, sn));
        Redis({"DEL", "redis_Device:" + sn});
    }
    static std::vector<stack_env::SqlRow> Sql(const std::string& q) {
        return stack_env::Sql(schema_, q);
    }
    static std::string Scalar(const std::string& q) {
        auto rows = Sql(q);
        if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
        return *rows[0][0];
    }
    static std::optional<std::string> Redis(const std::vector<std::string>& argv) {
        return stack_env::Redis(redis_db_, argv);
    }
    static std::int64_t Ttl(const std::string& key) {
        return std::stoll(Redis({"TTL", key}).value_or("-3"));
    }

    // The exact text of the message carrying mid, once it arrives.
    static std::string ReplyText(sim::DeviceClient& d, std::int64_t mid,
                                 std::chrono::milliseconds timeout = 10s) {
        if (!d.WaitMid(mid, timeout)) return "";
        for (const auto& r : d.All()) {
            auto j = nlohmann::json::parse(r.text, nullptr, false);
            if (!j.is_discarded() && j.contains("mid") && j["mid"] == mid) return r.text;
        }
        return "";
    }
    static std::string Return(std::int64_t type, std::int64_t mid, std::int64_t status) {
        return fmt::format(R"({{"type":{},"mid":{},"status":{}}})", type, mid, status);
    }
    static std::size_t CountMid(sim::DeviceClient& d, std::int64_t mid) {
        return d.Count(
            [mid](const nlohmann::json& j) { return j.contains("mid") && j["mid"] == mid; });
    }

    static inline std::string schema_;
    static inline int redis_db_ = 0;
    static inline std::string broker_;
    static inline std::string conf_;  // the service's configuration text
    static inline std::unique_ptr<e2e::ServiceProcess> service_;
};

}  // namespace e2e
