// The in-flight command map at its real pace, in process against the local stack and broker:
// a command entered with its budget is repeated by the sweeper until the budget is spent, and a
// device message carrying a command's mid stops its repetition. A command entered again under
// the same key while the sweeper publishes the old one starts with its whole budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../tools/sim_lib.h"
#include "MqttServer/MqttServer.h"
#include "conf/config.h"
#include "eventually.h"
#include "logs/LogPrintln.h"
#include "models/Device/init.h"
#include "models/Warning/init.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;

using test_support::Eventually;

// The sweeps' publish in the replacement test: records each repeat to sn and, while the entry
// under replace_key is published, enters `replacement` under that key once, as a sender does
// that enters a new command with the same mid. Used by sweeps on the test's own thread only.
struct SweepPublish {
    std::string sn, replace_key;
    std::optional<MqttServer::DeviceMqttMap_Struct> replacement;
    std::vector<std::string> published;  // T_data of each repeat
};
SweepPublish sweep_publish;

void RecordAndReplace(const std::string& sn, const std::string& text) {
    if (sn != sweep_publish.sn) return;
    sweep_publish.published.push_back(text);
    if (sweep_publish.replacement) {
        MqttServer::DeviceMqttMapAdd(sweep_publish.replace_key, *sweep_publish.replacement);
        sweep_publish.replacement.reset();
    }
}

std::string Show(const std::pair<MqttServer::DeviceMqttMap_Struct, bool>& got) {
    if (!got.second) return "<absent>";
    return fmt::format("{} T_num {} T_tonum {}", got.first.T_data, got.first.T_num,
                       got.first.T_tonum);
}

TEST(InFlightSweep, AnEntryReplacedDuringItsPublishKeepsItsWholeBudget) {
    struct Case {
        std::string name;
        std::int64_t swept_num, swept_tonum;          // the entry the sweep publishes
        std::optional<std::int64_t> replacement_num;  // entered with T_tonum 0 during the publish
        std::string after_sweep;                      // the entry under the key after that sweep
        std::size_t later_repeats;                    // published by the sweeps until it is gone
    };
    const std::vector<Case> cases = {
        {"replaced by a new command", 10, 3, 10, "new T_num 10 T_tonum 0", 9},
        {"replaced on the old one's last attempt", 5, 4, 1, "new T_num 1 T_tonum 0", 0},
        {"not replaced: the attempt counts", 5, 3, std::nullopt, "old T_num 5 T_tonum 4", 1},
    };
    const std::string sn = fmt::format("SWEEP{}", getpid()), key = sn + "-7";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttServer::DeviceMqttMapAdd(key, {sn, "old", c.swept_num, c.swept_tonum});
        sweep_publish = {sn, key, std::nullopt, {}};
        if (c.replacement_num) sweep_publish.replacement = {sn, "new", *c.replacement_num, 0};

        MqttServer::DeviceMqttMap_sweep(RecordAndReplace);
        EXPECT_EQ(sweep_publish.published, std::vector<std::string>{"old"});
        EXPECT_EQ(Show(MqttServer::DeviceMqttMapGet(key)), c.after_sweep);

        sweep_publish = {sn, key, std::nullopt, {}};
        for (int pass = 0; pass < 40 && MqttServer::DeviceMqttMapGet(key).second; ++pass) {
            MqttServer::DeviceMqttMap_sweep(RecordAndReplace);
        }
        EXPECT_FALSE(MqttServer::DeviceMqttMapGet(key).second);
        const std::string survivor = c.replacement_num ? "new" : "old";
        EXPECT_EQ(sweep_publish.published, std::vector<std::string>(c.later_repeats, survivor));
        MqttServer::DeviceMqttMapDel(key);
    }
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
            logs::Flush();
            std::ifstream in(log_dir_ + "/logx/logx.log");
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str().find(cleared) != std::string::npos;
        },
        5s));
}

}  // namespace
