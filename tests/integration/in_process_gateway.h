// The fixture of integration tests that run the gateway's MQTT session inside the test process
// against the local stack and broker: a scratch schema and Redis database, the store modules
// initialised, the session started, and readers for rows and the general log. Tests call the
// gateway's functions directly and watch the broker as devices do. One session per test program.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../../tools/sim_lib.h"
#include "MqttServer/MqttServer.h"
#include "conf/config.h"
#include "eventually.h"
#include "logs/LogPrintln.h"
#include "models/Account/init.h"
#include "models/Device/init.h"
#include "models/Warning/init.h"
#include "stack_env.h"

namespace in_process {

using namespace std::chrono_literals;

inline bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    return test_support::Eventually(check, timeout, 50ms);
}

class Gateway : public ::testing::Test {
  protected:
    // name tells this program's client id, schema and log folder from other programs'.
    static void Start(const std::string& name) {
        schema_ = stack_env::CreateScratchSchema();
        redis_db_ = stack_env::ScratchRedisDb();
        stack_env::ApplyToConf(schema_, redis_db_);
        conf::MqttServer_ClientID = fmt::format("MqttServer_{}{}_", name, getpid());
        conf::MqttServer_id = "it1";
        log_dir_ = fmt::format("/tmp/gw_{}_{}", name, getpid());
        logs::Init(log_dir_);
        ASSERT_TRUE(Device::Init());
        ASSERT_TRUE(Warning::Init());
        ASSERT_TRUE(Account::Init());
        ASSERT_FALSE(orm::RegisterDataBase("default", conf::MysqlServer_Username,
                                           conf::MysqlServer_Password, conf::MysqlServer_UrlPort,
                                           conf::MysqlServer_Database, 2, 8));
        ASSERT_FALSE(orm::RunSyncdb(false));
        ASSERT_TRUE(MqttServer::Init());
        MqttServer::Run_MqttServer();
    }
    static void Stop() {
        MqttServer::Shutdown();
        stack_env::DropSchema(schema_);
        std::filesystem::remove_all(log_dir_);
    }

    static std::vector<stack_env::SqlRow> Sql(const std::string& q) {
        return stack_env::Sql(schema_, q);
    }
    static std::string Log() {
        logs::Flush();
        std::ifstream in(log_dir_ + "/logx/logx.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::int64_t MidOf(const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        return j.is_object() && j.contains("mid") ? j["mid"].get<std::int64_t>() : 0;
    }

    static inline std::string schema_, log_dir_;
    static inline int redis_db_ = 0;
};

}  // namespace in_process
