// The NATS side of the service binary: device messages of types 0 (real-time readings) and 100
// (battery and signal) reach the real-time consumer on "Mqtt_DeviceReal" byte for byte, and a
// NATS server that cannot be reached at start ends the process with the error.
#include <sys/wait.h>

#include "../integration/nats_peer.h"
#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

class NatsGateway : public e2e::Gateway {
  protected:
    static void SetUpTestSuite() {
        StartService();
        ASSERT_TRUE(service_->WaitLog("logx", "nats OK！", 20s)) << service_->Log("logx");
    }
};

TEST_F(NatsGateway, RealtimeMessagesAreForwardedUnchanged) {
    nats_test::Peer consumer(fmt::format("nats://127.0.0.1:{}", stack_env::Get().nats_port));
    consumer.Serve("Mqtt_DeviceReal");
    auto dev = Device("RT", 2);
    const std::int64_t now = sim::NowUnix();
    const std::vector<std::string> sent = {
        sim::ReadingsMessage(0, sim::FreshMid(),
                             {{1, 4.5, 61.2, "121.1,31.2", now}, {2, -18.25, 0, "", now}}, now),
        fmt::format(R"({{"type":100,"mid":{},"data":{{"power":87,"rssi":"-71"}}}})",
                    sim::FreshMid()),
    };
    for (const auto& text : sent) {
        SCOPED_TRACE(text);
        ASSERT_EQ(dev->Send(text), "");
        // Other test programs' devices forward on the same subject: look for this text.
        EXPECT_TRUE(e2e::Eventually(
            [&] {
                for (const auto& a : consumer.Arrivals("Mqtt_DeviceReal")) {
                    if (a.data == text) return true;
                }
                return false;
            },
            10s));
    }
}

TEST_F(NatsGateway, AnUnreachableServerAtStartEndsTheProcess) {
    std::string conf = stack_env::ServiceConf(schema_, redis_db_, stack_env::FreePort());
    // Nothing listens on these ports; the broker is left alone so that this process handles no
    // device messages of the fixture's service.
    conf = stack_env::ReplaceSetting(conf, "NatsServer_Url",
                                     fmt::format("127.0.0.1:{}", stack_env::FreePort()));
    conf = stack_env::ReplaceSetting(conf, "MqttServer_Url",
                                     fmt::format("127.0.0.1:{}", stack_env::FreePort()));
    conf = stack_env::ReplaceSetting(conf, "MqttServer_ClientID", "MqttServer_natsfail_");
    e2e::ServiceProcess failing(conf);
    int status = 0;
    ASSERT_TRUE(e2e::Eventually(
        [&] { return waitpid(failing.pid(), &status, WNOHANG) == failing.pid(); }, 20s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(failing.Log("logx").find("nats 连接失败！"), std::string::npos);
    EXPECT_NE(failing.Stdout().find("No server available"), std::string::npos) << failing.Stdout();
}

}  // namespace
