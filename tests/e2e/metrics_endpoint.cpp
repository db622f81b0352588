// The metrics endpoint of the real binary: the figures move by exactly the messages a device
// sends (received by type, answered by status, dropped by reason, the reply latency count), the
// presence and link gauges follow, promtool accepts the text, the HTTP page's port does not serve
// it, and a bad Metrics_Address stops the start with a clear line.
//
// The service runs on a broker of the test's own (with the client events plugin) and serves NATS
// subjects of an instance id of its own: on the shared servers it would also count every other
// test program's devices and requests.
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nats/nats.h>
#include <msgpack.hpp>

#include "gateway_fixture.h"
#include "own_broker.h"

namespace {

using namespace std::chrono_literals;

// Any HTTP reply to GET / counts, whatever its status; the one-second connect timeout keeps a
// closed port from stalling the check.
bool Accepts(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    return static_cast<bool>(c.Get("/"));
}

// One scrape: every sample by its series text (name and labels as written).
using Samples = std::map<std::string, double>;

// Each line is split at its last space, so labels that contain spaces stay in the key:
// `gateway_connection_up{link="mqtt"} 1` gives the key `gateway_connection_up{link="mqtt"}` with
// value 1. Blank lines and `#` HELP/TYPE lines are skipped, and a repeated series keeps its last
// value.
Samples Parse(const std::string& text) {
    Samples out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

class Metrics : public e2e::Gateway {
  protected:
    // The broker is created first because its port goes to StartService. Both ports are chosen
    // before the config lambda runs, since the lambda reads them from the static fields.
    static void SetUpTestSuite() {
        broker_process_ = std::make_unique<e2e::OwnBroker>();
        http_port_ = stack_env::FreePort();
        metrics_port_ = stack_env::FreePort();
        StartService(
            [](std::string conf) {
                // The HTTP page gets its own known port so a later test can check that it does not
                // serve metrics. The MQTT server id is set to this program's instance id, which is
                // also the value the connect check compares against.
                conf = stack_env::ReplaceSetting(conf, "HTTPPort", std::to_string(http_port_));
                conf = stack_env::ReplaceSetting(conf, "MqttServer_id", instance_);
                return conf + fmt::format("Metrics_Address = 127.0.0.1:{}\n", metrics_port_);
            },
            broker_process_->port());
    }
    static void TearDownTestSuite() {
        // The service is stopped before the broker it is connected to goes away.
        e2e::Gateway::TearDownTestSuite();
        broker_process_.reset();
    }

    // A missing response gives status -1 and an empty body, so callers can tell a refused
    // connection from an HTTP error.
    static std::string ScrapeText(int port, int* status = nullptr) {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get("/metrics");
        if (status) *status = res ? res->status : -1;
        return res ? res->body : "";
    }
    static Samples Scrape() { return Parse(ScrapeText(metrics_port_)); }

    // A registered device, connected, once its connect event is handled.
    std::unique_ptr<sim::DeviceClient> Online(const std::string& name) {
        // The EXPECTs record failures but do not stop the test, so the device is returned even if
        // registration or the connect event failed.
        const std::string sn = Sn(name);
        EXPECT_EQ(sim::RegisterDevice(sn, 2, true), "");
        auto d = Client(sn);
        // The device row's t_mqttid equal to this instance id shows that this service, not another
        // one, handled the connect.
        EXPECT_TRUE(e2e::Eventually(
            [&] {
                return Scalar("SELECT t_mqttid FROM device WHERE t_sn = '" + sn + "'") == instance_;
            },
            10s))
            << "no connect event handled for " << sn;
        return d;
    }
    // Once nothing is waiting or in handling, so that no earlier message counts later.
    static Samples Settled() {
        // The returned scrape is the last one taken, in which the inbound queue gauge is present
        // and zero. A scrape without the gauge keeps the wait going.
        Samples s;
        EXPECT_TRUE(e2e::Eventually(
            [&] {
                s = Scrape();
                return s.count("gateway_inbound_queue_messages") &&
                       s["gateway_inbound_queue_messages"] == 0;
            },
            10s));
        return s;
    }

    // The process id makes the NATS subject suffix and the MQTT id differ between test programs
    // running at the same time.
    static inline const std::string instance_ = fmt::format("metrics{}", getpid());
    static inline std::unique_ptr<e2e::OwnBroker> broker_process_;
    static inline int http_port_ = 0;
    static inline int metrics_port_ = 0;
};

std::string Recorded(std::int64_t mid, std::int64_t ut) {
    // A type 1 message with the given mid that carries one reading stamped `ut`.
    return sim::ReadingsMessage(1, mid, {{1, 4.5, 50, "A", ut}}, 0);
}

TEST_F(Metrics, FiguresMoveByWhatTheDevicesSent) {
    auto dev = Online("M1");
    // This baseline is taken after the connect is handled, so the device counts as online in it.
    const Samples before = Settled();
    EXPECT_EQ(before.at("gateway_devices_online"), 1);

    const std::int64_t now = sim::NowUnix();
    std::vector<std::int64_t> stored;
    for (int i = 0; i < 3; ++i) {
        stored.push_back(sim::FreshMid());
        ASSERT_EQ(dev->Send(Recorded(stored.back(), now - 100 + i)), "");
    }
    const std::int64_t future = sim::FreshMid();  // a reading 60 s ahead: status 3
    ASSERT_EQ(dev->Send(Recorded(future, now + 60)), "");
    // A type 0 message is counted as received. It is not in the answered or latency figures below,
    // which only cover the four status 1 replies and the one status 3 reply.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(0, sim::FreshMid(), {{1, 4, 40, "A", now}}, 0)), "");
    for (auto mid : stored) ASSERT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    ASSERT_EQ(ReplyText(*dev, future), Return(1, future, 3));
    // A repeat is answered again without being stored.
    ASSERT_EQ(dev->Send(Recorded(stored[0], now - 100)), "");
    // Two replies with the first mid show that the repeat was answered.
    ASSERT_TRUE(e2e::Eventually([&] { return CountMid(*dev, stored[0]) == 2; }, 10s));

    // Plain text and a type given as a string are both expected to be dropped as undecodable.
    ASSERT_EQ(dev->Send("not json"), "");
    ASSERT_EQ(dev->Send(R"({"type":"1","mid":5})"), "");
    // A topic with an extra segment after the serial number is expected to be dropped as
    // bad_topic.
    ASSERT_EQ(dev->SendOn("/sub/" + dev->sn() + "/x", R"({"type":1,"mid":6})"), "");
    auto stranger = Client(Sn("NOBODY"));  // not registered
    // An unregistered serial's messages are still counted as received type 1 but are dropped as
    // unknown_device.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(stranger->Send(Recorded(sim::FreshMid(), now)), "");

    Samples after;
    // A series missing from the new scrape gives -1, which fails every expected delta. A series
    // missing from the baseline counts as 0.
    auto moved = [&](const std::string& series) {
        const double was = before.count(series) ? before.at(series) : 0;
        return after.count(series) ? after.at(series) - was : -1;
    };
    // Once the drops are in, nothing of this test is left on its way to the service.
    ASSERT_TRUE(e2e::Eventually(
        [&] {
            after = Scrape();
            return moved(R"(gateway_device_messages_dropped_total{reason="undecodable"})") >= 2 &&
                   moved(R"(gateway_device_messages_dropped_total{reason="bad_topic"})") >= 1 &&
                   moved(R"(gateway_device_messages_dropped_total{reason="unknown_device"})") >= 2;
        },
        10s));
    // Waiting for the queue to drain after the drops show up makes sure the slower counts are
    // final too.
    after = Settled();
    struct Want {
        std::string series;
        double delta;
    };
    const Want wants[] = {
        {R"(gateway_device_messages_received_total{type="1"})", 3 + 1 + 1 + 2},
        {R"(gateway_device_messages_received_total{type="0"})", 1},
        {R"(gateway_device_messages_answered_total{status="1"})", 3 + 1},
        {R"(gateway_device_messages_answered_total{status="3"})", 1},
        {R"(gateway_device_messages_dropped_total{reason="undecodable"})", 2},
        {R"(gateway_device_messages_dropped_total{reason="bad_topic"})", 1},
        {R"(gateway_device_messages_dropped_total{reason="unknown_device"})", 2},
        {R"(gateway_device_messages_dropped_total{reason="queue_full"})", 0},
        {R"(gateway_device_messages_dropped_total{reason="unstored"})", 0},
        {"gateway_reply_latency_seconds_count", 5},
        {R"(gateway_reply_latency_seconds_bucket{le="+Inf"})", 5},
        {R"(gateway_store_errors_total{kind="mysql_transient"})", 0},
        {R"(gateway_store_errors_total{kind="redis"})", 0},
    };
    for (const auto& w : wants) EXPECT_EQ(moved(w.series), w.delta) << w.series;
    EXPECT_GT(moved("gateway_reply_latency_seconds_sum"), 0);
    // The latency sum must stay under 50 s, an average under 10 s per reply.
    EXPECT_LT(moved("gateway_reply_latency_seconds_sum"), 5 * 10);
    // Each link gauge must read 1 while the service is connected to all four backends.
    for (const char* link : {"mqtt", "nats", "mysql", "redis"}) {
        EXPECT_EQ(after.at(fmt::format(R"(gateway_connection_up{{link="{}"}})", link)), 1) << link;
    }

    // The device leaves: its disconnect event takes it off the online figure.
    dev.reset();
    // operator[] on the fresh scrape reads the gauge each time the wait checks it.
    EXPECT_TRUE(e2e::Eventually([&] { return Scrape()["gateway_devices_online"] == 0; }, 10s));
}

// Deleter that lets a unique_ptr destroy the NATS connection when the test exits early or ends.
struct NatsCloser {
    void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};

TEST_F(Metrics, CommandsAndNatsRequestsAreCounted) {
    auto dev = Online("CMD");
    const Samples before = Settled();
    natsConnection* raw = nullptr;
    // NATS is the shared server; the instance-id suffix on the subject keeps this request with
    // this service.
    ASSERT_EQ(natsConnection_ConnectTo(
                  &raw, fmt::format("nats://127.0.0.1:{}", stack_env::Get().nats_port).c_str()),
              NATS_OK);
    const std::unique_ptr<natsConnection, NatsCloser> nc(raw);
    auto restart = [&] {
        msgpack::sbuffer b;
        // The payload is a msgpack array holding the serial and "1".
        msgpack::pack(b, std::vector<std::string>{dev->sn(), "1"});
        ASSERT_EQ(natsConnection_Publish(nc.get(), ("Set_RestartShutdown" + instance_).c_str(),
                                         b.data(), static_cast<int>(b.size())),
                  NATS_OK);
    };
    auto commands = [&] {
        // Counts every type 97 message the device has received, including repeats.
        return dev->Count([](const nlohmann::json& j) { return j.value("type", -1) == 97; });
    };
    // The first is answered; the second is not, and is published again.
    restart();
    auto first =
        dev->WaitFor([](const nlohmann::json& j) { return j.value("type", -1) == 97; }, 10s);
    ASSERT_TRUE(first);
    const std::int64_t mid = (*first)["mid"];
    // Answering with the command's own mid acknowledges only the first command.
    ASSERT_EQ(dev->Send(fmt::format(R"({{"type":97,"mid":{}}})", mid)), "");
    restart();
    // The second command is left unanswered, so the service is expected to publish it again.
    ASSERT_TRUE(e2e::Eventually([&] { return commands() == 2; }, 10s));

    Samples after;
    auto moved = [&](const std::string& series) {
        const double was = before.count(series) ? before.at(series) : 0;
        return after.count(series) ? after.at(series) - was : -1;
    };
    ASSERT_TRUE(e2e::Eventually(
        [&] {
            after = Scrape();
            // The repeat needs a resend interval to pass, which is why this wait allows 30 s.
            return moved("gateway_commands_repeated_total") >= 1 &&
                   moved("gateway_commands_answered_total") >= 1;
        },
        30s));
    // Both publishes count as requests on this subject, and the parameter subject stays untouched.
    EXPECT_EQ(moved(R"(gateway_nats_requests_total{subject="Set_RestartShutdown"})"), 2);
    EXPECT_EQ(moved(R"(gateway_nats_requests_total{subject="Pu_DeviceParameter"})"), 0);
    EXPECT_EQ(moved("gateway_commands_published_total"), 2);
    EXPECT_EQ(moved("gateway_commands_answered_total"), 1);
    EXPECT_EQ(moved("gateway_commands_given_up_total"), 0);
    EXPECT_EQ(moved(R"(gateway_device_messages_received_total{type="97"})"), 1);
    // Every repeat counted reached the device.
    const double repeated = moved("gateway_commands_repeated_total");
    // Every counted repeat must have reached the device on top of the two original sends.
    EXPECT_TRUE(e2e::Eventually([&] { return commands() >= 2 + repeated; }, 5s)) << repeated;
}

TEST_F(Metrics, PromtoolAcceptsTheScrape) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    auto dev = Online("PT");
    ASSERT_EQ(dev->Send(Recorded(sim::FreshMid(), sim::NowUnix() - 10)), "");
    Settled();
    // mkstemp creates a unique file. It is closed at once and written again through the ofstream
    // below.
    char tmpl[] = "/tmp/gw_metrics_scrape_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string text = ScrapeText(metrics_port_);
    ASSERT_NE(text.find("gateway_device_messages_received_total"), std::string::npos);
    std::ofstream(tmpl) << text;
    // The scrape is fed on stdin, and stderr is merged so that any complaint shows up in the
    // captured output.
    const std::string cmd = fmt::format("promtool check metrics < {} 2>&1", tmpl);
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    const int status = pclose(p);
    std::filesystem::remove(tmpl);
    EXPECT_EQ(status, 0) << output;
    // Empty output means promtool reported no warnings as well as no errors.
    EXPECT_EQ(output, "");
}

TEST_F(Metrics, TheHttpPageDoesNotServeThem) {
    int status = 0;
    // The HTTP page's port must not answer /metrics with 200 or with any gateway_ series.
    const std::string body = ScrapeText(http_port_, &status);
    EXPECT_NE(status, 200);
    EXPECT_EQ(body.find("gateway_"), std::string::npos);
    // The metrics port itself returns the series with status 200 in the same test, so a failure
    // above is not caused by a stopped service.
    ASSERT_EQ(ScrapeText(metrics_port_, &status).find("gateway_") == std::string::npos, false);
    EXPECT_EQ(status, 200);
}

TEST_F(Metrics, ABadAddressStopsTheStart) {
    const int taken = metrics_port_;  // held by the running service
    // Each address is expected to be refused: no port, port 0, a port out of range, a host name, a
    // list, and two ports already in use.
    const std::string cases[] = {
        "127.0.0.1",
        "127.0.0.1:0",
        "127.0.0.1:99999",
        "localhost:9100",
        "127.0.0.1:9100,127.0.0.1:9101",
        fmt::format("127.0.0.1:{}", http_port_),
        fmt::format("127.0.0.1:{}", taken),
    };
    for (const auto& address : cases) {
        // Each attempt gets a fresh free port and uses the same schema and Redis db as the suite.
        const std::string conf = stack_env::ServiceConf(schema_, redis_db_, stack_env::FreePort(),
                                                        "Metrics_Address = " + address + "\n");
        e2e::ServiceProcess p(conf);
        // The process must exit on its own within 10 s, print the address followed by a colon, and
        // write it to the logxE log.
        EXPECT_TRUE(e2e::Eventually([&] { return !p.Running(); }, 10s)) << address;
        EXPECT_NE(p.Stdout().find("Metrics_Address " + address + ": "), std::string::npos)
            << address << "\n"
            << p.Stdout();
        EXPECT_NE(p.Log("logxE").find("Metrics_Address " + address), std::string::npos) << address;
    }
    // The failed starts must leave the running service's metrics port serving.
    EXPECT_TRUE(Accepts(metrics_port_));
}

}  // namespace
