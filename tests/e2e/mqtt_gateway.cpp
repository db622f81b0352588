// The gateway binary against the local stack, with the tests acting as data loggers through the
// broker: readings stored and answered, repeats, refusals, unknown devices, bad input, the clock
// check, a transient store failure, and a broker restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

using e2e::Gateway;

TEST_F(Gateway, RecordedReadingsAreStoredCachedAndAnswered) {
    auto dev = Device("REC");
    const std::string sn = dev->sn();
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    // t as text, rounding up, a negative value rounding to 0, and a later reading of sensor 1.
    const std::string msg = fmt::format(R"({{"type":1,"mid":{0},"dut":{1},"data":[)"
                                        R"({{"id":1,"t":"25.31","h":40,"s":"库房A","ut":{2}}},)"
                                        R"({{"id":2,"t":-0.01,"h":55.55,"s":"库房A","ut":"{2}"}},)"
                                        R"({{"id":1,"t":4,"h":50,"s":"库房B","ut":{3}}}]}})",
                                        mid, now, now - 60, now - 30);
    ASSERT_EQ(dev->Send(msg), "");
    // Status 1 is the normal answer, as the later tests use it.
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));

    auto rows = Sql(fmt::format(
        "SELECT t_id, t_t, t_rh, t_site, UNIX_TIMESTAMP(t_time), t_sp FROM `z_device_data_{}` "
        "ORDER BY t_time, t_id",
        sn));
    ASSERT_EQ(rows.size(), 3u);
    // The ID of sensor 1's parameter row, which the first stored reading must reference in t_sp.
    const std::string sp1 = Scalar(
        fmt::format("SELECT ID FROM device_sensor_parameter WHERE t_sn='{}' AND t_id=1", sn));
    struct Want {
        const char* id;
        double t, h;
        const char* site;
        std::int64_t ut;
    };
    // Worked values: "25.31" gives 25.4, -0.01 gives 0, 55.55 gives 55.6. Values are rounded to
    // one decimal, upward here, and a negative value near zero becomes 0.
    const Want want[] = {{"1", 25.4, 40, "库房A", now - 60},
                         {"2", 0, 55.6, "库房A", now - 60},
                         {"1", 4, 50, "库房B", now - 30}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*rows[i][0], want[i].id);
        EXPECT_NEAR(std::stod(*rows[i][1]), want[i].t, 1e-4);
        EXPECT_NEAR(std::stod(*rows[i][2]), want[i].h, 1e-4);
        EXPECT_EQ(*rows[i][3], want[i].site);
        EXPECT_EQ(std::stoll(*rows[i][4]), want[i].ut);
    }
    EXPECT_EQ(*rows[0][5], sp1);

    // The newest reading of sensor 1 is cached for an hour; the repeat mark lives 120 s.
    auto cached =
        nlohmann::json::parse(Redis({"GET", "redis_DeviceData:" + sn + "|1"}).value_or("null"));
    ASSERT_TRUE(cached.is_object());
    EXPECT_EQ(cached["T_Site"], "库房B");
    // At most 3600, and above 3500 to allow for the time the test has taken since the write.
    const auto data_ttl = Ttl("redis_DeviceData:" + sn + "|1");
    EXPECT_GT(data_ttl, 3500);
    EXPECT_LE(data_ttl, 3600);
    // The repeat mark's lifetime, 120 s, with the same kind of allowance.
    const auto mark_ttl = Ttl(fmt::format("redisCache_Mid:{}|{}", sn, mid));
    EXPECT_GT(mark_ttl, 100);
    EXPECT_LE(mark_ttl, 120);

    // The device record is written back: monitoring, site, protocol 3.
    ASSERT_TRUE(e2e::Eventually(
        [&] { return Scalar("SELECT t_protocol FROM device WHERE t_sn='" + sn + "'") == "3"; },
        5s));
    // Monitoring on, site taken from the newest reading (库房B), and online.
    auto dev_row = Sql("SELECT t_monitor, t__site, t_online FROM device WHERE t_sn='" + sn + "'");
    ASSERT_EQ(dev_row.size(), 1u);
    EXPECT_EQ(*dev_row[0][0], "1");
    EXPECT_EQ(*dev_row[0][1], "库房B");
    EXPECT_EQ(*dev_row[0][2], "1");
    // The answer is logged as published on /pub/<sn>.
    EXPECT_TRUE(service_->Log("Mqtt").find("-> /pub/" + sn + " " + Return(1, mid, 1)) !=
                std::string::npos);
}

TEST_F(Gateway, RepeatedMidIsAnsweredButNotHandledTwice) {
    auto dev = Device("REP");
    auto other = Device("REP2");
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    // The final 0 sends no device time, so the clock check does not run.
    const std::string msg = sim::ReadingsMessage(1, mid, {{1, 5, 50, "s", now - 10}}, 0);
    ASSERT_EQ(dev->Send(msg), "");
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    ASSERT_EQ(dev->Send(msg), "");
    // Both sends are answered, each with the same status 1 reply.
    ASSERT_TRUE(e2e::Eventually([&] { return CountMid(*dev, mid) == 2; }, 10s));
    for (const auto& r : dev->All()) EXPECT_EQ(r.text, Return(1, mid, 1));
    // One row and nothing archived: the repeated message was answered but not stored again.
    EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", dev->sn())), "1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_data_old WHERE t_sn='" + dev->sn() + "'"), "0");
    EXPECT_TRUE(service_->Log("logx").find(
                    fmt::format("SnMid 重复发送！！ {}|{}", dev->sn(), mid)) != std::string::npos);

    // The same mid from another device is its own message.
    ASSERT_EQ(other->Send(sim::ReadingsMessage(1, mid, {{1, 6, 50, "s", now - 10}}, 0)), "");
    EXPECT_EQ(ReplyText(*other, mid), Return(1, mid, 1));
    EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", other->sn())), "1");

    // Alarm messages (type 2) are marked for 7 days.
    const std::int64_t alarm_mid = sim::FreshMid();
    ASSERT_EQ(dev->Send(fmt::format(R"({{"type":2,"mid":{},"data":[]}})", alarm_mid)), "");
    const std::string alarm_key = fmt::format("redisCache_Mid:{}|{}", dev->sn(), alarm_mid);
    ASSERT_TRUE(e2e::Eventually([&] { return Ttl(alarm_key) > 0; }, 10s));
    // 604800 s is 7 days; 60 s is allowed for elapsed time.
    EXPECT_GT(Ttl(alarm_key), 604800 - 60);
}

TEST_F(Gateway, FutureReadingsAreRefusedWithStatus3) {
    auto dev = Device("FUT");
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    ASSERT_EQ(
        dev->Send(sim::ReadingsMessage(
            1, mid, {{1, 1, 50, "s", now - 5}, {1, 2, 50, "s", now + 20}, {2, 3, 50, "s", now - 4}},
            0)),
        "");
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 3));
    EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", dev->sn())), "2");

    // Exactly 10 s ahead of the test's clock is never more than 10 s ahead of the service's.
    const std::int64_t mid2 = sim::FreshMid();
    // Exactly 10 s ahead is accepted and stored, giving a third row.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, mid2, {{1, 4, 50, "s", sim::NowUnix() + 10}}, 0)),
              "");
    EXPECT_EQ(ReplyText(*dev, mid2), Return(1, mid2, 1));
    EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", dev->sn())), "3");
}

TEST_F(Gateway, RepeatedReadingReplacesTheRowAndArchivesTheOldValues) {
    auto dev = Device("ARC");
    const std::int64_t ut = sim::NowUnix() - 100;
    const std::int64_t mid1 = sim::FreshMid(), mid2 = sim::FreshMid();
    // Both readings have the same sensor and ut, so the second replaces the first.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, mid1, {{1, 5, 50, "old", ut}}, 0)), "");
    ASSERT_EQ(ReplyText(*dev, mid1), Return(1, mid1, 1));
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, mid2, {{1, 7.5, 60, "it's new", ut}}, 0)), "");
    ASSERT_EQ(ReplyText(*dev, mid2), Return(1, mid2, 1));

    auto rows = Sql(fmt::format("SELECT t_t, t_rh, t_site FROM `z_device_data_{}`", dev->sn()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(std::stod(*rows[0][0]), 7.5, 1e-4);
    EXPECT_NEAR(std::stod(*rows[0][1]), 60, 1e-4);
    EXPECT_EQ(*rows[0][2], "it's new");
    // The replaced values go to device_data_old with t_operation 2 and an empty t_uuid. The quote
    // in "it's new" is stored as sent.
    auto old =
        Sql("SELECT t_id, t_t, t_rh, t__site, UNIX_TIMESTAMP(t_time), t_operation, t_uuid "
            "FROM device_data_old WHERE t_sn='" +
            dev->sn() + "'");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(*old[0][0], "1");
    EXPECT_NEAR(std::stod(*old[0][1]), 5, 1e-4);
    EXPECT_NEAR(std::stod(*old[0][2]), 50, 1e-4);
    EXPECT_EQ(*old[0][3], "old");
    EXPECT_EQ(std::stoll(*old[0][4]), ut);
    EXPECT_EQ(*old[0][5], "2");
    EXPECT_EQ(*old[0][6], "");
}

TEST_F(Gateway, TransientStoreFailureIsNotAcknowledgedAndTheResendIsStored) {
    auto dev = Device("TRN");
    const std::string table = fmt::format("`z_device_data_{}`", dev->sn());
    // A trigger on the device's own readings table refuses every insert until it is dropped.
    Sql(
        fmt::format("CREATE TRIGGER `block_{}` BEFORE INSERT ON {} FOR EACH ROW "
                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'store unavailable'",
                    dev->sn(), table));
    const std::int64_t mid = sim::FreshMid();
    const std::string msg = sim::ReadingsMessage(1, mid, {{1, 3, 40, "s", sim::NowUnix() - 5}}, 0);
    ASSERT_EQ(dev->Send(msg), "");
    const std::string key = fmt::format("{}|{}", dev->sn(), mid);
    // The error line ends with "<sn>|<mid>". The repeat mark is removed, and the 300 ms wait
    // confirms no answer was sent.
    ASSERT_TRUE(service_->WaitLog("logxE", "记录数据 存储失败，不回复，等待设备重发 " + key, 10s))
        << service_->Log("logxE");
    EXPECT_EQ(Redis({"EXISTS", "redisCache_Mid:" + key}), "0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CountMid(*dev, mid), 0u);

    // Once the table takes rows again, the device's resend of the same message is stored.
    Sql(fmt::format("DROP TRIGGER `block_{}`", dev->sn()));
    ASSERT_EQ(dev->Send(msg), "");
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    // The resend is stored once and answered.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + table), "1");
}

// Failures that a resend cannot cure are answered, so the device does not resend for ever: no
// readings table, and a value the column refuses (a site longer than the column).
TEST_F(Gateway, PermanentStoreFailuresAreStillAnswered) {
    struct Case {
        std::string name;
        bool readings_table;
        std::string site;
        std::string error;
    };
    // 1146 and 1406 are MySQL's error numbers for a missing table and for data too long for a
    // column.
    for (const Case& c : {Case{"NOTAB", false, "s", "1146"},
                          Case{"LONGSITE", true, std::string(250, 'x'), "1406"}}) {
        // The third argument leaves out the readings table in the NOTAB case.
        auto dev = Device(c.name, 1, c.readings_table);
        const std::int64_t mid = sim::FreshMid();
        ASSERT_EQ(
            dev->Send(sim::ReadingsMessage(1, mid, {{1, 3, 40, c.site, sim::NowUnix() - 5}}, 0)),
            "");
        EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1)) << c.name;
        EXPECT_NE(service_->Log("logxE").find(c.error), std::string::npos) << c.name;
    }
}

TEST_F(Gateway, RealtimeReadingsRefreshTheCacheOnlyAndStopAtAMissingSensor) {
    auto dev = Device("RT");
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    // Sensor 9 does not exist, so handling stops there. Sensor 1 is cached (3.33 becomes 3.4),
    // sensor 2 after it is not, nothing is stored and no answer is sent.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(
                  0, mid, {{1, 3.33, 40, "rt", now}, {9, 1, 1, "x", now}, {2, 1, 1, "x", now}}, 0)),
              "");
    ASSERT_TRUE(
        service_->WaitLog("logx", "实时数据 传感器不存在 跳过处理 " + dev->sn() + "9", 10s));
    auto cached = nlohmann::json::parse(
        Redis({"GET", "redis_DeviceData:" + dev->sn() + "|1"}).value_or("null"));
    ASSERT_TRUE(cached.is_object());
    EXPECT_NEAR(cached["T_t"].get<double>(), 3.4, 1e-4);
    EXPECT_EQ(Redis({"EXISTS", "redis_DeviceData:" + dev->sn() + "|2"}), "0");
    EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", dev->sn())), "0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CountMid(*dev, mid), 0u);
}

TEST_F(Gateway, UnknownDeviceIsRecordedWithoutReply) {
    const std::string sn = Sn("UNKNOWN");
    // A bare client: no device record exists for this serial.
    auto dev = Client(sn);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, sim::FreshMid(),
                                                 {{1, 1, 1, "s", sim::NowUnix()}}, 0)),
                  "");
    }
    ASSERT_TRUE(e2e::Eventually(
        [&] {
            // The router's line (the broker's connect event logs its own, with a label before).
            const std::string line = "[I]  没有该设备： " + sn;
            auto log = service_->Log("logx");
            // Finds the line, then a second occurrence after it, so each of the two messages was
            // logged.
            auto first = log.find(line);
            return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
        },
        10s));
    // Two messages, but the unknown serial is recorded once.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_sn_old WHERE t_sn='" + sn + "'"), "1");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(dev->All().empty());
}

TEST_F(Gateway, BadTopicsAndBadJsonAreDroppedWithTheirLogLines) {
    auto dev = Device("BAD");
    const std::string sn = dev->sn();
    struct Case {
        std::string topic, payload, log;
    };
    // In order: a topic with an extra segment, a serial shorter than 4 characters, text that is
    // not JSON, a type given as a string, and a mid with a fraction.
    const Case cases[] = {
        {"/sub/" + sn + "/x", R"({"type":1,"mid":11})", "订阅地址错误 len(topicNameS) != 3 4"},
        {"/sub/ABC", R"({"type":1,"mid":12})", "订阅地址错误 len(Sn) < 4 ABC"},
        {"/sub/" + sn, "not json", "JSON反序列化失败[Ms_Project] not json"},
        {"/sub/" + sn, R"({"type":"1","mid":13})",
         R"(JSON反序列化失败[Ms_Project] {"type":"1","mid":13})"},
        {"/sub/" + sn, R"({"type":1,"mid":1.5})",
         R"(JSON反序列化失败[Ms_Project] {"type":1,"mid":1.5})"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(dev->SendOn(c.topic, c.payload), "");
        EXPECT_TRUE(service_->WaitLog("logx", c.log, 10s)) << c.log;
    }
    // A reading list that is not a list: the envelope passes, the readings do not.
    ASSERT_EQ(dev->Send(R"({"type":1,"mid":14,"data":{"id":1}})"), "");
    EXPECT_TRUE(service_->WaitLog("logx", "JSON反序列化失败[Ms_project_1],err=", 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(dev->All().empty());
    // None of the dropped messages left a repeat mark.
    for (int mid : {11, 12, 13}) {
        EXPECT_EQ(Redis({"EXISTS", fmt::format("redisCache_Mid:{}|{}", sn, mid)}), "0") << mid;
    }
    EXPECT_TRUE(service_->Running());
}

TEST_F(Gateway, ClockDriftIsLoggedAndCorrectedAtMostOnceIn120s) {
    auto dev = Device("CLK");
    const std::string sn = dev->sn();
    // Only remarks starting with 时间相差, in insertion order.
    auto device_logs = [&] {
        // The clock entries (the broker's connect event leaves a 103 entry of its own).
        return Sql("SELECT t__remark FROM warning WHERE t_tp=103 AND t_sn='" + sn +
                   "' AND t__remark LIKE '时间相差%' ORDER BY ID");
    };
    const std::int64_t mid1 = sim::FreshMid();
    const std::int64_t before = sim::NowUnix();
    // The device time is 100 s behind. The remark reads 100 or 101 depending on whether a second
    // boundary passes before the check.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, mid1, {}, before - 100)), "");
    EXPECT_EQ(ReplyText(*dev, mid1), Return(1, mid1, 1));
    auto time_msg =
        dev->WaitFor([](const nlohmann::json& j) { return j.value("type", 0) == 99; }, 10s);
    ASSERT_TRUE(time_msg);
    EXPECT_EQ((*time_msg)["data"]["date"].get<std::string>().size(), 19u);
    const auto ut = (*time_msg)["data"]["ut"].get<std::int64_t>();
    EXPECT_LE(std::llabs(ut - sim::NowUnix()), 5);
    EXPECT_LE(std::llabs((*time_msg)["mid"].get<std::int64_t>() - ut), 1);
    ASSERT_TRUE(e2e::Eventually([&] { return device_logs().size() == 1; }, 5s));
    const std::string remark = *device_logs()[0][0];
    EXPECT_TRUE(remark == "时间相差：100" || remark == "时间相差：101") << remark;
    // The guard key lives 120 s; while it exists no further time message is sent.
    const auto guard_ttl = Ttl("redis_V3MqttControllers:" + sn + "RTC_TimeStr");
    EXPECT_GT(guard_ttl, 100);
    EXPECT_LE(guard_ttl, 120);

    // Drifting again within 120 s: logged again, but no second time message.
    const std::int64_t mid2 = sim::FreshMid();
    // 50 s ahead, within the guard's lifetime: a second log entry but no second type 99.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, mid2, {}, sim::NowUnix() + 50)), "");
    EXPECT_EQ(ReplyText(*dev, mid2), Return(1, mid2, 1));
    ASSERT_TRUE(e2e::Eventually([&] { return device_logs().size() == 2; }, 5s));
    // A message without a device time is not checked.
    const std::int64_t mid3 = sim::FreshMid();
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, mid3, {}, 0)), "");
    EXPECT_EQ(ReplyText(*dev, mid3), Return(1, mid3, 1));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(device_logs().size(), 2u);
    // Still exactly one time message over all three sends.
    EXPECT_EQ(dev->Count([](const nlohmann::json& j) { return j.value("type", 0) == 99; }), 1u);
}

// The answers of many workers leave through one connection, written by whichever thread holds it
// at the moment: under a burst, each device still gets its reply before the time message its
// handler made after the reply.
TEST_F(Gateway, AnswersToOneDeviceLeaveInTheOrderTheyWereMade) {
    std::vector<std::unique_ptr<sim::DeviceClient>> devs;
    for (int i = 0; i < 12; ++i) devs.push_back(Device(fmt::format("ORD{}", i)));
    std::vector<std::int64_t> mids;
    for (auto& d : devs) {
        mids.push_back(sim::FreshMid());
        // Each device's time is 100 s off, so each handler sends the reply and then a time
        // message; twelve at once make a burst.
        ASSERT_EQ(d->Send(sim::ReadingsMessage(1, mids.back(), {}, sim::NowUnix() - 100)), "");
    }
    const auto is_time = [](const nlohmann::json& j) { return j.value("type", 0) == 99; };
    for (std::size_t i = 0; i < devs.size(); ++i) {
        sim::DeviceClient& d = *devs[i];
        ASSERT_TRUE(d.WaitFor(is_time, 10s)) << d.sn();
        std::vector<std::string> order;
        for (const auto& r : d.All()) {
            auto j = nlohmann::json::parse(r.text, nullptr, false);
            // Skips received texts that are not JSON instead of failing the parse.
            if (j.is_discarded()) continue;
            if (j.value("mid", std::int64_t{0}) == mids[i]) order.push_back("reply");
            if (is_time(j)) order.push_back("time");
        }
        EXPECT_EQ(order, (std::vector<std::string>{"reply", "time"})) << d.sn();
    }
}

TEST_F(Gateway, HostileInputIsLoggedAndLeavesTheStoreIntact) {
    auto dev = Device("HOST");
    // Quotes, a backtick, a semicolon and a comment marker in a serial. It is compared byte for
    // byte with what was stored.
    const std::string hostile = Sn("x`'\"; DROP TABLE device; --");
    const std::int64_t mid = sim::FreshMid();
    // A hostile serial number is only recorded, as sent.
    ASSERT_EQ(dev->SendOn("/sub/" + hostile,
                          sim::ReadingsMessage(1, mid, {{1, 1, 1, "s", sim::NowUnix()}}, 0)),
              "");
    ASSERT_TRUE(e2e::Eventually(
        [&] {
            for (const auto& row : Sql("SELECT t_sn FROM device_sn_old")) {
                if (row[0] == hostile) return true;
            }
            return false;
        },
        10s));
    // Hostile nesting and a large payload: logged and dropped; a large site text is stored.
    ASSERT_EQ(dev->Send(R"({"type":1,"mid":1,"x":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}"),
              "");
    EXPECT_TRUE(service_->WaitLog("logx", "nested deeper than", 10s));
    const std::int64_t big_mid = sim::FreshMid();
    // A 150-character site followed by 1 MiB of trailing spaces is still parsed, stored whole and
    // answered.
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(
                            1, big_mid, {{1, 2, 2, std::string(150, 's'), sim::NowUnix()}}, 0) +
                        std::string(1 << 20, ' ')),
              "");
    EXPECT_EQ(ReplyText(*dev, big_mid), Return(1, big_mid, 1));
    EXPECT_EQ(Scalar(fmt::format("SELECT LENGTH(t_site) FROM `z_device_data_{}`", dev->sn())),
              "150");
    // The device table still has this device's row after the hostile serial was handled.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device WHERE t_sn='" + dev->sn() + "'"), "1");
    EXPECT_TRUE(service_->Running());
}

TEST(GatewayWithoutBroker, RetriesAFailedConnectWithoutLimit) {
    // Its own schema, Redis database and port, so it does not touch the shared gateway fixture.
    const std::string schema = stack_env::CreateScratchSchema();
    std::string conf =
        stack_env::ServiceConf(schema, stack_env::ScratchRedisDb(), stack_env::FreePort());
    // Nothing listens on this port.
    conf = stack_env::ReplaceSetting(conf, "MqttServer_Url",
                                     fmt::format("127.0.0.1:{}", stack_env::FreePort()));
    {
        // Scoped so the service process ends before its schema is dropped.
        e2e::ServiceProcess service(conf);
        const auto failures = [&] {
            const std::string log = service.Log("logx");
            std::size_t n = 0;
            for (auto p = log.find("MqttServer 连接MQTT失败 [cli.Connect]"); p != std::string::npos;
                 p = log.find("MqttServer 连接MQTT失败 [cli.Connect]", p + 1))
                ++n;
            return n;
        };
        // At least two logged connect failures within 30 s show that the service retries, and it
        // is still running afterwards.
        EXPECT_TRUE(e2e::Eventually([&] { return failures() >= 2; }, 30s)) << service.Log("logx");
        EXPECT_NE(service.Stdout().find("err!!!!!! 连接MQTT失败:"), std::string::npos);
        EXPECT_NE(service.Log("logx").find("err!!!!!! Run_MqttServer: 连接MQTT失败："),
                  std::string::npos);
        EXPECT_TRUE(service.Running());
    }
    stack_env::DropSchema(schema);
}

// Last: it restarts the shared broker.
TEST_F(Gateway, ReceivesAgainAfterTheBrokerRestarts) {
    auto dev = Device("RST");
    const std::string script = std::string(SOURCE_DIR) + "/scripts/stack.sh restart-mosquitto";
    // Restarts the shared broker; the test suite's own client must reconnect before anything is
    // sent.
    ASSERT_EQ(std::system(("bash " + script + " > /dev/null").c_str()), 0);
    ASSERT_TRUE(e2e::Eventually([&] { return dev->IsConnected(); }, 20s));
    std::int64_t mid = 0;
    // Sends a fresh mid and waits up to 1 s for its answer, repeating for up to 40 s. The 0 ms
    // pause is enough because WaitMid already waits.
    const bool answered = e2e::Eventually(
        [&] {
            mid = sim::FreshMid();
            dev->Send(sim::ReadingsMessage(1, mid, {}, 0));
            return dev->WaitMid(mid, 1s).has_value();
        },
        40s, 0ms);
    EXPECT_TRUE(answered) << service_->Log("logxE");
    EXPECT_TRUE(service_->Running());
    EXPECT_NE(service_->Log("logxE").find("err!!!!!! Run_MqttServer:"), std::string::npos);
    // A new session connected and subscribed once more; each connected session exactly once.
    const auto count = [](const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    };
    // Each session logs this banner. There must be at least two, the first and one after the
    // restart.
    const std::size_t sessions =
        count(service_->Log("logx"), "============Run_MqttServer=============");
    EXPECT_GE(sessions, 2u);
    const std::size_t failed = count(service_->Log("logx"), "连接MQTT失败 [cli.Connect]");
    // "MQTT ok!" is printed once for each session that connected, which is every banner minus the
    // failed connects.
    EXPECT_EQ(count(service_->Stdout(), "MQTT ok!"), sessions - failed);
}

}  // namespace
