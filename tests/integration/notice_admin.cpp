// Administrator notices, in process against MariaDB, Redis and nats-server: which
// administrators an alarm reaches (the caller's list, the company's, EWarningAdmin), the 30-minute
// mark per administrator, device and code, the names completed and the exact WeChat request.
#include <fmt/format.h>

#include "MqttServer/WarningNotice/WarningNotice.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "notice_fixture.h"

namespace {

using notice_test::kWx;
using notice_test::Notice;
using notice_test::Record;
using WarningNotice::WarningToAdminId;

// The openids the WeChat requests went to, in order.
std::vector<std::string> Openids(const std::vector<notice_test::Request>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) {
        EXPECT_EQ(r.subject, kWx);
        const auto fields = Record(r.body);
        out.push_back(fields.empty() ? "<not a record>" : fields[0].second);
    }
    return out;
}

class AdminNotice : public Notice {
  protected:
    static void SetUpTestSuite() {
        Notice::SetUpTestSuite();
        Admin(1, "root", "管理员", "", Openid(1) + "/管理员");
    }
};

TEST_F(AdminNotice, AdministratorsChosen) {
    const std::int64_t pid = NewPid(), empty_pid = NewPid();
    Company(pid, "公司", 10);
    Company(empty_pid, "空公司", 10);
    const std::string pids = fmt::format("[{}]", pid);
    Admin(3, "a3", "甲", "", Openid(3) + "/甲");
    Admin(7, "a7", "乙", "", Openid(7) + "/乙");
    Admin(11, "a11", "丙", "", Openid(11) + "/丙", 1, pids);
    Admin(12, "a12", "丁", "", Openid(12) + "/丁", 1, pids);
    Admin(13, "a13", "戊", "", Openid(13) + "/戊", 0, pids);  // out of service

    struct Case {
        std::string what;
        std::int64_t pid;
        std::vector<std::int64_t> ids;
        std::string trail;
        std::vector<std::string> openids;
    };
    const std::vector<Case> cases = {
        {"the caller's list",
         pid,
         {3, 7},
         "通知 管理员ID列表 -> [3|7|]\n通知-> [3|甲]\n->成功\n通知-> [7|乙]\n->成功\n",
         {Openid(3), Openid(7)}},
        {"no company",
         0,
         {},
         "默认发给管理员 -> [conf.EWarningAdmin]\n通知 管理员ID列表 -> [1|]\n"
         "通知-> [1|管理员]\n->成功\n",
         {Openid(1)}},
        {"the company's, newest first",
         pid,
         {},
         fmt::format("有绑定公司ID -> [{}]\n通知 管理员ID列表 -> [12|11|]\n通知-> [12|丁]\n->成功\n"
                     "通知-> [11|丙]\n->成功\n",
                     pid),
         {Openid(12), Openid(11)}},
        {"a company without administrators",
         empty_pid,
         {},
         fmt::format("有绑定公司ID -> [{}]\n！！！没有要通知的管理员！！！\n", empty_pid),
         {}},
        {"unknown and out of service",
         pid,
         {99, 13},
         "通知 管理员ID列表 -> [99|13|]\n没找到 T_Admin_id:-> 99\n没找到 T_Admin_id:-> 13\n",
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto r = Alarm(c.pid, fmt::format("CHOSEN{}", ++n), -1, 1012);  // a mark of its own
        WarningToAdminId(r, c.ids);
        EXPECT_EQ(r.T_Log, c.trail) << c.what;
        EXPECT_EQ(Openids(services_->Take()), c.openids) << c.what;
    }
}

// One notice per administrator, device and code in 30 minutes; another code goes out. A T_wx too
// short to hold an address sends nothing but still sets the mark.
TEST_F(AdminNotice, SameAlarmWithin30MinutesIsSkipped) {
    Admin(21, "a21", "甲", "", Openid(21) + "/甲|" + Openid(22) + "/甲");
    Admin(23, "a23", "乙", "", "abc");
    const std::string sn = "MARK0001";
    struct Step {
        std::int64_t tp;
        std::string trail;
        std::vector<std::string> openids;
    };
    const std::string list = "通知 管理员ID列表 -> [21|23|]\n";
    const std::vector<Step> steps = {
        {101, list + "通知-> [21|甲]\n->成功\n->成功\n通知-> [23|乙]\n", {Openid(21), Openid(22)}},
        {101,
         list + "通知-> [21|甲]\n-> 甲[21]相同报警(30分钟内),跳过该用户通知\n通知-> [23|乙]\n"
                "-> 乙[23]相同报警(30分钟内),跳过该用户通知\n",
         {}},
        {102, list + "通知-> [21|甲]\n->成功\n->成功\n通知-> [23|乙]\n", {Openid(21), Openid(22)}},
    };
    for (const auto& s : steps) {
        auto r = Alarm(0, sn, -1, s.tp);
        WarningToAdminId(r, {21, 23});
        EXPECT_EQ(r.T_Log, s.trail) << s.tp;
        const auto reqs = services_->Take();
        EXPECT_EQ(Openids(reqs), s.openids) << s.tp;
        if (reqs.size() == 2) {  // the same template data to both addresses
            EXPECT_EQ(Record(reqs[0].body).at(3), Record(reqs[1].body).at(3)) << s.tp;
        }
    }
    for (const char* key : {"A21|MARK0001|101", "A23|MARK0001|101", "A21|MARK0001|102"}) {
        EXPECT_EQ(Counter(key), "1") << key;
        EXPECT_GT(CounterTtl(key), 1790) << key;
        EXPECT_LE(CounterTtl(key), 1800) << key;
    }
}

// Names completed from the device, its sensor and its company (or left as the rules say when
// they are not registered), shown in the general WeChat form with the sensor name; a stored alarm
// gets its trail saved.
TEST_F(AdminNotice, NamesCompletedAndTemplateData) {
    TypeName(1012, "平台报警");
    const std::int64_t pid = NewPid();
    Company(pid, "华东冷链物流有限公司第一仓", 10);
    Admin(31, "a31", "甲", "", Openid(31) + "/甲", 1, fmt::format("{}", pid));
    Device::Device d;
    d.T_sn = "SN-REGISTERED-01";
    d.T_pid = pid;
    d.T_devName = "冷库A";
    d.T_State = 1;
    d.T_VerifyTime = d.T_CalibrationTime = d.T_PatrolTime = lib::Now();
    bool created = false;
    ASSERT_EQ(orm::ReadOrCreate(d, {"T_sn"}, created).str(), "");
    Device::DeviceSensor s;
    s.T_sn = d.T_sn;
    s.T_id = 2;
    s.T_name = "探头二";
    s.T_State = 1;
    ASSERT_EQ(orm::ReadOrCreate(s, {"T_sn", "T_id"}, created).str(), "");

    struct Case {
        std::string sn;
        bool stored;
        std::int64_t want_pid;
        std::string want_device, want_sensor, company, openid;
    };
    const std::vector<Case> cases = {
        {"SN-UNREGISTERED", false, 0, "", "SN-UNREGISTERED", "未知公司", Openid(1)},
        {"SN-REGISTERED-01", true, pid, "冷库A", "探头二", "华东冷链物流有...", Openid(31)},
    };
    for (const auto& c : cases) {
        auto r = Alarm(0, c.sn, 2, 1012);
        r.T_D_name = "来自平台";
        r.T_DS_name = "";
        r.T_Remark = "已持续 1天 1小时 1分钟 1秒，请尽快处理";
        r.T_Ut = lib::Time::FromUnix(1710000000);
        if (c.stored) {  // stored as it is, so that the insert's own completion is not seen
            auto copy = r;
            ASSERT_FALSE(Warning::Add_Warning(copy).second);
            r.Id = copy.Id;
        }
        WarningToAdminId(r, {});
        EXPECT_EQ(r.T_pid, c.want_pid) << c.sn;
        EXPECT_EQ(r.T_D_name, c.want_device) << c.sn;
        EXPECT_EQ(r.T_DS_name, c.want_sensor) << c.sn;

        const auto reqs = services_->Take();
        ASSERT_EQ(reqs.size(), 1u) << c.sn;
        using Fields = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(
            Record(reqs[0].body),
            (Fields{{"Openid", c.openid},
                    {"Templateid", notice_test::kWxD},
                    {"Parameter", "index?wid=2"},
                    {"Reqdata", R"({"thing22":{"value":")" + c.company +
                                    R"("},"thing38":{"value":"平台报警"},"thing2":{"value":")" +
                                    c.want_sensor +
                                    R"("},"time4":{"value":"2024-03-10 00:00:00"},)"
                                    R"("thing5":{"value":"已持续 1天 1小时 1分钟 1秒..."}})"}}))
            << c.sn;
        if (c.stored) {
            EXPECT_EQ(store_fixture::One(
                          schema_, fmt::format("SELECT t__log FROM warning WHERE ID = {}", r.Id)),
                      r.T_Log);
        }
    }
}

}  // namespace
