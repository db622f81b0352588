// The notification clients against a nats-server of the test's own, with the test acting as the
// WeChat, SMS and voice services: the exact request bytes, the judgement of replies, the trail
// in T_Log, the attempts and their sleeps, the send records in the month table and the 1014
// alarm of a service that failed three times. Waits are shortened through the test setting,
// except in the tests that check the real ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "Nats/Nats.h"
#include "Nats/NatsServer/Hw_VoiceNotice.h"
#include "Nats/NatsServer/NatsSbM.h"
#include "Nats/NatsServer/NatsWx.h"
#include "Nats/NatsServer/notice.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Device/init.h"
#include "models/Warning/init.h"
#include "nats_peer.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;
using nats_test::Reply;
using nats_test::Silence;

// Fast() installs this as the sleep unit, and the retry test expects the pause after the n-th
// failed attempt to be n units: 200 ms after the first, 400 ms after the second.
constexpr auto kUnit = 200ms;  // the shortened sleep unit
// Upper tolerance added to each expected gap, and twice over to the 15 s total in the real-wait
// test.
constexpr auto kSlack = 250ms;
// Arrivals are stamped on the service side of the test, after delivery: two of them may be a
// little closer together than the sends were.
constexpr auto kEarly = 50ms;

// SetUp installs this timing before every test: a 300 ms wait per attempt on all three services
// and a 200 ms sleep unit. Fields left unset keep the defaults of NoticeTiming{}, which the
// real-wait tests install instead.
NatsServer::NoticeTiming Fast() {
    NatsServer::NoticeTiming t;
    t.wx_timeout = t.sms_timeout = t.voice_timeout = 300ms;
    t.sleep_unit = kUnit;
    return t;
}

// A MessagePack string as the peers expect it: fixstr, str8 or str16.
std::string Str(const std::string& s) {
    // The header is chosen by byte length, not character count, so each Chinese character in the
    // payload counts three UTF-8 bytes. For example, "Openid" is 6 bytes and gets 0xa6, while a
    // 100-byte value gets 0xd9 followed by 0x64.
    std::string h;
    if (s.size() < 32) {
        // A length below 32 fits in the low five bits of the fixstr marker.
        h += static_cast<char>(0xa0 | s.size());
    } else if (s.size() < 256) {
        h += '\xd9';
        h += static_cast<char>(s.size());
    } else {
        h += '\xda';
        // The str16 length is written high byte first, as MessagePack stores lengths big-endian.
        h += static_cast<char>(s.size() >> 8);
        h += static_cast<char>(s.size() & 0xff);
    }
    return h + s;
}

// Sent verbatim as the Reqdata value and also quoted in the WeChat given-up error, so a change
// here changes both the expected request bytes and the error-log needle.
const std::string kWxData =
    R"({"thing2":{"value":"冷库一号"},"time4":{"value":"2024-03-05 08:07:06"}})";
const std::string kSmsParam = R"({"name":"冷库一号","tp":"温度上限报警"})";
const std::string kVoiceBody =
    R"({"displayNbr":"+8613800000000","calleeNbr":"+8613900000000","playInfoList":[{"templateId":"t1"}]})";

// One row per notification service. It holds the entry point to call, its nats subject, the exact
// request bytes the peer must receive, the t__ntype stored in its send record, and the log
// fragments the assertions build their expected texts from.
struct Channel {
    std::string name, subject;
    std::function<void(Warning::Warning&, const std::string&)> send;
    std::function<std::string(const Warning::Warning&, const std::string&)> body;
    std::int64_t ntype;
    std::string mode_line, service, no_reply_line, failed_reply_line, given_up_error;
};

// Built on first call and shared by every test. Index 0 is WeChat, 1 is SMS and 2 is voice, and
// Case::channel refers to these positions.
const std::vector<Channel>& Channels() {
    static const std::vector<Channel> c = {
        {"wechat", "Wx_MessageTemplate",
         [](Warning::Warning& w, const std::string& to) {
             NatsServer::Wx_MessageTemplate(w, to, "TPL-wx", kWxData);
         },
         [](const Warning::Warning& w, const std::string& to) {
             // 0x84 is a fixmap header for four key/value pairs, which must appear in this order.
             // Parameter carries the alarm's T_id, so an alarm with sensor -1 sends
             // "index?wid=-1".
             return "\x84" + Str("Openid") + Str(to) + Str("Templateid") + Str("TPL-wx") +
                    Str("Parameter") + Str("index?wid=" + std::to_string(w.T_id)) + Str("Reqdata") +
                    Str(kWxData);
         },
         0, "通知方式：微信通知\n", "微信服务通讯", "---->微信服务通讯 异常！Nats Err!尝试发送 ",
         "---->微信服务发送失败！[",
         "微信通知 微信服务通讯 异常！ " + kWxData + " 微信服务通讯 异常！Nats Err!"},
        {"sms", "Submail_Message",
         [](Warning::Warning& w, const std::string& to) {
             NatsServer::Sb_Message(w, to, "SMS_01", kSmsParam);
         },
         [](const Warning::Warning&, const std::string& to) {
             // The SMS request is a three-pair map. The voice body is the JSON text itself, with
             // no MessagePack framing.
             return "\x83" + Str("PhoneNumbers") + Str(to) + Str("TemplateCode") + Str("SMS_01") +
                    Str("TemplateParam") + Str(kSmsParam);
         },
         1, "通知方式：短信通知\n", "短信服务通讯", "---->短信服务通讯 异常！Nats Err!尝试发送 ",
         "---->短信服务发送失败！[", "短信通知 短信服务通讯 异常！"},
        {"voice", "Hw_VoiceNotice",
         [](Warning::Warning& w, const std::string& to) {
             NatsServer::Hw_VoiceNotice(w, to, kVoiceBody);
         },
         [](const Warning::Warning&, const std::string&) { return kVoiceBody; }, 2,
         "通知方式：电话通知\n", "语音服务通讯", "---->语音服务通讯 异常！Nats Err!尝试发送 ",
         "---->语音信服务发送失败！[", "电话通知 华为云语音服务通讯 异常！"},
    };
    return c;
}

// The nats-server process, scratch schema, log directory, ORM and nats link are set up once for
// the whole suite. The peer serves all three subjects, and each test rescripts the replies for the
// subjects it uses.
class Notices : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<nats_test::ServerProcess>();
        schema_ = stack_env::CreateScratchSchema();
        stack_env::ApplyToConf(schema_, stack_env::ScratchRedisDb());
        // The URL is host:port without a scheme, pointing at the port of the server this suite
        // started.
        conf::NatsServer_Url = fmt::format("127.0.0.1:{}", server_->port());  // no scheme
        log_dir_ = fmt::format("/tmp/gw_nats_notice_{}", getpid());
        logs::Init(log_dir_);
        ASSERT_TRUE(Device::Init());
        ASSERT_TRUE(Warning::Init());
        ASSERT_FALSE(orm::RegisterDataBase("default", conf::MysqlServer_Username,
                                           conf::MysqlServer_Password, conf::MysqlServer_UrlPort,
                                           conf::MysqlServer_Database, 2, 8));
        ASSERT_FALSE(orm::RunSyncdb(false));
        // A type with ID 3 lets alarms with T_tp 3 resolve to this name. An alarm with tp 999 has
        // no row and gets the fallback name checked in the first test.
        stack_env::Sql(
            schema_,
            "INSERT INTO warning_type (ID, t_name, t__tips) VALUES (3, '温度上限报警', '')");
        // The first test expects the name for tp 3 to be found, so the types are reloaded after
        // the insert.
        ASSERT_TRUE(Warning::Refresh_WarningType());

        // A start delay of zero brings the link up at once, so Conn() can be checked straight
        // after NatsInit.
        Nats::LinkSettings link;
        link.start_delay = 0ms;
        Nats::SetLinkSettingsForTests(link);
        Nats::NatsInit();
        ASSERT_NE(Nats::Conn(), nullptr);
        peer_ = std::make_unique<nats_test::Peer>(server_->Url());
        for (const auto& c : Channels()) peer_->Serve(c.subject);
    }
    static void TearDownTestSuite() {
        peer_.reset();
        stack_env::DropSchema(schema_);
        std::filesystem::remove_all(log_dir_);
    }
    // Resets to the shortened timing before each test, because the two real-wait tests install the
    // defaults.
    void SetUp() override { NatsServer::SetNoticeTimingForTests(Fast()); }

    // T_pid 5 is what the send records must show as t_pid. T_id is the sensor, and -1 stands for
    // the device itself.
    static Warning::Warning Alarm(std::int64_t id, std::int64_t tp, std::int64_t sensor) {
        Warning::Warning w;
        w.Id = id;
        w.T_pid = 5;
        w.T_tp = tp;
        w.T_sn = "SN0301";
        w.T_D_name = "冷库一号";
        w.T_id = sensor;
        w.T_DS_name = "探头3";
        w.T_Remark = "温度过高 9.5℃";
        return w;
    }
    // A recipient of this test's own.
    static std::string To(const std::string& tag) {
        // The pid and a counter make every recipient unique across tests and runs. SendRecords,
        // which filters by recipient, therefore sees only the rows of one send.
        static int n = 0;
        return fmt::format("{}-{}-{}", tag, getpid(), n++);
    }

    // The send records of a recipient: t_pid, t_tp, t__ntype, t__remark.
    static std::vector<stack_env::SqlRow> SendRecords(const std::string& to) {
        // The month table is named from the current time. If no record has created it yet, an
        // empty result stands for "no send records" rather than letting the query fail.
        const std::string table = Warning::WarningSandTable(lib::Now());
        auto exists = stack_env::Sql(
            schema_, fmt::format("SELECT COUNT(*) FROM information_schema.tables WHERE "
                                 "table_schema = '{}' AND table_name = '{}'",
                                 schema_, table));
        if (exists[0][0] == "0") return {};
        return stack_env::Sql(schema_,
                              fmt::format("SELECT t_pid, t_tp, t__ntype, t__remark FROM `{}` "
                                          "WHERE t__notice = '{}'",
                                          table, to));
    }
    static std::string MaxWarningId() {
        // COALESCE yields 0 on an empty warning table, so "ID > before" still selects every new
        // alarm row.
        return stack_env::Sql(schema_, "SELECT COALESCE(MAX(ID), 0) FROM warning")[0][0].value();
    }
    // Flushes first so that buffered lines reach the error log file before it is read.
    static std::string ErrorLog() {
        logs::Flush();
        std::ifstream in(log_dir_ + "/logxE/logx.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static inline std::unique_ptr<nats_test::ServerProcess> server_;
    static inline std::unique_ptr<nats_test::Peer> peer_;
    static inline std::string schema_, log_dir_;
};

TEST_F(Notices, DeliveredOnTheFirstAttemptIsRecordedInTheMonthTable) {
    struct Case {
        std::size_t channel;
        Warning::Warning alarm;
        std::string type_name;
    };
    const std::vector<Case> cases = {
        {0, Alarm(0, 3, 3), "温度上限报警"},  // not stored yet: WID 0
        {1, Alarm(42, 999, 1), "未知报警"},
        {2, Alarm(43, 3, -1), "温度上限报警"},
    };
    // Each case is taken by value, because the send appends to the alarm's T_Log and the expected
    // body reads its T_id.
    for (Case c : cases) {
        const Channel& ch = Channels()[c.channel];
        SCOPED_TRACE(ch.name);
        peer_->Rescript(ch.subject, {Reply("发送成功")});
        const std::string to = To(ch.name);
        ch.send(c.alarm, to);

        // With the reply "发送成功" scripted, exactly one request must arrive: a success ends the
        // attempts.
        const auto arrivals = peer_->Arrivals(ch.subject);
        ASSERT_EQ(arrivals.size(), 1u);
        EXPECT_EQ(arrivals[0].data, ch.body(c.alarm, to));
        EXPECT_EQ(c.alarm.T_Log, "->发送成功\n");
        const auto rows = SendRecords(to);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "5");
        EXPECT_EQ(rows[0][1], std::to_string(c.alarm.T_tp));
        EXPECT_EQ(rows[0][2], std::to_string(ch.ntype));
        // The remark lists WID, type, serial, host, sensor and remark, then the channel's mode
        // line and the recipient. An alarm that is not stored yet shows WID 0.
        EXPECT_EQ(rows[0][3],
                  fmt::format("WID：{}\n类型：{}\nSN：SN0301\n主机：冷库一号\n设备：探头3\n"
                              "备注：温度过高 9.5℃\n{}通知对象：{}",
                              c.alarm.Id, c.type_name, ch.mode_line, to));
    }
}

// A WeChat refusal ends the attempts; the notice did not reach anyone, so it is not listed among
// the delivered ones.
TEST_F(Notices, WechatRefusalsEndTheAttemptsWithoutASendRecord) {
    // Each WeChat errcode maps to its own failure marker. The raw reply follows the marker after
    // "->", and a single arrival shows that no retry follows.
    const std::vector<std::pair<std::string, std::string>> markers = {
        {"43004", "---->微信服务发送失败！用户未关注公众"},
        {"40001", "---->微信服务发送失败！token过期"},
        {"40013", "---->微信服务发送失败！用户APPID错误，请重新绑定！"},
        {"40037", "---->微信服务发送失败！模板id不正确"},
        {"40073", "---->微信服务发送失败！openid不存在"},
    };
    for (const auto& [code, text] : markers) {
        SCOPED_TRACE(code);
        const std::string reply = R"({"errcode":)" + code + R"(,"errmsg":"refused"})";
        peer_->Rescript("Wx_MessageTemplate", {Reply(reply)});
        Warning::Warning w = Alarm(0, 3, 3);
        w.T_Log = "通知-> [1|admin]\n";
        const std::string to = To("wx-refused");
        NatsServer::Wx_MessageTemplate(w, to, "TPL-wx", kWxData);
        EXPECT_EQ(peer_->Arrivals("Wx_MessageTemplate").size(), 1u);
        EXPECT_EQ(w.T_Log, "通知-> [1|admin]\n" + text + "->" + reply + "\n");
        EXPECT_TRUE(SendRecords(to).empty());
    }
}

TEST_F(Notices, FailedRepliesAreRetriedAfterNUnitsThenDelivered) {
    for (const Channel& ch : Channels()) {
        SCOPED_TRACE(ch.name);
        // The peer answers successive arrivals in script order: two failures, then a success on
        // the third attempt.
        peer_->Rescript(ch.subject, {Reply("发送失败"), Reply("发送失败"), Reply("发送成功")});
        Warning::Warning w = Alarm(7, 3, -1);
        const std::string to = To(ch.name);
        ch.send(w, to);

        const auto a = peer_->Arrivals(ch.subject);
        ASSERT_EQ(a.size(), 3u);
        for (const auto& x : a) EXPECT_EQ(x.data, ch.body(w, to));  // wid=-1 for the device
        // Arrival gaps show the sleeps: about 1 unit after the first failure and 2 units after the
        // second. kEarly allows arrivals stamped slightly closer together than the sends were.
        const auto gap1 = a[1].at - a[0].at, gap2 = a[2].at - a[1].at;
        EXPECT_GE(gap1, kUnit - kEarly);
        EXPECT_LT(gap1, kUnit + kSlack);
        EXPECT_GE(gap2, 2 * kUnit - kEarly);
        EXPECT_LT(gap2, 2 * kUnit + kSlack);
        EXPECT_EQ(w.T_Log, ch.failed_reply_line + "发送失败]!尝试发送 1 次\n" +
                               ch.failed_reply_line + "发送失败]!尝试发送 2 次\n->发送成功\n");
        EXPECT_EQ(SendRecords(to).size(), 1u);
    }
}

TEST_F(Notices, ThreeFailuresRaiseTheServiceAlarm) {
    struct Case {
        std::size_t channel;
        bool silent;  // else the service answers without "成功"
    };
    // Voice is run twice: once with a silent service and once with one that answers without
    // success. Both must give up after three attempts.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{2, false}}) {
        const Channel& ch = Channels()[c.channel];
        SCOPED_TRACE(ch.name + (c.silent ? " silent" : " refusing"));
        peer_->Rescript(ch.subject, {c.silent ? Silence() : Reply("余额不足")});
        // The service alarm is found as the only warning row whose ID lies above this value.
        const std::string before = MaxWarningId();
        Warning::Warning w = Alarm(8, 3, 1);
        const std::string to = To(ch.name);
        ch.send(w, to);

        EXPECT_EQ(peer_->Arrivals(ch.subject).size(), 3u);
        std::string log, last;
        for (int n = 1; n <= 3; ++n) {
            log += c.silent ? fmt::format("{}{} 次\n", ch.no_reply_line, n)
                            : fmt::format("{}余额不足]!尝试发送 {} 次\n", ch.failed_reply_line, n);
        }
        // The alarm's t__log keeps the last outcome: the no-reply text for a silent service, or
        // the refusing reply itself.
        last = c.silent ? ch.service + " 异常！Nats Err!" : "余额不足";
        EXPECT_EQ(w.T_Log, log);
        EXPECT_TRUE(SendRecords(to).empty());
        const auto rows = stack_env::Sql(
            schema_, fmt::format("SELECT t_tp, t_sn, t__d_name, t_id, t__d_s_name, t__remark, "
                                 "t__log, t__state, t__ut IS NOT NULL FROM warning WHERE ID > {}",
                                 before));
        ASSERT_EQ(rows.size(), 1u);
        // The expected columns are type 1014, an empty serial, the service name as host and sensor
        // name with sensor id 0, the remark, the last outcome, state 3 and a set update time.
        const stack_env::SqlRow want = {
            "1014", "", ch.service, "0", ch.service, ch.service + " 异常！", last, "3", "1"};
        EXPECT_EQ(rows[0], want);
        // Only the silent case writes the given-up line to the error log.
        if (c.silent) {
            EXPECT_NE(ErrorLog().find(ch.given_up_error), std::string::npos);
        }
    }
}

// The real waits: three SMS time-outs of 3 s with sleeps of 1, 2 and 3 s take about 15 s.
TEST_F(Notices, SmsGivesUpAfterItsRealTimeoutsAndSleeps) {
    NatsServer::SetNoticeTimingForTests(NatsServer::NoticeTiming{});
    peer_->Rescript("Submail_Message", {Silence()});
    Warning::Warning w = Alarm(9, 3, 1);
    const auto start = std::chrono::steady_clock::now();
    NatsServer::Sb_Message(w, To("sms-real"), "SMS_01", kSmsParam);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto a = peer_->Arrivals("Submail_Message");
    ASSERT_EQ(a.size(), 3u);
    // Each gap is one 3 s time-out plus the sleep: 3+1 = 4 s, then 3+2 = 5 s. The total of 15 s
    // (3+1+3+2+3+3) shows that the call also sleeps 3 s after the third time-out before returning.
    EXPECT_GE(a[1].at - a[0].at, 4s - kEarly);
    EXPECT_LT(a[1].at - a[0].at, 4s + kSlack);
    EXPECT_GE(a[2].at - a[1].at, 5s - kEarly);
    EXPECT_LT(a[2].at - a[1].at, 5s + kSlack);
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 15s + 2 * kSlack);
}

// WeChat waits up to 60 s an attempt: an answer after 4 s (beyond the SMS wait) still counts.
TEST_F(Notices, WechatWaitsForASlowAnswer) {
    // Checks the default first, so the 4 s answer below is known to fall inside the real WeChat
    // wait.
    EXPECT_EQ(NatsServer::NoticeTiming{}.wx_timeout, 60s);
    NatsServer::SetNoticeTimingForTests(NatsServer::NoticeTiming{});
    // The scripted reply comes after a 4 s delay, longer than the SMS wait of 3 s.
    peer_->Rescript("Wx_MessageTemplate", {Reply("发送成功", 4s)});
    Warning::Warning w = Alarm(10, 3, 3);
    NatsServer::Wx_MessageTemplate(w, To("wx-slow"), "TPL-wx", kWxData);
    EXPECT_EQ(peer_->Arrivals("Wx_MessageTemplate").size(), 1u);
    EXPECT_EQ(w.T_Log, "->发送成功\n");
}

// A send record the table refuses (a recipient longer than its column) is not reported stored.
TEST_F(Notices, ASendRecordThatCannotBeStoredIsNotReportedStored) {
    Warning::WarningSand s;
    // A 300-character recipient is longer than the column; Add_WarningSand must return false and
    // log its error.
    s.T_Notice = std::string(300, '1');
    EXPECT_FALSE(Warning::Add_WarningSand(s));
    EXPECT_NE(ErrorLog().find("Add_WarningSand err:"), std::string::npos);
}

}  // namespace
