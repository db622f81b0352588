// Device alarms (type 2) and events (type 12) through the broker: the stored records and their
// remarks, refusals of future alarms, the alarm repeat mark, a missing sensor, the monitoring task
// periods and flag, and an alarm that cannot be stored.
#include <fmt/format.h>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::Gateway;

class AlarmsEvents : public Gateway {
  protected:
    // A registered device of company 7 (sensors 1 and 2 with limits -20..8 °C, 0..100 %RH).
    std::unique_ptr<sim::DeviceClient> CompanyDevice(const std::string& name) {
        auto d = Device(name);
        UpdateDevice(d->sn(), "t_pid = 7");
        return d;
    }
    static std::string Alarm(std::int64_t tp, std::int64_t id, double t, double h, std::int64_t ut,
                             std::int64_t fut) {
        return fmt::format(R"({{"tp":{},"id":{},"t":{},"h":{},"ut":{},"fut":{}}})", tp, id, t, h,
                           ut, fut);
    }
    static std::string Event(std::int64_t tp, const std::string& text, std::int64_t ut,
                             std::int64_t fut = 0) {
        return fmt::format(R"({{"tp":{},"msg":"{}","ut":{},"fut":{}}})", tp, text, ut, fut);
    }
    static std::string Message(std::int64_t type, std::int64_t mid,
                               const std::vector<std::string>& items) {
        return fmt::format(R"({{"type":{},"mid":{},"data":[{}]}})", type, mid,
                           fmt::join(items, ","));
    }
    // The device's warning rows in insertion order, as the columns asked for.
    static std::vector<stack_env::SqlRow> Warnings(const std::string& sn, const std::string& cols) {
        // Not the connection log entries of the broker's events.
        return Sql(fmt::format(
            "SELECT {} FROM warning WHERE t_sn = '{}' AND t_tp NOT IN (103, 1001) ORDER BY ID",
            cols, sn));
    }
    static std::string Monitor(const std::string& sn) {
        return Scalar(fmt::format("SELECT t_monitor FROM device WHERE t_sn = '{}'", sn));
    }
};

TEST_F(AlarmsEvents, AlarmsAreStoredWithTheirRemarksAndAnswered) {
    auto dev = CompanyDevice("ALARMS01");
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    ASSERT_EQ(
        dev->Send(Message(
            2, mid,
            {Alarm(1, 1, 31.25, 50, now - 5, now - 5), Alarm(4, 2, 3, 55.5, now - 5, now - 3605),
             Alarm(20, 1, 3, 50, now - 5, now - 90066), Alarm(7, 2, -25.55, 50, now - 5, 0)})),
        "");
    EXPECT_EQ(ReplyText(*dev, mid), Return(2, mid, 1));

    const auto rows = Warnings(dev->sn(),
                               "t_tp, t_id, t__remark, t__d_name, t__d_s_name, t__msid, "
                               "t_pid, t__state, UNIX_TIMESTAMP(t__ut), "
                               "UNIX_TIMESTAMP(t_f_ut)");
    ASSERT_EQ(rows.size(), 4u);
    const std::string pre_limits = "(↓0~↑0),";  // the pre-alarm limits are not set
    const std::vector<std::vector<std::string>> want = {
        {"1", "1", "当前温度:31.3 (↓-20~↑8),", "sensor 1", std::to_string(now - 5)},
        {"4", "2", "当前湿度:55.5 (↓0~↑100),已持续 1小时 ", "sensor 2", std::to_string(now - 3605)},
        {"20", "1", "已持续 1天 1小时 1分钟 1秒", "sensor 1", std::to_string(now - 90066)},
        {"7", "2", "当前温度:-25.5 " + pre_limits, "sensor 2", std::to_string(now - 5)},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(r[0], want[i][0]) << i;
        EXPECT_EQ(r[1], want[i][1]) << i;
        EXPECT_EQ(r[2], want[i][2]) << i;
        EXPECT_EQ(r[3], "sim " + dev->sn()) << i;
        EXPECT_EQ(r[4], want[i][3]) << i;
        EXPECT_EQ(r[5], std::to_string(mid)) << i;
        EXPECT_EQ(r[6], "7") << i;
        EXPECT_EQ(r[7], "1") << i;
        EXPECT_EQ(r[8], std::to_string(now - 5)) << i;
        EXPECT_EQ(r[9], want[i][4]) << i;
    }
    EXPECT_TRUE(e2e::Eventually([&] { return Monitor(dev->sn()) == "1"; }, 5s));
}

TEST_F(AlarmsEvents, FutureAlarmsMissingSensorsAndRepeatsAreNotStored) {
    auto dev = CompanyDevice("REFUSED01");
    const std::int64_t now = sim::NowUnix();

    // Stamped 11 s ahead: refused with status 3; the alarm before it is stored.
    const std::int64_t future = sim::FreshMid();
    ASSERT_EQ(dev->Send(Message(2, future,
                                {Alarm(2, 1, 9, 50, now - 1, 0), Alarm(2, 2, 9, 50, now + 11, 0)})),
              "");
    EXPECT_EQ(ReplyText(*dev, future), Return(2, future, 3));
    EXPECT_EQ(Warnings(dev->sn(), "t_id").size(), 1u);

    // A missing sensor ends the message's alarms there; the reply says 1.
    const std::int64_t missing = sim::FreshMid();
    ASSERT_EQ(dev->Send(Message(2, missing,
                                {Alarm(2, 1, 9, 50, now - 1, 0), Alarm(2, 9, 9, 50, now - 1, 0),
                                 Alarm(2, 2, 9, 50, now - 1, 0)})),
              "");
    EXPECT_EQ(ReplyText(*dev, missing), Return(2, missing, 1));
    EXPECT_EQ(Warnings(dev->sn(), "t_id").size(), 2u);
    EXPECT_TRUE(service_->WaitLog("logx", " 传感器ID 不存在", 5s));

    // The alarm repeat mark holds a message whose envelope mark is gone, for 60 s.
    const std::string key = fmt::format("redis_WarningNum:{}|{}", dev->sn(), missing);
    EXPECT_GT(Ttl(key), 50);
    EXPECT_LE(Ttl(key), 60);
    Redis({"DEL", fmt::format("redisCache_Mid:{}|{}", dev->sn(), missing)});
    ASSERT_EQ(dev->Send(Message(2, missing, {Alarm(2, 1, 9, 50, now - 1, 0)})), "");
    EXPECT_TRUE(e2e::Eventually([&] { return CountMid(*dev, missing) == 2; }, 10s));
    EXPECT_TRUE(service_->WaitLog("logx", " 存在报警 跳过:", 5s));
    EXPECT_EQ(Warnings(dev->sn(), "t_id").size(), 2u);
}

TEST_F(AlarmsEvents, EventsKeepTheTaskPeriodsAndTheMonitoringFlag) {
    auto dev = CompanyDevice("EVENTS01");
    const std::string sn = dev->sn();
    const std::int64_t t0 = sim::NowUnix() - 600;
    const auto send = [&](const std::string& event) {
        const std::int64_t mid = sim::FreshMid();
        ASSERT_EQ(dev->Send(Message(12, mid, {event})), "");
        ASSERT_EQ(ReplyText(*dev, mid), Return(12, mid, 1));
        ASSERT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 10s));
    };
    const auto periods = [&] {
        return Sql(
            fmt::format("SELECT UNIX_TIMESTAMP(t__ut_start), UNIX_TIMESTAMP(t__ut_end), "
                        "UNIX_TIMESTAMP(t__ut), t__state FROM device_task WHERE t_sn = "
                        "'{}' ORDER BY ID",
                        sn));
    };
    const auto ts = [](std::int64_t t) { return std::optional<std::string>(std::to_string(t)); };

    send(Event(17, "结束", t0));  // no open period: nothing closed, monitoring off
    EXPECT_TRUE(periods().empty());
    EXPECT_EQ(Monitor(sn), "0");
    send(Event(15, "开始", t0 + 10));
    EXPECT_EQ(Monitor(sn), "1");
    send(Event(15, "开始", t0 + 20));  // the open period is closed at the second start
    send(Event(16, "打印", t0 + 30));  // split: closed with state 3, continued from its start
    send(Event(17, "结束", t0 + 40));
    EXPECT_EQ(Monitor(sn), "0");
    const std::vector<stack_env::SqlRow> want = {
        {ts(t0 + 10), ts(t0 + 20), ts(t0 + 10), "1"},
        {ts(t0 + 20), ts(t0 + 30), ts(t0 + 20), "3"},
        {ts(t0 + 20), ts(t0 + 40), ts(t0 + 30), "2"},
    };
    EXPECT_EQ(periods(), want);

    send(Event(1, "掉电", t0 + 50, t0 - 3950));  // code 101: for the administrators, state 3
    const auto rows = Warnings(sn, "t_tp, t__remark, t_id, t__state, t__d_s_name, t_pid");
    const std::vector<stack_env::SqlRow> events = {
        {"117", "结束监测任务", "-1", "1", "sim " + sn, "7"},
        {"115", "开始监测任务", "-1", "1", "sim " + sn, "7"},
        {"115", "开始监测任务", "-1", "1", "sim " + sn, "7"},
        {"116", "中途打印任务", "-1", "1", "sim " + sn, "7"},
        {"117", "结束监测任务", "-1", "1", "sim " + sn, "7"},
        {"101", "掉电 已持续1小时 6分钟 40秒", "-1", "3", "sim " + sn, "7"},
    };
    EXPECT_EQ(rows, events);
}

// An alarm that cannot be stored is not answered and neither repeat mark stays; the resend,
// once the table takes rows again, is stored and answered.
TEST_F(AlarmsEvents, AlarmThatCannotBeStoredIsStoredFromTheResend) {
    auto dev = CompanyDevice("BLOCKED01");
    const std::int64_t mid = sim::FreshMid();
    const std::string msg = Message(2, mid, {Alarm(1, 1, 12, 50, sim::NowUnix() - 5, 0)});
    Sql(
        fmt::format("CREATE TRIGGER `block_{}` BEFORE INSERT ON warning FOR EACH ROW SIGNAL "
                    "SQLSTATE '45000' SET MESSAGE_TEXT = 'store unavailable'",
                    dev->sn()));
    ASSERT_EQ(dev->Send(msg), "");
    const std::string key = fmt::format("{}|{}", dev->sn(), mid);
    ASSERT_TRUE(service_->WaitLog("logxE", "设备报警 存储失败，不回复，等待设备重发 " + key, 10s))
        << service_->Log("logxE");
    std::this_thread::sleep_for(500ms);
    Sql(fmt::format("DROP TRIGGER `block_{}`", dev->sn()));
    EXPECT_EQ(CountMid(*dev, mid), 0u);
    EXPECT_EQ(Redis({"EXISTS", "redisCache_Mid:" + key}), "0");
    EXPECT_EQ(Redis({"EXISTS", "redis_WarningNum:" + key}), "0");

    ASSERT_EQ(dev->Send(msg), "");
    EXPECT_EQ(ReplyText(*dev, mid), Return(2, mid, 1));
    EXPECT_EQ(Warnings(dev->sn(), "t_tp").size(), 1u);
}

// A monitoring end whose task period cannot be closed is not answered; its resend closes it.
TEST_F(AlarmsEvents, EventWhosePeriodCannotBeClosedIsHandledFromTheResend) {
    auto dev = CompanyDevice("UNCLOSED01");
    const std::string sn = dev->sn();
    const std::int64_t t0 = sim::NowUnix() - 100, start = sim::FreshMid();
    ASSERT_EQ(dev->Send(Message(12, start, {Event(15, "开始", t0)})), "");
    ASSERT_EQ(ReplyText(*dev, start), Return(12, start, 1));
    Sql(
        fmt::format("CREATE TRIGGER `block_{}` BEFORE UPDATE ON device_task FOR EACH ROW SIGNAL "
                    "SQLSTATE '45000' SET MESSAGE_TEXT = 'store unavailable'",
                    sn));
    const std::int64_t end = sim::FreshMid();
    const std::string msg = Message(12, end, {Event(17, "结束", t0 + 50)});
    ASSERT_EQ(dev->Send(msg), "");
    ASSERT_TRUE(service_->WaitLog(
        "logxE", fmt::format("设备事件 存储失败，不回复，等待设备重发 {}|{}", sn, end), 10s));
    std::this_thread::sleep_for(500ms);
    Sql(fmt::format("DROP TRIGGER `block_{}`", sn));
    EXPECT_EQ(CountMid(*dev, end), 0u);

    ASSERT_EQ(dev->Send(msg), "");
    EXPECT_EQ(ReplyText(*dev, end), Return(12, end, 1));
    EXPECT_EQ(Scalar(fmt::format("SELECT CONCAT(t__state, '/', UNIX_TIMESTAMP(t__ut_end)) FROM "
                                 "device_task WHERE t_sn = '{}'",
                                 sn)),
              fmt::format("2/{}", t0 + 50));
    EXPECT_EQ(Warnings(sn, "t_tp").size(), 2u);  // the start and one end
}

}  // namespace
