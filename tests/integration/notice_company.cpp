// Company notice strategies, in process against MariaDB, Redis and nats-server: which strategy
// and rule entry an alarm takes (whole binding entries, type names, field counts, flags), the
// trail it leaves, the channel counters and their lifetimes, the balance and phone checks, the
// exact requests the WeChat, SMS and voice services receive, and accounts out of service.
#include <fmt/format.h>

#include "MqttServer/WarningNotice/WarningNotice.h"
#include "cache/codec.h"
#include "models/Account/Admin.h"
#include "notice_fixture.h"

namespace {

using notice_test::kSms;
using notice_test::kVoice;
using notice_test::kWx;
using notice_test::Notice;
using notice_test::Record;
using notice_test::Rule;
using notice_test::Strategy;
using WarningNotice::WarningCompanyNotice;

// Trail line expected when no strategy in force binds the alarm: either none matches, or the only
// one has state 0. Several selection cases expect exactly this line and nothing else.
constexpr const char* kNoStrategy = "！！！没有报警策略，请及时去添加！！！\n";

// Keeps only each captured request's subject, in arrival order, so a test can check which services
// were called and how often (kWx, kSms, kVoice) without comparing bodies.
std::vector<std::string> Subjects(const std::vector<notice_test::Request>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.subject);
    return out;
}

// Which strategy and entry an alarm takes, shown by the trail and by the handling mark (entries
// here send nothing, so the mark tells which entry was used).
TEST_F(Notice, StrategySelectionTrails) {
    // Code 1 gets a name so that a rule's type field can be matched against it. An entry fits when
    // the name contains the type field, and an empty type is contained in every name. Code 77 is
    // left unregistered and is named 未知报警.
    TypeName(1, "温度上限报警");
    // Handling flag on and every channel off. Taking this entry raises T_State from 1 to 3 and
    // sends nothing, so the state after the notice shows whether this entry was chosen.
    const Rule handle{.handle = "1"};
    struct Case {
        std::string what;
        std::vector<Strategy> strategies;
        std::int64_t sensor;  // of SN0001; -1 for the whole device
        std::string trail;
        std::int64_t state;  // after the notice
        std::int64_t tp = 1;
        std::int64_t state_before = 1;
    };
    // A case whose state stays 1 but whose trail names a strategy ran that strategy without using
    // its handle entry. With 15 fields the entry is ignored. 湿度 is not in 温度上限报警. In the "first
    // fitting" mechanism, the leading "|" yields an empty entry, the 湿度 entry does not fit, and
    // the 温度 entry with handle "0" fits first, so the final handle "1" entry is never reached.
    const std::vector<Case> cases = {
        {"no strategy in force",
         {{.mechanism = handle.Text(), .bind = "SN0001,1|", .state = 0}},
         1,
         kNoStrategy,
         1},
        {"sensor bound",
         {{.name = "冷库", .mechanism = handle.Text(), .bind = "SN0001,1|"}},
         1,
         "执行通知策略 ->[冷库] \n",
         3},
        {"a longer sensor number does not bind",
         {{.mechanism = handle.Text(), .bind = "SN0001,12|"}},
         1,
         kNoStrategy,
         1},
        {"a longer serial does not bind a sensor",
         {{.mechanism = handle.Text(), .bind = "XSN0001,1|"}},
         1,
         kNoStrategy,
         1},
        {"a longer serial does not bind the device",
         {{.mechanism = handle.Text(), .bind = "SN00011,1|"}},
         -1,
         kNoStrategy,
         1},
        {"any sensor entry binds the device",
         {{.name = "断线", .mechanism = handle.Text(), .bind = "SN0002,1|SN0001,3|"}},
         -1,
         "执行通知策略 ->[断线] \n",
         3},
        {"strategies in Id order, each applied",
         {{.name = "B", .mechanism = handle.Text(), .bind = "SN0001,1|", .id = 9002},
          {.name = "A", .mechanism = handle.Text(), .bind = "SN0001,1|", .id = 9001}},
         1,
         "执行通知策略 ->[A] \n执行通知策略 ->[B] \n",
         3},
        {"15 fields are skipped",
         {{.name = "S", .mechanism = "," + handle.Text(), .bind = "SN0001,1|"}},
         1,
         "执行通知策略 ->[S] \n",
         1},
        {"type name must contain field 0",
         {{.name = "S",
           .mechanism = Rule{.type = "湿度", .handle = "1"}.Text(),
           .bind = "SN0001,1|"}},
         1,
         "执行通知策略 ->[S] \n",
         1},
        {"first fitting entry is used",
         {{.name = "S",
           .mechanism = "|" + Rule{.type = "湿度", .handle = "1"}.Text() +
                        Rule{.type = "温度", .handle = "0"}.Text() + handle.Text(),
           .bind = "SN0001,1|"}},
         1,
         "执行通知策略 ->[S] \n",
         1},
        {"unknown code is 未知报警",
         {{.name = "S",
           .mechanism = Rule{.type = "未知", .handle = "1"}.Text(),
           .bind = "SN0001,1|"}},
         1,
         "执行通知策略 ->[S] \n",
         3,
         77},
        {"flags are exactly 1",
         {{.name = "S",
           .mechanism = Rule{.handle = "01", .wx = "01", .dx = " 1", .dh = "true"}.Text(),
           .bind = "SN0001,1|",
           .wx = "u/x|",
           .message = "u/x|",
           .phone = "u/x|"}},
         1,
         "执行通知策略 ->[S] \n",
         1},
        {"state 0 is not offered",
         {{.mechanism = handle.Text(), .bind = "SN0001,1|"}},
         1,
         "",
         0,
         1,
         0},
    };
    // Each case gets a fresh company id, so strategies added by earlier cases cannot bind this
    // alarm.
    for (const auto& c : cases) {
        const std::int64_t pid = NewPid();
        for (const auto& s : c.strategies) AddStrategy(pid, s);
        auto r = Alarm(pid, "SN0001", c.sensor, c.tp);
        r.T_State = c.state_before;
        // The two zeros are the temperature and humidity readings. RequestBodies shows where they
        // appear; here no entry sends anything.
        WarningCompanyNotice(r, 0, 0);
        EXPECT_EQ(r.T_Log, c.trail) << c.what;
        EXPECT_EQ(r.T_State, c.state) << c.what;
    }
    // No case switches a channel on with an exact "1", so the services received nothing over all
    // the cases.
    EXPECT_TRUE(services_->Take().empty());
}

// A stored alarm (the offline notice) gets its trail saved, and only the trail.
TEST_F(Notice, StoredAlarmGetsItsTrailSaved) {
    const std::int64_t pid = NewPid();
    // The alarm is a whole-device alarm (sensor -1), which any sensor entry of its serial binds,
    // here sensor 2.
    AddStrategy(pid, {.name = "S", .mechanism = Rule{.handle = "1"}.Text(), .bind = "SN0001,2|"});
    // State 1 runs the strategy. State 0 is not offered at all, so its row must keep the old trail
    // unchanged.
    for (const std::int64_t state : {1, 0}) {
        auto r = Alarm(pid, "SN0001", -1, 1001);
        r.T_State = state;
        // A prior trail shows that the notice appends to T_Log instead of replacing it.
        r.T_Log = "旧\n";
        // The row is stored before the notice, which sets r.Id so that the trail can be written
        // back to that row. A true second member fails the test at once.
        ASSERT_FALSE(Warning::Add_Warning(r).second);
        WarningCompanyNotice(r, 0, 0);
        const auto row =
            Sql(fmt::format("SELECT t__log, t__state FROM warning WHERE ID = {}", r.Id)).at(0);
        const std::string want = state == 1 ? "旧\n执行通知策略 ->[S] \n" : "旧\n";
        EXPECT_EQ(row[0], want) << state;
        // The handle entry raised T_State in memory, but the row keeps the stored state because
        // only t__log is written.
        EXPECT_EQ(row[1], std::to_string(state)) << "the raised state stays in memory";
    }
}

// A failed read is said in the trail, not passed off as a missing strategy, company or account.
TEST_F(Notice, StoreReadFailuresAreSaidInTheTrail) {
    const std::int64_t pid = NewPid();
    Company(pid, "公司", 10);
    // The account's id is the company id and its uuid is "u<pid>". It has a phone for SMS and an
    // openid for WeChat, so each table's failure has a recipient to affect.
    Admin(pid, fmt::format("u{}", pid), "张三", Phone(1), Openid(1) + "/张三");
    const std::string rcpt = fmt::format("u{}/张三|", pid);
    // WeChat and SMS are on with interval 0, so no counter is kept and every status line shows
    // zero counts. That is why the same status strings serve all three cases.
    AddStrategy(pid, {.name = "S",
                      .mechanism = Rule{.wx = "1", .dx = "1"}.Text(),
                      .bind = "SN0001,1|",
                      .wx = rcpt,
                      .message = rcpt});
    const std::string status =
        "[微信]持续时间:{D}秒, 间隔时间:0秒, 内发送次数:0次, 间隔还剩时间:0秒\n";
    const std::string sms =
        "[短信]持续时间:{D}秒, 间隔时间:0秒, 内发送次数:0次, 间隔还剩时间:0秒\n";
    struct Case {
        std::string table, trail;
        std::vector<std::string> subjects;
    };
    const std::vector<Case> cases = {
        {"company_notice", "！！！报警策略读取失败，本次未通知！！！\n", {}},
        {"company",
         "执行通知策略 ->[S] \n" + status + "----> " + Openid(1) + "/张三->成功\n" + sms +
             "----> " + Phone(1) + "公司信息读取失败，无法确认余额，未发送！！！\n",
         {kWx}},
        {"admin",
         "执行通知策略 ->[S] \n" + status + fmt::format("----> [u{}] 通知对象读取失败！\n", pid) +
             sms + fmt::format("----> [u{}] 通知对象读取失败！\n", pid),
         {}},
    };
    // Company_notice failing stops the notice before any strategy runs. Company failing still lets
    // WeChat out but refuses SMS because the balance is unknown. Admin failing reports each
    // recipient on both channels and sends nothing.
    for (const auto& c : cases) {
        // Renaming the table makes reads of it fail rather than come back empty, for exactly one
        // notice. It is renamed back straight after, so later cases and tests see it again.
        Sql(fmt::format("RENAME TABLE `{0}` TO `{0}_away`", c.table));
        auto r = Alarm(pid, "SN0001", 1, 1);
        WarningCompanyNotice(r, 0, 0);
        Sql(fmt::format("RENAME TABLE `{0}_away` TO `{0}`", c.table));
        EXPECT_EQ(Trail(r.T_Log), c.trail) << c.table;
        EXPECT_EQ(Subjects(services_->Take()), c.subjects) << c.table;
    }
}

// WeChat with minimum duration 0: the interval's count against its limit, one count per
// dispatch, and the counter's lifetime.
TEST_F(Notice, IntervalCountAndLimit) {
    struct Case {
        std::string cut, most;
        int sends;                                 // of three alarms
        std::optional<std::string> counter_count;  // what the counter holds afterwards
    };
    const std::vector<Case> cases = {
        {"1800", "2", 2, "2"},
        {"1800", "0", 3, "3"},
        {"0", "1", 3, std::nullopt},  // no counter kept: every count starts anew
    };
    for (const auto& c : cases) {
        const std::int64_t pid = NewPid();
        const std::string sn = Sn(pid), uuid = fmt::format("u{}", pid);
        Company(pid, "公司", 10);
        Admin(pid, uuid, "张三", Phone(1), Openid(pid) + "/张三");
        AddStrategy(pid, {.mechanism = Rule{.wx = "1", .wx_cut = c.cut, .wx_most = c.most}.Text(),
                          .bind = sn + ",1|",
                          .wx = uuid + "/张三|"});
        for (int i = 0; i < 3; ++i) {
            auto r = Alarm(pid, sn, 1, 1);
            WarningCompanyNotice(r, 0, 0);
            // A counter exists only when the interval is non-zero. With cut "0" every alarm
            // reports a count of 0 and the limit of 1 is never reached.
            const bool kept = c.cut != "0";
            // With cut 1800 and most 2, alarms 0 and 1 are sent and alarm 2 is refused. With most
            // "0" there is no limit, and all three are sent.
            const std::string tail =
                i < c.sends ? "----> " + Openid(pid) + "/张三->成功\n"
                            : "!微信-> 间隔时间内 超过发送条数,当期值：" + c.most + "\n";
            // The count shown is the number before this dispatch (i). From the second alarm on,
            // the counter already exists, so seconds left is non-zero and Trail checks that it
            // lies within 5 s of 1800.
            EXPECT_EQ(Trail(r.T_Log),
                      fmt::format("执行通知策略 ->[策略] \n[微信]持续时间:{{D}}秒, 间隔时间:{}秒, "
                                  "内发送次数:{}次, 间隔还剩时间:{}秒\n{}",
                                  c.cut, kept ? i : 0, kept && i > 0 ? "{L}" : "0", tail))
                << c.cut << "/" << c.most << " alarm " << i;
        }
        EXPECT_EQ(services_->Take().size(), static_cast<std::size_t>(c.sends));
        // Counter key: the serial, then the two 1s of sensor and type, then the channel.
        const std::string key = sn + "|1|1|wx";
        const auto value = Counter(key);
        ASSERT_EQ(value.has_value(), c.counter_count.has_value()) << c.cut;
        if (value) {
            // The counter holds "<count>|..."; only the count before the first '|' is compared. A
            // refused alarm did not add to it, so most 2 leaves 2.
            EXPECT_EQ(value->substr(0, value->find('|')), *c.counter_count);
            EXPECT_GT(CounterTtl(key), 1790);
            // The lifetime is the interval, 1800 s, less the few seconds the three alarms took.
            EXPECT_LE(CounterTtl(key), 1800);
        }
    }
}

// One count per dispatch, not per message: two SMS recipients count once; two strategies that
// cover the sensor share the counter and count once each.
TEST_F(Notice, OneCountPerDispatch) {
    const std::int64_t pid = NewPid();
    const std::string sn = Sn(pid);
    Company(pid, "公司", 10);
    // Two accounts under one company, each with its own phone and openid, so each request can be
    // traced to its recipient.
    Admin(pid * 10 + 1, fmt::format("u{}a", pid), "甲", Phone(1), Openid(1) + "/甲");
    Admin(pid * 10 + 2, fmt::format("u{}b", pid), "乙", Phone(2), Openid(2) + "/乙");
    const std::string a = fmt::format("u{}a/甲|", pid), b = fmt::format("u{}b/乙|", pid);
    // A 600 s interval on both channels keeps a counter per channel, which the assertions below
    // read.
    const Rule both{.wx = "1", .wx_cut = "600", .dx = "1", .dx_cut = "600"};
    // S1 sends WeChat to a and SMS to a and b. S2 covers the same sensor and sends WeChat to b
    // only.
    AddStrategy(
        pid,
        {.name = "S1", .mechanism = both.Text(), .bind = sn + ",1|", .wx = a, .message = a + b});
    AddStrategy(pid, {.name = "S2",
                      .mechanism = Rule{.wx = "1", .wx_cut = "600"}.Text(),
                      .bind = sn + ",1|",
                      .wx = b});
    auto r = Alarm(pid, sn, 1, 1);
    WarningCompanyNotice(r, 0, 0);

    // Strategies run one after the other, and within S1 WeChat goes before SMS. That gives S1's
    // WeChat, two SMS, then S2's WeChat.
    EXPECT_EQ(Subjects(services_->Take()), (std::vector<std::string>{kWx, kSms, kSms, kWx}));
    // One WeChat count per strategy gives 2. Two SMS messages in a single dispatch give 1.
    EXPECT_EQ(Counter(sn + "|1|1|wx").value_or("").substr(0, 2), "2|");
    EXPECT_EQ(Counter(sn + "|1|1|dx").value_or("").substr(0, 2), "1|");
    // Trail is checked against the 600 s interval: S2 finds the count of 1 that S1 left, and its
    // seconds left lie near 600.
    EXPECT_EQ(Trail(r.T_Log, 100, 102, 600),
              "执行通知策略 ->[S1] \n"
              "[微信]持续时间:{D}秒, 间隔时间:600秒, 内发送次数:0次, 间隔还剩时间:0秒\n"
              "----> " +
                  Openid(1) +
                  "/甲->成功\n"
                  "[短信]持续时间:{D}秒, 间隔时间:600秒, 内发送次数:0次, 间隔还剩时间:0秒\n"
                  "----> " +
                  Phone(1) +
                  "->成功\n"
                  "----> " +
                  Phone(2) +
                  "->成功\n"
                  "执行通知策略 ->[S2] \n"
                  "[微信]持续时间:{D}秒, 间隔时间:600秒, 内发送次数:1次, 间隔还剩时间:{L}秒\n"
                  "----> " +
                  Openid(2) + "/乙->成功\n");
}

// An alarm that has not lasted the minimum duration is held back on that channel without a
// count; a start ahead of the service clock is a negative duration, held back even at 0.
TEST_F(Notice, MinimumDuration) {
    struct Case {
        Rule rule;
        std::int64_t age;
        std::string status, line;
    };
    // WeChat and voice are held because 120 s is under 300 s. The SMS alarm starts 60 s in the
    // future, so its duration of -60 fails even a minimum of 0.
    const std::vector<Case> cases = {
        {{.wx = "1", .wx_min = "300", .wx_cut = "60"},
         120,
         "[微信]",
         "!微信-> 未达到持续时间：300\n"},
        {{.dx = "1", .dx_min = "0", .dx_cut = "60"},
         -60,
         "[短信]",
         "--!短信-> 未达到持续时间：0\n"},
        {{.dh = "1", .dh_min = "300", .dh_cut = "60"},
         120,
         "[电话]",
         "--!电话-> 未达到持续时间：300\n"},
    };
    for (const auto& c : cases) {
        const std::int64_t pid = NewPid();
        const std::string sn = Sn(pid), uuid = fmt::format("u{}", pid);
        Company(pid, "公司", 10);
        Admin(pid, uuid, "张三", Phone(1), Openid(1) + "/张三");
        AddStrategy(pid, {.mechanism = c.rule.Text(),
                          .bind = sn + ",1|",
                          .wx = uuid + "/x|",
                          .message = uuid + "/x|",
                          .phone = uuid + "/x|"});
        // The age sets T_fUt that many seconds before now; a negative age puts the start ahead of
        // the clock.
        auto r = Alarm(pid, sn, 1, 1, c.age);
        WarningCompanyNotice(r, 0, 0);
        // The duration bounds follow the age, since the default 100–102 would reject 120 and -60.
        EXPECT_EQ(Trail(r.T_Log, c.age, c.age + 2),
                  "执行通知策略 ->[策略] \n" + c.status +
                      "持续时间:{D}秒, 间隔时间:60秒, 内发送次数:0次, 间隔还剩时间:0秒\n" + c.line)
            << c.line;
        // Being held back must not count, so no channel's counter may exist afterwards.
        for (const char* ch : {"wx", "dx", "dh"}) {
            EXPECT_FALSE(Counter(fmt::format("{}|1|1|{}", sn, ch))) << c.line << ch;
        }
    }
    EXPECT_TRUE(services_->Take().empty());
}

// SMS and voice go out only to 11-byte numbers while the company's balance is above 0; the
// dispatch is counted all the same. WeChat is not affected.
TEST_F(Notice, BalanceAndPhoneChecks) {
    struct Case {
        std::string what;
        std::optional<double> money;  // nothing: no such company
        std::string phone;
        std::string dx, dh;  // the lines after each status line
        std::vector<std::string> subjects;
    };
    // Phone(7) is 11 bytes; one digit more gives the 12-byte number that is refused.
    const std::string p = Phone(7), p12 = Phone(7) + "8";
    const std::string broke = "余额不足，请及时联系管理员充值！！！\n";
    // A missing company gives the same line as a zero balance, not the read-failure line. An empty
    // number adds no line at all on SMS and voice. Voice success lines have no space after the
    // arrow.
    const std::vector<Case> cases = {
        {"paid", 10, p, "----> " + p + "->成功\n", "---->" + p + "->成功\n", {kWx, kSms, kVoice}},
        {"balance 0", 0, p, "----> " + p + broke, "---->" + p + broke, {kWx}},
        {"no company", std::nullopt, p, "----> " + p + broke, "---->" + p + broke, {kWx}},
        {"12 digits",
         10,
         p12,
         "----> " + p12 + " 号码异常！ \n",
         "----> " + p12 + " 号码异常！ \n",
         {kWx}},
        {"no number", 10, "", "", "", {kWx}},
    };
    // Every channel is on with a 60 s interval, so counters are kept and checked below.
    const Rule all{.wx = "1", .wx_cut = "60", .dx = "1", .dx_cut = "60", .dh = "1", .dh_cut = "60"};
    for (const auto& c : cases) {
        const std::int64_t pid = NewPid();
        const std::string sn = Sn(pid), rcpt = fmt::format("u{}/张三|", pid);
        if (c.money) Company(pid, "公司", *c.money);
        Admin(pid, fmt::format("u{}", pid), "张三", c.phone, Openid(3) + "/张三");
        AddStrategy(pid, {.mechanism = all.Text(),
                          .bind = sn + ",1|",
                          .wx = rcpt,
                          .message = rcpt,
                          .phone = rcpt});
        auto r = Alarm(pid, sn, 1, 1);
        WarningCompanyNotice(r, 0, 0);
        const std::string status =
            "持续时间:{D}秒, 间隔时间:60秒, 内发送次数:0次, 间隔还剩时间:0秒\n";
        EXPECT_EQ(Trail(r.T_Log), "执行通知策略 ->[策略] \n[微信]" + status + "----> " + Openid(3) +
                                      "/张三->成功\n[短信]" + status + c.dx + "[电话]" + status +
                                      c.dh)
            << c.what;
        EXPECT_EQ(Subjects(services_->Take()), c.subjects) << c.what;
        // SMS and voice are counted once even when nothing was sent to the phone.
        EXPECT_EQ(Counter(sn + "|1|1|dx").value_or("").substr(0, 2), "1|") << c.what;
        EXPECT_EQ(Counter(sn + "|1|1|dh").value_or("").substr(0, 2), "1|") << c.what;
    }
}

// The exact requests of the three kinds of alarm: the WeChat template data (texts shortened to
// 10 and 20 characters, "<", ">" and "&" escaped), the SMS parameters with the reading in its
// shortest form, and the voice body.
TEST_F(Notice, RequestBodies) {
    TypeName(1, "温度上限报警");
    TypeName(4, "湿度上限报警");
    TypeName(20, "传感器故障");
    const std::string time = "2024-03-10 00:00:00";  // 1710000000 in UTC+8
    // The sensor name as the WeChat data shows it: the three characters escaped and the text cut
    // to 20 characters including "...". The company is cut the same way to 10 characters.
    const std::string sensor = R"(A\u0026B\u003c1\u003e一号冷库东侧货架第三层...)";
    struct Case {
        std::int64_t tp;
        std::string wx_template, reqdata, sms_code, sms_params, type_name;
    };
    const std::vector<Case> cases = {
        {1, notice_test::kWxT,
         R"({"thing14":{"value":"华东冷链物流有..."},"thing7":{"value":"温度上限报警"},)"
         R"("thing2":{"value":")" +
             sensor + R"("},"time8":{"value":")" + time +
             R"("},"thing13":{"value":"当前:25.3℃已持续 1天 1小..."}})",
         "SMST1",
         R"({"name1":"温度上限报警","name2":")" + time +
             R"(","name3":"A\u0026B\u003c1\u003e)"
             R"(一号冷库东侧货架第三层温湿度探头","name4":"已持续 1天 1小时 1分钟 1秒，请尽快处理",)"
             R"("T_T":"25.34"})",
         "温度上限报警"},
        {4, notice_test::kWxH,
         R"({"thing14":{"value":"华东冷链物流有..."},"thing4":{"value":"湿度上限报警"},)"
         R"("thing2":{"value":")" +
             sensor + R"("},"time5":{"value":")" + time +
             R"("},"thing13":{"value":"当前:55.5%已持续 1天 1小..."}})",
         "SMSH1",
         R"({"name1":"湿度上限报警","name2":")" + time +
             R"(","name3":"A\u0026B\u003c1\u003e)"
             R"(一号冷库东侧货架第三层温湿度探头","name4":"已持续 1天 1小时 1分钟 1秒，请尽快处理",)"
             R"("T_RH":"55.55"})",
         "湿度上限报警"},
        {20, notice_test::kWxD,
         R"({"thing22":{"value":"华东冷链物流有..."},"thing38":{"value":"传感器故障"},)"
         R"("thing2":{"value":"2号冷藏车[沪A12345]"},"time4":{"value":")" +
             time + R"("},"thing5":{"value":"已持续 1天 1小时 1分钟 1秒..."}})",
         "SMSD1",
         R"({"name1":"传感器故障","name2":")" + time +
             R"(","name3":"A\u0026B\u003c1\u003e)"
             R"(一号冷库东侧货架第三层温湿度探头","name4":"已持续 1天 1小时 1分钟 1秒，请尽快处理"})",
         "传感器故障"},
    };
    const Rule all{.wx = "1", .dx = "1", .dh = "1"};
    for (const auto& c : cases) {
        const std::int64_t pid = NewPid();
        const std::string sn = Sn(pid), rcpt = fmt::format("u{}/张三|", pid);
        Company(pid, "华东冷链物流有限公司第一仓", 10);
        Admin(pid, fmt::format("u{}", pid), "张三", Phone(5), Openid(5) + "/张三");
        // Sensor 3 is bound and alarmed, and it also appears as wid=3 in the WeChat Parameter
        // below.
        AddStrategy(pid, {.mechanism = all.Text(),
                          .bind = sn + ",3|",
                          .wx = rcpt,
                          .message = rcpt,
                          .phone = rcpt});
        auto r = Alarm(pid, sn, 3, c.tp);
        r.T_D_name = "2号冷藏车[沪A12345]";
        r.T_DS_name = "A&B<1>一号冷库东侧货架第三层温湿度探头";
        r.T_Remark = "已持续 1天 1小时 1分钟 1秒，请尽快处理";
        r.T_Ut = lib::Time::FromUnix(1710000000);
        // The WeChat text shows the reading to one decimal, for example 25.3. The SMS carries T_T
        // or T_RH only for the temperature and humidity alarms, and nothing for type 20.
        WarningCompanyNotice(r, 25.34f, 55.55f);

        const auto reqs = services_->Take();
        ASSERT_EQ(Subjects(reqs), (std::vector<std::string>{kWx, kSms, kVoice})) << c.tp;
        using Fields = std::vector<std::pair<std::string, std::string>>;
        // The template and field names follow the type: 1 uses kWxT with thing7 and time8, 4 uses
        // kWxH with thing4 and time5, and 20 uses kWxD with the device name in thing2 and the
        // remark without a reading in thing5.
        EXPECT_EQ(Record(reqs[0].body), (Fields{{"Openid", Openid(5)},
                                                {"Templateid", c.wx_template},
                                                {"Parameter", "index?wid=3"},
                                                {"Reqdata", c.reqdata}}))
            << c.tp;
        // Name3 is the full sensor name, escaped but not shortened, unlike the WeChat thing2.
        EXPECT_EQ(Record(reqs[1].body), (Fields{{"PhoneNumbers", Phone(5)},
                                                {"TemplateCode", c.sms_code},
                                                {"TemplateParam", c.sms_params}}))
            << c.tp;
        // The display number and template id come from the conf values set by the fixture. The
        // only template parameter is the type name.
        EXPECT_EQ(reqs[2].body,
                  R"({"displayNbr":"+8601012345678","calleeNbr":")" + Phone(5) +
                      R"(","playInfoList":[{"templateId":"0123456789abcdef0123456789abcdef",)"
                      R"("templateParas":[")" +
                      c.type_name + R"("]}],"userData":"testUserData"})")
            << c.tp;
    }
}

// An account out of service gets nothing, whether it was read from the table or from the
// account cache, and leaves the trail of an account that does not exist.
TEST_F(Notice, AccountsOutOfServiceGetNothing) {
    struct Case {
        std::string what;
        std::optional<int> table_state, cached_state;  // nothing: no row, no cache entry
        bool sent;
    };
    const std::vector<Case> cases = {
        {"in service", 1, std::nullopt, true},
        {"cached in service", std::nullopt, 1, true},
        {"unknown", std::nullopt, std::nullopt, false},
        {"out of service", 0, std::nullopt, false},
        {"out of service, still cached", 0, 0, false},
    };
    const Rule wx{.wx = "1"};
    for (const auto& c : cases) {
        const std::int64_t pid = NewPid();
        const std::string sn = Sn(pid), uuid = fmt::format("u{}", pid);
        Company(pid, "公司", 10);
        // The account row exists only when table_state is given, so the cache-only case has no row
        // to read.
        if (c.table_state) Admin(pid, uuid, "张三", Phone(4), Openid(4) + "/张三", *c.table_state);
        if (c.cached_state) {
            Account::Admin a;
            a.Id = pid;
            a.T_uuid = uuid;
            a.T_name = "张三";
            a.T_wx = Openid(4) + "/张三";
            a.T_State = *c.cached_state;
            // The account is written under the cache key in the cache's own encoding, so the
            // lookup can find it without a row. The out-of-service case with a cache entry shows
            // the cached state is honoured too.
            stack_env::Redis(redis_db_, {"SET", "redis_Vorn_User_Admin:" + uuid, cache::Encode(a)});
        }
        AddStrategy(pid, {.mechanism = wx.Text(), .bind = sn + ",1|", .wx = uuid + "/张三|"});
        auto r = Alarm(pid, sn, 1, 1);
        WarningCompanyNotice(r, 0, 0);
        // Unknown and out-of-service accounts both leave only the status line, with no
        // per-recipient line.
        EXPECT_EQ(Trail(r.T_Log),
                  "执行通知策略 ->[策略] \n"
                  "[微信]持续时间:{D}秒, 间隔时间:0秒, 内发送次数:0次, 间隔还剩时间:0秒\n" +
                      (c.sent ? "----> " + Openid(4) + "/张三->成功\n" : std::string()))
            << c.what;
        EXPECT_EQ(services_->Take().size(), c.sent ? 1u : 0u) << c.what;
    }
}

}  // namespace
