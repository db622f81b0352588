// A NATS outage longer than the client's default reconnection budget (60 attempts), with the
// reconnect wait shortened through the test setting: a connection opened with that budget ends
// closed for good, while the service's connection comes back, logs the loss and the recovery,
// and serves its subjects and sends notices again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "Nats/Nats.h"
#include "Nats/NatsServer/Hw_VoiceNotice.h"
#include "conf/config.h"
#include "eventually.h"
#include "logs/LogPrintln.h"
#include "models/Account/init.h"
#include "models/Device/init.h"
#include "models/Warning/init.h"
#include "nats_peer.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    return test_support::Eventually(check, timeout, 50ms);
}

// 200 "ok" as AddWarning answers it.
const std::string kStored = std::string("\x82\xa4") + "Code" + std::string("\xd1\x00\xc8", 3) +
                            "\xa3" + "Msg" + "\xa2" + "ok";

TEST(NatsOutage, TheLinkOutlivesAnOutageBeyondTheDefaultBudget) {
    nats_test::ServerProcess server;
    const std::string schema = stack_env::CreateScratchSchema();
    stack_env::ApplyToConf(schema, stack_env::ScratchRedisDb());
    conf::NatsServer_Url = server.Url();
    conf::MqttServer_id = fmt::format("o{}", getpid());
    const std::string log_dir = fmt::format("/tmp/gw_nats_outage_{}", getpid());
    logs::Init(log_dir);
    ASSERT_TRUE(Device::Init());
    ASSERT_TRUE(Warning::Init());
    ASSERT_TRUE(Account::Init());
    ASSERT_FALSE(orm::RegisterDataBase("default", conf::MysqlServer_Username,
                                       conf::MysqlServer_Password, conf::MysqlServer_UrlPort,
                                       conf::MysqlServer_Database, 2, 8));
    ASSERT_FALSE(orm::RunSyncdb(false));
    const auto log = [&] {
        logs::Flush();
        std::ifstream in(log_dir + "/logx/logx.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };

    Nats::LinkSettings link;
    link.start_delay = 0ms;
    link.reconnect_wait = 50ms;
    link.reconnect_jitter = 10ms;
    Nats::SetLinkSettingsForTests(link);
    Nats::NatsInit();
    ASSERT_NE(Nats::Conn(), nullptr);

    // The same waits with the client's default budget.
    Nats::LinkSettings old_budget = link;
    old_budget.max_reconnect = 60;
    natsConnection* control = nullptr;
    ASSERT_EQ(Nats::Connect(server.Url(), old_budget, &control), NATS_OK);

    nats_test::Peer peer(server.Url());
    peer.Serve("Hw_VoiceNotice", {nats_test::Reply("呼叫成功")});
    const std::string add_warning = "AddWarning" + conf::MqttServer_id;
    EXPECT_EQ(peer.Request(add_warning, "\xc0", 10s), kStored);

    server.Stop();
    // 60 attempts 50-60 ms apart are spent within seconds; the budgeted connection gives up.
    EXPECT_TRUE(Eventually([&] { return natsConnection_IsClosed(control); }, 30s));
    std::this_thread::sleep_for(2s);  // and the outage goes on a while longer
    EXPECT_NE(log().find("nats 连接断开！"), std::string::npos);
    EXPECT_EQ(log().find("nats 重新连接 OK！"), std::string::npos);
    server.Start();

    EXPECT_TRUE(
        Eventually([&] { return log().find("nats 重新连接 OK！") != std::string::npos; }, 15s));
    EXPECT_TRUE(Eventually([&] { return peer.Request(add_warning, "\xc0", 1s) == kStored; }, 15s));
    Warning::Warning w;
    w.T_tp = 3;
    NatsServer::Hw_VoiceNotice(w, "13800000000", "{}");
    EXPECT_EQ(w.T_Log, "->呼叫成功\n");
    EXPECT_TRUE(natsConnection_IsClosed(control));  // the old budget never comes back

    natsConnection_Destroy(control);
    stack_env::DropSchema(schema);
    std::filesystem::remove_all(log_dir);
}

}  // namespace
