// The service's stop on SIGTERM, with the tests acting as data loggers through the broker: a stop
// in the middle of a readings load finishes what it took and answers nothing it did not store,
// and a task that never ends does not hold the stop past its bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../integration/nats_peer.h"
#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

// One service per test: each test stops it.
class OrderlyStop : public e2e::Gateway {
  protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void TearDown() override;

    std::pair<std::unique_ptr<sim::DeviceClient>, std::int64_t> StartStuck();
    static std::string Stuck();

    // The wait status once the service has ended (nullopt if it is still running after timeout).
    static std::optional<int> Terminate(std::chrono::milliseconds timeout) {
        kill(service_->pid(), SIGTERM);
        return service_->WaitExit(timeout);
    }

    // mid of every line of the MQTT traffic log that starts with prefix (a topic and a blank).
    static std::set<std::int64_t> MidsLogged(const std::string& prefix) {
        std::set<std::int64_t> out;
        std::istringstream in(service_->Log("Mqtt"));
        static const std::regex mid_re(R"re("mid":(-?\d+))re");
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(prefix);
            if (at == std::string::npos) continue;
            std::smatch m;
            const std::string rest = line.substr(at + prefix.size());
            if (std::regex_search(rest, m, mid_re)) out.insert(std::stoll(m[1]));
        }
        return out;
    }
};

// Threads of pid whose signal mask lets SIGTERM in (their ids): a SIGTERM sent to the
// process could land on them and end it by the default action instead of the stop.
std::vector<std::string> ThreadsTakingSigterm(pid_t pid) {
    std::vector<std::string> out;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::istringstream in(e2e::ReadFile(task.path() / "status"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            if (!(blocked & (1ull << (SIGTERM - 1))))
                out.push_back(task.path().filename().string());
        }
    }
    return out;
}

// The exit status of a wait status, or -1 when the process did not exit by itself.
int ExitCode(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST_F(OrderlyStop, StopUnderReadingsLoadAnswersOnlyStoredReadings) {
    StartService();
    constexpr int kDevices = 6;
    std::vector<std::unique_ptr<sim::DeviceClient>> devices;
    for (int i = 0; i < kDevices; ++i) devices.push_back(Device(fmt::format("LOAD{}", i)));

    // Every message carries sensors 1 and 2 on a second of its own, so a row names its message.
    // Each device keeps up to kWindow messages unanswered, as loggers that send their backlog do:
    // enough for a queue at the stop, small enough to be finished within the bound.
    constexpr std::int64_t kWindow = 20;
    struct Sent {
        std::size_t device;
        std::int64_t ut;
    };
    std::map<std::int64_t, Sent> sent;  // by mid; written by the load thread only until joined
    std::vector<std::atomic<std::int64_t>> replies(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        devices[d]->OnMessage([&replies, d](const sim::Received&) { replies[d].fetch_add(1); });
    }
    std::atomic<bool> stop_load{false};
    const std::int64_t base_ut = sim::NowUnix() - 200000;
    std::thread load([&] {
        std::vector<std::int64_t> sent_by(kDevices, 0);
        std::int64_t k = 0;
        while (!stop_load) {
            bool any = false;
            for (int d = 0; d < kDevices; ++d) {
                if (sent_by[d] - replies[d].load() >= kWindow) continue;
                const std::int64_t mid = sim::FreshMid(), ut = base_ut + k++;
                sent[mid] = Sent{static_cast<std::size_t>(d), ut};
                ++sent_by[d];
                devices[d]->Send(sim::ReadingsMessage(
                    1, mid, {{1, 4.5, 50, "s", ut}, {2, 5.5, 51, "s", ut}}, 0));
                any = true;
            }
            if (!any) std::this_thread::sleep_for(1ms);
        }
    });
    // Mid-load: some answers are out and more messages are on their way.
    const bool answered = e2e::Eventually(
        [&] {
            std::int64_t n = 0;
            for (const auto& r : replies) n += r.load();
            return n >= 300;
        },
        30s);
    // One only: the stop's own thread (a thread waiting for a signal shows it as let in).
    const auto takers = ThreadsTakingSigterm(service_->pid());
    EXPECT_LE(takers.size(), 1u) << fmt::format("{}", fmt::join(takers, ", "));
    kill(service_->pid(), SIGTERM);
    std::this_thread::sleep_for(300ms);  // the load goes on into the stop
    stop_load = true;
    load.join();
    ASSERT_TRUE(answered);

    // The default bound is 10 s; the connections' closing adds up to about 2 s.
    const auto status = service_->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
    EXPECT_EQ(ExitCode(status), 0) << "wait status " << *status;

    // What the service answered (its own traffic log) and what the devices received.
    std::set<std::int64_t> answered_mids;
    std::set<std::int64_t> taken_mids;
    for (const auto& d : devices) {
        const auto out = MidsLogged("-> /pub/" + d->sn() + " ");
        answered_mids.insert(out.begin(), out.end());
        const auto in = MidsLogged("<-/sub/" + d->sn() + " ");
        taken_mids.insert(in.begin(), in.end());
        for (const auto& r : d->All()) {
            auto j = nlohmann::json::parse(r.text, nullptr, false);
            ASSERT_TRUE(j.is_object()) << r.text;
            EXPECT_EQ(j.value("status", 0), 1) << r.text;
            EXPECT_TRUE(out.count(j.value("mid", std::int64_t{0})) == 1)
                << "received but not in the service's log: " << r.text;
        }
    }
    ASSERT_FALSE(answered_mids.empty());

    // Every answered reading is a row.
    std::vector<std::set<std::pair<std::string, std::int64_t>>> rows(kDevices);
    for (std::size_t d = 0; d < devices.size(); ++d) {
        for (const auto& r : Sql(fmt::format("SELECT t_id, UNIX_TIMESTAMP(t_time) FROM "
                                             "`z_device_data_{}`",
                                             devices[d]->sn())))
            rows[d].emplace(*r[0], std::stoll(*r[1]));
    }
    std::size_t missing = 0;
    for (std::int64_t mid : answered_mids) {
        auto it = sent.find(mid);
        ASSERT_NE(it, sent.end()) << "answer to a message never sent: " << mid;
        for (const char* id : {"1", "2"}) {
            if (!rows[it->second.device].count({id, it->second.ut})) ++missing;
        }
    }
    EXPECT_EQ(missing, 0u) << "answered readings without a row";

    // Every message the service took before it stopped taking them was finished and answered.
    std::vector<std::int64_t> unanswered;
    for (std::int64_t mid : taken_mids) {
        if (!answered_mids.count(mid)) unanswered.push_back(mid);
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " messages taken but not answered";
    // Answers that went out while the stop drained the queue (the log's stamps sort as text).
    const std::string general = service_->Log("logx");
    const auto stop_at = general.find(" ======= 项目停止 ========");
    ASSERT_NE(stop_at, std::string::npos) << general;
    const std::string stop_stamp = general.substr(general.rfind('\n', stop_at) + 1, 23);
    std::size_t drained = 0;
    std::istringstream traffic(service_->Log("Mqtt"));
    for (std::string line; std::getline(traffic, line);) {
        if (line.compare(0, 23, stop_stamp) >= 0 && line.find("-> /pub/") != std::string::npos)
            ++drained;
    }
    std::printf(
        "[ stop ] %zu messages sent, %zu taken and answered (%zu of them during the stop), "
        "%zu not taken\n",
        sent.size(), answered_mids.size(), drained, sent.size() - taken_mids.size());

    for (const char* line : {" ======= 项目停止 ======== SIGTERM 最长等待 10 s",
                             "MqttServer 停止: 任务已全部完成", " ======= 项目已停止 ========"}) {
        EXPECT_NE(general.find(line), std::string::npos) << line << "\n" << general;
    }
    EXPECT_EQ(service_->Log("logxE").find("停止"), std::string::npos) << service_->Log("logxE");
    EXPECT_EQ(general.find("nats 连接断开"), std::string::npos);
}

// A NATS request delivered before the stop is still carried out: the sensor-parameter read goes
// out to the device some 4 s later, within the bound, and the command it leaves waiting for an
// answer is listed.
TEST_F(OrderlyStop, NatsRequestTakenBeforeTheStopIsCarriedOut) {
    StartService();
    ASSERT_TRUE(service_->WaitLog("logx", "nats OK！", 20s)) << service_->Log("logx");
    auto dev = Device("NATS", 1);
    nats_test::Peer platform(fmt::format("nats://127.0.0.1:{}", stack_env::Get().nats_port));
    platform.Publish("Read_DeviceSensorParametertest1", dev->sn());
    std::this_thread::sleep_for(300ms);  // delivered to the subscription, its 4 s wait begun

    const auto status = Terminate(20s);
    ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
    EXPECT_EQ(ExitCode(status), 0);
    const auto command =
        dev->WaitFor([](const nlohmann::json& j) { return j.value("type", 0) == 5; }, 1s);
    ASSERT_TRUE(command.has_value()) << service_->Log("logx");
    const std::string key = fmt::format("{}-{}", dev->sn(), (*command)["mid"].get<std::int64_t>());
    EXPECT_NE(service_->Log("logx").find("MqttServer 停止时命令未获应答: " + key),
              std::string::npos)
        << service_->Log("logx");
    EXPECT_NE(service_->Log("logx").find("MqttServer 停止: 任务已全部完成"), std::string::npos);
}

// A reading whose store never ends (a trigger that sleeps) is taken and stuck in its task, with
// a stop bound of 2 s. Returns the device and the stuck message's mid.
std::pair<std::unique_ptr<sim::DeviceClient>, std::int64_t> OrderlyStop::StartStuck() {
    StartService([](std::string conf) { return conf + "MqttServer_StopTimeout = 2\n"; });
    auto dev = Device("STUCK");
    Sql(
        fmt::format("CREATE TRIGGER `slow_{0}` BEFORE INSERT ON `z_device_data_{0}` FOR EACH ROW "
                    "SET @slept = SLEEP(60)",
                    dev->sn()));
    const std::int64_t mid = sim::FreshMid();
    EXPECT_EQ(dev->Send(sim::ReadingsMessage(1, mid, {{1, 3, 40, "s", sim::NowUnix() - 5}}, 0)),
              "");
    EXPECT_TRUE(e2e::Eventually([&] { return Scalar("SELECT COUNT(*) " + Stuck()) == "1"; }, 10s));
    return {std::move(dev), mid};
}

// The stuck statement, whether the server shows the service's INSERT or the trigger's sleep.
std::string OrderlyStop::Stuck() {
    // This test's schema only: the stack's server is shared with other test programs.
    return fmt::format(
        "FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND db = '{}' AND "
        "(info LIKE '%z_device_data_%' OR info LIKE '%SLEEP(60)%')",
        schema_);
}

void OrderlyStop::TearDown() {
    service_.reset();
    if (schema_.empty()) return;
    // The sleeping statement would hold the schema's drop.
    for (const auto& row : Sql("SELECT id " + Stuck()))
        stack_env::SqlTry(schema_, "KILL QUERY " + *row[0]);
    stack_env::DropSchema(schema_);
    schema_.clear();
}

// The stop gives up on the stuck task at the bound, says so on the error channel, exits 0 and
// never answers it.
TEST_F(OrderlyStop, StuckTaskIsAbandonedAtTheBound) {
    auto [dev, mid] = StartStuck();
    const auto began = std::chrono::steady_clock::now();
    const auto status = Terminate(15s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM";
    EXPECT_EQ(ExitCode(status), 0);
    // The bound is 2 s, the connections' closing up to 2 s more.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 8s);
    std::printf("[ stop ] ended %lld ms after SIGTERM with a stuck task and a 2 s bound\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    EXPECT_NE(
        service_->Log("logxE").find(
            "MqttServer 停止超时，放弃未完成的任务: 1 (运行中 1，排队 0)，未处理完的 NATS 主题: 0"),
        std::string::npos)
        << service_->Log("logxE");
    EXPECT_NE(service_->Log("logx").find(" ======= 项目已停止 ========"), std::string::npos);
    EXPECT_EQ(CountMid(*dev, mid), 0u);
    EXPECT_TRUE(MidsLogged("-> /pub/" + dev->sn() + " ").empty());
}

// A second signal while the stop waits ends the process at once, with 128 + its number.
TEST_F(OrderlyStop, SecondSignalEndsTheStopAtOnce) {
    auto [dev, mid] = StartStuck();
    kill(service_->pid(), SIGTERM);
    ASSERT_TRUE(service_->WaitLog("logx", " ======= 项目停止 ========", 5s));
    kill(service_->pid(), SIGINT);
    const auto status = service_->WaitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(status), 128 + SIGINT);
    EXPECT_NE(service_->Log("logxE").find("MqttServer 停止中再次收到信号，立即退出 SIGINT"),
              std::string::npos)
        << service_->Log("logxE");
    EXPECT_EQ(service_->Log("logx").find("项目已停止"), std::string::npos);
    EXPECT_EQ(CountMid(*dev, mid), 0u);
}

}  // namespace
