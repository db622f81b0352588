// Device presence in process: broker client events handed to the handlers as the session hands
// them (MessageConnected, MessageDisconnected, PostBrokerEvent), against the local stack. The
// link flags, T_mqttid and monitoring flag of the device and its sensors, the 103 and 1001 log
// entries, short serials, the events of one device kept in arrival order, and the pending
// parameter writes pushed 10 s after a connect, in order.
#include "MqttServer/MqttClients.h"
#include "in_process_gateway.h"

namespace {

using namespace std::chrono_literals;
using in_process::Eventually;

class Presence : public in_process::Gateway {
  protected:
    static void SetUpTestSuite() { Start("presence"); }
    static void TearDownTestSuite() { Stop(); }

    static std::string Topic(const std::string& client, const char* event) {
        return fmt::format("$SYS/brokers/test/clients/{}/{}", client, event);
    }
    static std::string Event(const std::string& client, const std::string& user,
                             const std::string& reason = "") {
        return fmt::format(
            R"({{"clientid":"{}","username":"{}","ipaddress":"10.1.2.3","reason":"{}","ts":1}})",
            client, user, reason);
    }
    static void Connected(const std::string& client, const std::string& user) {
        MqttServer::MessageConnected(Topic(client, "connected"), Event(client, user));
    }
    static void Disconnected(const std::string& client, const std::string& user,
                             const std::string& reason) {
        MqttServer::MessageDisconnected(Topic(client, "disconnected"), Event(client, user, reason));
    }
    // t_online, t_online_s, t_monitor and t_mqttid of the device, and the flags of its sensors.
    static std::string Flags(const std::string& sn) {
        std::string out;
        for (const auto& r :
             Sql(fmt::format("SELECT t_online, t_online_s, t_monitor, t_mqttid FROM device WHERE "
                             "t_sn = '{}'",
                             sn))) {
            out += fmt::format("{}/{}/{}/{}", *r[0], *r[1], *r[2], r[3].value_or(""));
        }
        for (const auto& r : Sql(fmt::format("SELECT t_online, t_online_s FROM device_sensor WHERE "
                                             "t_sn = '{}' ORDER BY t_id",
                                             sn))) {
            out += fmt::format(" {}/{}", *r[0], *r[1]);
        }
        return out;
    }
    static std::vector<stack_env::SqlRow> Logs(const std::string& sn) {
        return Sql(fmt::format(
            "SELECT t_tp, t__remark, t_id FROM warning WHERE t_sn = '{}' ORDER BY ID", sn));
    }
};

TEST_F(Presence, ConnectsAndDisconnectsMarkTheirLinkAndLeaveLogEntries) {
    const std::string sn = fmt::format("PRS{}", getpid());
    ASSERT_EQ(sim::RegisterDevice(sn, 2), "");
    Sql(
        fmt::format("UPDATE device SET t_online = 0, t_online_s = 0, t_monitor = 1 WHERE t_sn = "
                    "'{}'",
                    sn));
    struct Step {
        std::function<void()> event;
        std::string flags;   // device online/online_s/monitor/mqttid, then each sensor
        std::string remark;  // of the log entry it stores
    };
    const std::vector<Step> steps = {
        {[&] { Connected(sn, "dev"); }, "1/0/0/it1 1/0 1/0", "主网络|IP:10.1.2.3"},
        {[&] { Connected(sn + "_s", "dev_s"); }, "1/1/0/it1 1/1 1/1", "备用网络|IP:10.1.2.3"},
        {[&] { Disconnected(sn, "dev", "normal"); }, "2/1/0/it1 2/1 2/1", "主网络|客户端主动断开"},
        {[&] { Disconnected(sn + "_s", "dev_s", "keepalive_timeout"); }, "2/2/0/it1 2/2 2/2",
         "备用网络|设备异常掉线，keepalive 超时"},
        {[&] { Disconnected(sn + "_x", "dev", "no such reason"); }, "2/2/0/it1 2/2 2/2", "主网络|"},
        {[&] { Disconnected(sn, "dev", ""); }, "2/2/0/it1 2/2 2/2", "主网络|"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].event();
        EXPECT_EQ(Flags(sn), steps[i].flags);
        const auto logs = Logs(sn);
        ASSERT_EQ(logs.size(), i + 1);
        EXPECT_EQ(logs.back()[0], i < 2 ? "103" : "1001");
        EXPECT_EQ(logs.back()[1], steps[i].remark);
        EXPECT_EQ(logs.back()[2], "-1");
    }

    // Serials of fewer than 5 bytes change nothing and log no device line.
    for (const char* client : {"abc", "abcd_x", "abcd"}) {
        Connected(client, "dev");
        Disconnected(client, "dev", "normal");
    }
    EXPECT_EQ(Log().find("没有该设备： abcd"), std::string::npos);
    // Undecodable events are logged as errors.
    MqttServer::MessageConnected(Topic(sn, "connected"), R"({"clientid":7})");
    EXPECT_NE(Log().find(R"(JSON反序列化失败[Ms_Project] {"clientid":7})"), std::string::npos);
    EXPECT_EQ(Logs(sn).size(), steps.size());
}

// Many events of one device queued at once are handled in the order they arrived: the last one
// decides the flags, whatever the workers' timing.
TEST_F(Presence, EventsOfOneDeviceAreHandledInArrivalOrder) {
    const std::string sn = fmt::format("ORD{}", getpid());
    ASSERT_EQ(sim::RegisterDevice(sn, 1), "");
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(
                MqttServer::PostBrokerEvent(Topic(sn, "connected"), Event(sn, "dev"), true));
            ASSERT_TRUE(MqttServer::PostBrokerEvent(Topic(sn, "disconnected"),
                                                    Event(sn, "dev", "tcp_closed"), false));
        }
        ASSERT_TRUE(Eventually([&] { return Logs(sn).size() == 20u * (round + 1); }, 30s));
        EXPECT_EQ(Flags(sn).substr(0, 2), "2/") << round;
        const auto logs = Logs(sn);
        for (std::size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(logs[i][0], i % 2 == 0 ? "103" : "1001") << i;
        }
    }
}

TEST_F(Presence, PendingWritesArePushedTenSecondsAfterAConnectInOrder) {
    const std::string sn = fmt::format("PND{}", getpid()), quick = fmt::format("QCK{}", getpid());
    for (const auto& s : {sn, quick}) {
        ASSERT_EQ(sim::RegisterDevice(s, 2), "");
        Sql(fmt::format("UPDATE device SET t_online = 2, t_online_s = 0 WHERE t_sn = '{}'", s));
        for (const char* sql :
             {"INSERT INTO device_parameter (t_sn, t_name, t__state, t__send_state, create_time, "
              "update_time) VALUES ('{}', 'older', 2, 0, NOW(), NOW())",
              "INSERT INTO device_parameter (t_sn, t_name, t__state, t__send_state, create_time, "
              "update_time) VALUES ('{}', 'newest', 2, 0, NOW(), NOW())",
              "INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__state, t__send_state, "
              "create_time, update_time) VALUES ('{}', 2, 's2', 2, 0, NOW(), NOW())",
              "INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__state, t__send_state, "
              "create_time, update_time) VALUES ('{}', 1, 's1', 2, 0, NOW(), NOW())"}) {
            Sql(fmt::format(fmt::runtime(sql), s));
        }
    }
    // Client ids of other serials: the broker's own events for these connections must not count.
    sim::DeviceClient dev(conf::MqttServer_Url, sn, "L" + sn + "_listen"),
        other(conf::MqttServer_Url, quick, "L" + quick + "_listen");
    ASSERT_EQ(dev.Connect(), "");
    ASSERT_EQ(other.Connect(), "");

    const auto connected_at = std::chrono::steady_clock::now();
    Connected(sn, "dev");
    // Connected and gone again at once: still offline when the push comes, nothing is sent.
    Connected(quick, "dev");
    Disconnected(quick, "dev", "tcp_closed");

    ASSERT_TRUE(Eventually([&] { return dev.All().size() >= 3; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 9500ms);
    std::vector<std::string> got;
    for (const auto& r : dev.All()) {
        auto j = nlohmann::json::parse(r.text);
        got.push_back(j["type"] == 4 ? j["data"]["name"].get<std::string>()
                                     : j["data"][0]["name"].get<std::string>());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"newest", "s1", "s2"}));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(other.All().empty());
    EXPECT_NE(Log().find("Pu_DeviceParameter 设备不在线： " + quick), std::string::npos);
}

// A log entry the store refuses for the moment is not dropped: the event is tried again and
// leaves one entry (a disconnect notifies once, after it is stored).
TEST_F(Presence, AnEventWhoseLogEntryIsNotStoredIsTriedAgain) {
    const std::string sn = fmt::format("LGF{}", getpid());
    ASSERT_EQ(sim::RegisterDevice(sn, 1), "");
    struct Case {
        bool connected;
        std::string flags;  // the device's link flag once the event reached the store
        std::string code;   // of the log entry
    };
    const std::vector<Case> cases = {{true, "1/", "103"}, {false, "2/", "1001"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        const auto count = [&](const std::string& needle) {
            std::size_t n = 0;
            const std::string log = Log();
            for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
                ++n;
            return n;
        };
        const std::size_t refused_before = count("Add_Warning err:");
        Sql(
            fmt::format("CREATE TRIGGER `refuse_{}` BEFORE INSERT ON `warning` FOR EACH ROW IF "
                        "NEW.t_sn = '{}' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'store "
                        "unavailable'; END IF",
                        c.code, sn));
        ASSERT_TRUE(MqttServer::PostBrokerEvent(
            Topic(sn, c.connected ? "connected" : "disconnected"),
            Event(sn, "dev", c.connected ? "" : "tcp_closed"), c.connected));
        ASSERT_TRUE(Eventually([&] { return count("Add_Warning err:") > refused_before; }, 10s));
        EXPECT_EQ(Flags(sn).substr(0, 2), c.flags);
        EXPECT_EQ(Logs(sn).size(), i);
        Sql(fmt::format("DROP TRIGGER `refuse_{}`", c.code));

        ASSERT_TRUE(Eventually([&] { return Logs(sn).size() == i + 1; }, 15s));
        EXPECT_EQ(Logs(sn).back()[0], c.code);
        std::this_thread::sleep_for(1500ms);  // a second entry would come with the next attempt
        EXPECT_EQ(Logs(sn).size(), i + 1);
    }
}

}  // namespace
