// The gateway binary under a load of readings, alarms (notified by WeChat, SMS and voice through
// stand-in services on NATS) and platform commands, while the servers it needs are stopped and
// started under it, and while it is itself killed and started again. Devices resend what was not
// answered, as data loggers do. After each fault: the same process still runs (but for the kill),
// readings are answered again, every answered reading is a row, every answered alarm a record
// with its notices' outcome, every command handed in reached its device (but those handed in
// while the service was not subscribed: NATS keeps nothing for absent subscribers). Each test
// prints one line with the fault, the recovery time and the counts.
//
// All servers are a stack of the test's own (e2e/own_stack.h): the shared stack is not touched.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nats/nats.h>
#include <msgpack.hpp>

#include "gateway_fixture.h"
#include "own_stack.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A NATS connection that reconnects without limit (a platform service waits out any outage).
natsConnection* Connect(int port) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    const std::string url = fmt::format("nats://127.0.0.1:{}", port);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 500);
    natsConnection* nc = nullptr;
    if (natsConnection_Connect(&nc, opts) != NATS_OK) ADD_FAILURE() << "no NATS at " << url;
    natsOptions_Destroy(opts);
    return nc;
}

// The three notification services: every request is answered as delivered.
class NoticeStandIn {
  public:
    explicit NoticeStandIn(int port) : nc_(Connect(port)) {
        for (const char* subject : {"Wx_MessageTemplate", "Submail_Message", "Hw_VoiceNotice"}) {
            natsSubscription* sub = nullptr;
            natsConnection_Subscribe(&sub, nc_, subject, &NoticeStandIn::OnRequest, this);
            subs_.push_back(sub);
        }
        natsConnection_Flush(nc_);
    }
    ~NoticeStandIn() {
        for (auto* sub : subs_) natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc_);
    }
    NoticeStandIn(const NoticeStandIn&) = delete;
    NoticeStandIn& operator=(const NoticeStandIn&) = delete;
    int answered() const { return answered_; }
    // Each later answer comes this long after its request (services are slow at times).
    void Delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }

  private:
    static void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* self) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<NoticeStandIn*>(self)->delay_ms_.load()));
        if (natsMsg_GetReply(msg)) {
            natsConnection_PublishString(nc, natsMsg_GetReply(msg), "发送成功");
            ++static_cast<NoticeStandIn*>(self)->answered_;
        }
        natsMsg_Destroy(msg);
    }
    natsConnection* nc_;
    std::vector<natsSubscription*> subs_;
    std::atomic<int> answered_{0};
    std::atomic<int> delay_ms_{0};
};

// What a device received: the answers to its messages (mid -> status) and the versions of the
// upgrade commands. Fed by the client's own thread.
class Inbox {
  public:
    void Take(const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object() || !j.contains("mid") || !j["mid"].is_number_integer()) return;
        std::lock_guard g(m_);
        if (j.contains("status")) {
            answers_[j["mid"].get<std::int64_t>()] =
                j["status"].is_number() ? j["status"].get<int>() : -1;
        } else if (j.value("type", 0) == 14 && j.contains("data") && j["data"].is_object()) {
            versions_.insert(j["data"].value("version", ""));
        }
        cv_.notify_all();
    }
    // The status answered to mid, waiting up to timeout; nullopt without an answer.
    std::optional<int> Answer(std::int64_t mid, Clock::duration timeout) {
        std::unique_lock g(m_);
        std::optional<int> out;
        cv_.wait_for(g, timeout, [&] {
            auto it = answers_.find(mid);
            if (it != answers_.end()) out = it->second;
            return out.has_value();
        });
        return out;
    }
    std::set<std::string> Versions() {
        std::lock_guard g(m_);
        return versions_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::int64_t, int> answers_;
    std::set<std::string> versions_;
};

// One message acknowledged by the service.
struct Ack {
    std::int64_t mid;
    std::int64_t ut;
    Clock::time_point at;
};

// A device that sends messages one after another on a thread of its own, each resent every
// `resend` until answered, the next one `gap` after the answer.
class LoadDevice {
  public:
    LoadDevice(std::unique_ptr<sim::DeviceClient> client, bool alarms, std::int64_t first_ut)
        : client_(std::move(client)), alarms_(alarms), next_ut_(first_ut) {
        client_->OnMessage([this](const sim::Received& r) { inbox_.Take(r.text); });
    }
    ~LoadDevice() {
        Join();
        client_.reset();  // before the inbox its callback feeds
    }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    // No new messages after this; the message in hand is resent until answered or `deadline`.
    void Finish(Clock::time_point deadline) {
        deadline_ = deadline;
        finishing_ = true;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

    sim::DeviceClient& client() { return *client_; }
    Inbox& inbox() { return inbox_; }
    bool alarms() const { return alarms_; }
    std::vector<Ack> acks() {
        std::lock_guard g(m_);
        return acks_;
    }
    int unanswered() const { return unanswered_; }
    int resends() const { return resends_; }

  private:
    void Run() {
        while (!finishing_) {
            const std::int64_t mid = sim::FreshMid(), ut = next_ut_++;
            const std::string text =
                alarms_
                    ? fmt::format(R"({{"type":2,"mid":{},"data":[{{"tp":1,"id":1,"t":31.25,)"
                                  R"("h":50,"ut":{},"fut":{}}}]}})",
                                  mid, ut, ut)
                    : sim::ReadingsMessage(1, mid, {{1, 4.5, 60, "", ut}, {2, 5.5, 61, "", ut}}, 0);
            const auto resend = alarms_ ? 3s : 1s;
            std::optional<int> status;
            for (int copy = 0; !status; ++copy) {
                if (copy > 0) ++resends_;
                client_->Send(text);  // a broker away: the resend tries again
                status = inbox_.Answer(mid, resend);
                if (!status && finishing_ && Clock::now() > deadline_.load()) break;
            }
            if (!status) {
                ++unanswered_;
                break;
            }
            if (*status == 1) {
                std::lock_guard g(m_);
                acks_.push_back({mid, ut, Clock::now()});
            }
            std::this_thread::sleep_for(alarms_ ? 1s : 200ms);
        }
    }

    std::unique_ptr<sim::DeviceClient> client_;
    bool alarms_;
    std::int64_t next_ut_;
    Inbox inbox_;
    std::thread thread_;
    std::atomic<bool> finishing_{false};
    std::atomic<Clock::time_point> deadline_{Clock::time_point::max()};
    std::mutex m_;
    std::vector<Ack> acks_;
    std::atomic<int> unanswered_{0};
    std::atomic<int> resends_{0};
};

class FaultServers : public e2e::Gateway {
  protected:
    static void SetUpTestSuite() {
        stack_ = std::make_unique<e2e::OwnStack>();
        StartService(
            [](std::string conf) {
                return conf +
                       "Wx_TemplateId_T = wxT\nSms_TemplateCode_T = SMST\n"
                       "Voice_TemplateId = voiceT\nVoice_DisplayNbr = +8601000000000\n";
            },
            stack_->mqtt_port());
        ASSERT_TRUE(service_->WaitLog("logx", "nats OK！", 30s)) << service_->Log("logx");
        notices_ = std::make_unique<NoticeStandIn>(stack_->nats_port());
        commands_ = Connect(stack_->nats_port());
    }
    static void TearDownTestSuite() {
        natsConnection_Destroy(commands_);
        notices_.reset();
        Gateway::TearDownTestSuite();
        stack_.reset();
    }

    // Four devices of readings and two of alarms; the alarms' company notifies one account by
    // WeChat, SMS and voice of every alarm, without a rate limit.
    void StartLoad() {
        std::string bind;
        const std::int64_t first_ut = sim::NowUnix() - 86400;
        for (int i = 0; i < 6; ++i) {
            const bool alarms = i >= 4;
            auto d = Device(fmt::format("{}{}", alarms ? "A" : "R", i));
            if (alarms) bind += d->sn() + ",1|";
            devices_.push_back(std::make_unique<LoadDevice>(std::move(d), alarms, first_ut));
        }
        Sql("INSERT IGNORE INTO company (ID, t_name, t_money, t__state, create_time, update_time) "
            "VALUES (7, '冷链物流', 1000000, 1, NOW(), NOW())");
        Sql("INSERT IGNORE INTO admin (t_uuid, t_pids, t_name, t_phone, t_wx, t__state, "
            "create_time, update_time) VALUES ('u7', '7', '值班员', '13800000007', 'o7/值班员|', "
            "1, "
            "NOW(), NOW())");
        Sql(fmt::format(
            "INSERT INTO company_notice (t_pid, t_name, t__notice_wx, t__notice_phone, "
            "t__notice_message, t__notice_mailbox, t__notice_mechanism, t__notice_bind, t__state, "
            "create_time, update_time) VALUES (7, '{}', 'u7/值班员|', 'u7/值班员|', 'u7/值班员|', "
            "'', ',0,1,0,0,0,1,0,0,0,1,0,0,0|', '{}', 1, NOW(), NOW())",
            ::testing::UnitTest::GetInstance()->current_test_info()->name(), bind));
        for (auto& d : devices_) {
            if (d->alarms()) UpdateDevice(d->client().sn(), "t_pid = 7");
        }
        for (auto& d : devices_) d->Start();
        started_ = Clock::now();
    }

    // Hands in upgrade commands for the first device, one a second, while the bus is reachable.
    void StartCommands() {
        command_thread_ = std::thread([this] {
            const std::string sn = devices_[0]->client().sn();
            for (int n = 0; !commands_done_; ++n) {
                std::this_thread::sleep_for(1s);
                if (natsConnection_Status(commands_) != NATS_CONN_STATUS_CONNECTED) continue;
                const std::string version = fmt::format("v{}", n);
                msgpack::sbuffer buf;
                msgpack::packer<msgpack::sbuffer> p(buf);
                p.pack_map(3);
                p.pack(std::string("T_sn")).pack(sn);
                p.pack(std::string("T_version")).pack(version);
                p.pack(std::string("T_file")).pack(std::string("http://h/f.bin"));
                if (natsConnection_Publish(commands_, "Up_ProductUpgradetest1", buf.data(),
                                           static_cast<int>(buf.size())) == NATS_OK &&
                    natsConnection_FlushTimeout(commands_, 1000) == NATS_OK) {
                    std::lock_guard g(command_m_);
                    handed_in_.push_back({version, Clock::now()});
                }
            }
        });
    }

    // Stops the load once each device's message in hand is answered (or drain passed).
    void FinishLoad(std::chrono::seconds drain) {
        commands_done_ = true;
        if (command_thread_.joinable()) command_thread_.join();
        for (auto& d : devices_) d->Finish(Clock::now() + drain);
        for (auto& d : devices_) d->Join();
    }

    struct Outcome {
        double recovery = -1;        // seconds from the server back to the first reading answered
        double alarm_recovery = -1;  // the same for alarms (answered once notified and stored)
        int readings_acked = 0, readings_found = 0;
        int alarms_acked = 0, alarms_found = 0;
        int unanswered = 0;
        int answered_in_outage = 0;  // readings answered while the server was away
        int resends = 0;
    };

    // Counts what was answered against what is stored, and the first reading answered once the
    // server was back.
    Outcome Check(Clock::time_point down, Clock::time_point back) {
        Outcome o;
        std::optional<Clock::time_point> first, first_alarm;
        for (auto& d : devices_) {
            const std::string sn = d->client().sn();
            o.unanswered += d->unanswered();
            o.resends += d->resends();
            if (d->alarms()) {
                std::map<std::string, std::string> trails;
                for (const auto& row : Sql(fmt::format(
                         "SELECT t__msid, t__log FROM warning WHERE t_sn = '{}' AND t_tp = 1",
                         sn))) {
                    trails[row[0].value_or("")] = row[1].value_or("");
                }
                for (const Ack& a : d->acks()) {
                    if (a.at >= back && (!first_alarm || a.at < *first_alarm)) first_alarm = a.at;
                    ++o.alarms_acked;
                    auto it = trails.find(std::to_string(a.mid));
                    if (it == trails.end()) {
                        ADD_FAILURE() << "alarm answered, not stored: " << sn << " " << a.mid;
                        continue;
                    }
                    // Each channel's notice has its outcome in the trail.
                    const std::string& t = it->second;
                    int outcomes = 0;
                    std::istringstream lines(t);
                    for (std::string line; std::getline(lines, line);) {
                        if (line.rfind("---->", 0) == 0 && line.find("->", 5) != std::string::npos)
                            ++outcomes;
                    }
                    const bool settled = t.find("[微信]") != std::string::npos &&
                                         t.find("[短信]") != std::string::npos &&
                                         t.find("[电话]") != std::string::npos && outcomes >= 3;
                    EXPECT_TRUE(settled) << sn << " " << a.mid << ":\n" << t;
                    ++o.alarms_found;
                }
                continue;
            }
            std::set<std::pair<std::string, std::int64_t>> rows;
            for (const auto& row : Sql(fmt::format(
                     "SELECT t_id, UNIX_TIMESTAMP(t_time) FROM `z_device_data_{}`", sn))) {
                rows.insert({row[0].value_or(""), std::stoll(row[1].value_or("0"))});
            }
            for (const Ack& a : d->acks()) {
                if (a.at >= back && (!first || a.at < *first)) first = a.at;
                if (a.at >= down && a.at < back) ++o.answered_in_outage;
                for (const char* id : {"1", "2"}) {
                    ++o.readings_acked;
                    if (rows.count({id, a.ut})) {
                        ++o.readings_found;
                    } else {
                        ADD_FAILURE() << "reading answered, not stored: " << sn << " " << a.mid;
                    }
                }
            }
        }
        if (first) o.recovery = Seconds(*first - back);
        if (first_alarm) o.alarm_recovery = Seconds(*first_alarm - back);
        return o;
    }
    static int Occurrences(const std::string& s, const std::string& needle) {
        int n = 0;
        for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
        return n;
    }

    // The summary line, and what every fault test asserts.
    void Report(const std::string& fault, const Outcome& o, const std::string& more = "") {
        const int lost = (o.readings_acked - o.readings_found) + (o.alarms_acked - o.alarms_found);
        std::printf(
            "FAULT %s: recovery %.1f s (alarms %.1f s); readings acknowledged %d, rows found %d; "
            "alarms "
            "acknowledged %d, records found %d; reading messages answered during the fault %d; "
            "messages resent %d; unanswered at the end %d%s; lost %d\n",
            fault.c_str(), o.recovery, o.alarm_recovery, o.readings_acked, o.readings_found,
            o.alarms_acked, o.alarms_found, o.answered_in_outage, o.resends, o.unanswered,
            more.c_str(), lost);
        std::fflush(stdout);
        EXPECT_EQ(lost, 0);
        EXPECT_GE(o.recovery, 0) << "no reading answered after the fault";
        EXPECT_GT(o.alarms_acked, 0);
    }

    // Load for a while before and after a fault: some of it lands on either side.
    static void Settle() { std::this_thread::sleep_for(8s); }

    void TearDown() override {
        FinishLoad(0s);
        devices_.clear();
    }

    static inline std::unique_ptr<e2e::OwnStack> stack_;
    static inline std::unique_ptr<NoticeStandIn> notices_;
    static inline natsConnection* commands_ = nullptr;
    std::vector<std::unique_ptr<LoadDevice>> devices_;
    Clock::time_point started_;
    std::thread command_thread_;
    std::atomic<bool> commands_done_{false};
    std::mutex command_m_;
    std::vector<std::pair<std::string, Clock::time_point>> handed_in_;
};

// A server stopped for `outage` and started again; back is when it answers again.
// down and back: when its port ceased and began again to accept connections.
void ServerDown(e2e::OwnStack& stack, const std::string& server, std::chrono::seconds outage,
                Clock::time_point* down, Clock::time_point* back) {
    ASSERT_TRUE(stack.Stop(server, down));
    std::this_thread::sleep_for(outage);
    ASSERT_TRUE(stack.Start(server, back));
}

TEST_F(FaultServers, BrokerRestarted) {
    const pid_t pid = service_->pid();
    StartLoad();
    Settle();
    Clock::time_point down, back;
    ServerDown(*stack_, "mosquitto", 0s, &down, &back);
    Settle();
    FinishLoad(60s);
    const Outcome o = Check(down, back);
    EXPECT_TRUE(service_->Running());
    EXPECT_EQ(service_->pid(), pid);
    Report("mosquitto restarted", o);
}

TEST_F(FaultServers, DatabaseStoppedForAMinute) {
    const pid_t pid = service_->pid();
    StartLoad();
    Settle();
    Clock::time_point down, back;
    ServerDown(*stack_, "mysql", 60s, &down, &back);
    Settle();
    FinishLoad(60s);
    const Outcome o = Check(down, back);
    EXPECT_TRUE(service_->Running());
    EXPECT_EQ(service_->pid(), pid);
    Report("MariaDB stopped 60 s", o);
}

TEST_F(FaultServers, RedisStoppedForHalfAMinute) {
    const pid_t pid = service_->pid();
    StartLoad();
    Settle();
    Clock::time_point down, back;
    ServerDown(*stack_, "redis", 30s, &down, &back);
    Settle();
    FinishLoad(60s);
    const Outcome o = Check(down, back);
    EXPECT_TRUE(service_->Running());
    EXPECT_EQ(service_->pid(), pid);
    Report("Redis stopped 30 s", o);
}

// Alarms wait on the notification services, and commands come in over the bus: both through a
// restart of nats-server and an outage of three minutes.
TEST_F(FaultServers, NatsRestartedThenStoppedForThreeMinutes) {
    const pid_t pid = service_->pid();
    const auto reconnects = [&] {
        return Occurrences(service_->Log("logx"), "nats 重新连接 OK！");
    };
    StartLoad();
    StartCommands();
    Settle();
    // NATS hands a message only to the subscribers present: a command handed in after the
    // server is back but before the service has subscribed again is gone. Those windows are
    // counted apart.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> gaps;
    Clock::time_point down, back;
    int reconnected = reconnects();
    ServerDown(*stack_, "nats", 0s, &down, &back);
    EXPECT_TRUE(e2e::Eventually([&] { return reconnects() > reconnected; }, 30s, 20ms));
    gaps.push_back({down, Clock::now()});
    const double restart_reconnect = Seconds(Clock::now() - back);
    Settle();
    reconnected = reconnects();
    ServerDown(*stack_, "nats", 180s, &down, &back);
    EXPECT_TRUE(e2e::Eventually([&] { return reconnects() > reconnected; }, 30s, 20ms));
    gaps.push_back({down, Clock::now()});
    const double outage_reconnect = Seconds(Clock::now() - back);
    Settle();
    FinishLoad(150s);
    std::this_thread::sleep_for(5s);  // the last commands' way to the device
    const Outcome o = Check(down, back);
    const auto delivered = devices_[0]->inbox().Versions();
    int commands_lost = 0, lost_in_gap = 0;
    for (const auto& [version, at] : handed_in_) {
        if (delivered.count(version)) continue;
        const bool in_gap = std::any_of(gaps.begin(), gaps.end(), [at = at](const auto& g) {
            return at >= g.first && at <= g.second;
        });
        if (in_gap) {
            ++lost_in_gap;
        } else {
            ++commands_lost;
            ADD_FAILURE() << "command " << version << " handed in " << Seconds(at - started_)
                          << " s into the load never reached the device";
        }
    }
    EXPECT_TRUE(service_->Running());
    EXPECT_EQ(service_->pid(), pid);
    Report("nats-server restarted, then stopped 180 s", o,
           fmt::format("; service back on the bus {:.1f} s after the restart, {:.1f} s after the "
                       "outage; commands handed in {}, delivered {}, lost before the service "
                       "subscribed again {}, lost otherwise {}; notices answered {}",
                       restart_reconnect, outage_reconnect, handed_in_.size(),
                       handed_in_.size() - commands_lost - lost_in_gap, lost_in_gap, commands_lost,
                       notices_->answered()));
}

// Alarms wait a while on the notification services, so that the kill finds some in hand.
TEST_F(FaultServers, ServiceKilledAndStartedAgain) {
    notices_->Delay(2s);
    StartLoad();
    Settle();
    const Clock::time_point down = Clock::now();
    ASSERT_EQ(kill(service_->pid(), SIGKILL), 0);
    ASSERT_TRUE(service_->WaitExit(10s).has_value());
    const Clock::time_point back = Clock::now();  // the recovery includes the start-up
    service_ = std::make_unique<e2e::ServiceProcess>(conf_);
    ASSERT_TRUE(service_->WaitStdout("MQTT ok!", 60s)) << service_->Stdout();
    Settle();
    FinishLoad(60s);
    const Outcome o = Check(down, back);
    EXPECT_TRUE(service_->Running());
    Report("service killed (SIGKILL) and started again", o);
}

}  // namespace
