// The in-flight command map at its real pace, in process against the local stack and broker:
// a command entered with its budget is repeated by the sweeper until the budget is spent, and a
// device message carrying a command's mid stops its repetition.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../../tools/sim_lib.h"
#include "MqttServer/MqttServer.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Device/init.h"
#include "models/Warning/init.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class InFlight : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_ = stack_env::CreateScratchSchema();
        stack_env::ApplyToConf(schema_, stack_env::ScratchRedisDb());
        conf::MqttServer_ClientID = fmt::format("MqttServer_it{}_", getpid());
        log_dir_ = fmt::format("/tmp/gw_inflight_{}", getpid());
        logs::Init(log_dir_);
        ASSERT_TRUE(Device::Init());
        ASSERT_TRUE(Warning::Init());
        ASSERT_FALSE(orm::RegisterDataBase("default", conf::MysqlServer_Username,
                                           conf::MysqlServer_Password, conf::MysqlServer_UrlPort,
                                           conf::MysqlServer_Database, 2, 8));
        ASSERT_FALSE(orm::RunSyncdb(false));
        ASSERT_TRUE(MqttServer::Init());
        MqttServer::Run_MqttServer();
        sweeper_ = std::thread(MqttServer::DeviceMqttMap_go);
    }
    void TearDown() override {
        MqttServer::Shutdown();
        if (sweeper_.joinable()) sweeper_.join();
        stack_env::DropSchema(schema_);
        std::filesystem::remove_all(log_dir_);
    }

    std::string schema_, log_dir_;
    std::thread sweeper_;
};

TEST_F(InFlight, CommandsAreRepeatedUntilTheirBudgetOrAnAnswer) {
    const std::string sn = fmt::format("IF{}", getpid());
    ASSERT_EQ(sim::RegisterDevice(sn, 1), "");
    sim::DeviceClient dev(conf::MqttServer_Url, sn);
    ASSERT_EQ(dev.Connect(), "");
    // The gateway answers once its session is up.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::int64_t mid = sim::FreshMid();
            dev.Send(sim::ReadingsMessage(1, mid, {}, 0));
            return dev.WaitMid(mid, 1s).has_value();
        },
        30s));

    // Two commands, each already published once by its sender, as commands are.
    const std::int64_t unanswered = 1000000001, answered = 1000000002;
    const auto command = [](std::int64_t mid) {
        return fmt::format(R"({{"type":11,"mid":{},"data":{{"task":1}}}})", mid);
    };
    for (std::int64_t mid : {unanswered, answered}) {
        MqttServer::Mqtt_publish(sn, command(mid));
        MqttServer::DeviceMqttMapAdd(fmt::format("{}-{}", sn, mid),
                                     {sn, command(mid), /*T_num=*/10, /*T_tonum=*/0});
    }
    const auto count = [&](std::int64_t mid) {
        return dev.Count(
            [&](const nlohmann::json& j) { return j == nlohmann::json::parse(command(mid)); });
    };

    // The device answers the second command after its third publication.
    ASSERT_TRUE(Eventually([&] { return count(answered) >= 3; }, 30s));
    ASSERT_EQ(dev.Send(fmt::format(R"({{"type":11,"mid":{},"status":1}})", answered)), "");
    ASSERT_TRUE(Eventually(
        [&] { return !MqttServer::DeviceMqttMapGet(fmt::format("{}-{}", sn, answered)).second; },
        5s));

    // The first one is published 10 times in all and then forgotten.
    ASSERT_TRUE(Eventually(
        [&] { return !MqttServer::DeviceMqttMapGet(fmt::format("{}-{}", sn, unanswered)).second; },
        60s));
    std::this_thread::sleep_for(MqttServer::kSweepPassWait + 1s);
    EXPECT_EQ(count(unanswered), 10u);
    // A sweep within the answer's 1 s clearing delay may still have sent it once more.
    EXPECT_GE(count(answered), 3u);
    EXPECT_LE(count(answered), 4u);

    // An answer whose command is already gone clears nothing and raises no error.
    ASSERT_EQ(dev.Send(fmt::format(R"({{"type":11,"mid":{},"status":1}})", unanswered)), "");
    const std::string cleared = fmt::format("清除数据缓存: {}-{}", sn, unanswered);
    EXPECT_TRUE(Eventually(
        [&] {
            std::ifstream in(log_dir_ + "/logx/logx.log");
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str().find(cleared) != std::string::npos;
        },
        5s));
}

}  // namespace
