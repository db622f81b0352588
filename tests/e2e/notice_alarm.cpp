// An alarm from a device through the broker reaches the notification services: the service
// binary applies the company's strategy, the test answers on "Wx_MessageTemplate",
// "Submail_Message" and "Hw_VoiceNotice" as the services do, and the alarm is stored with its
// trail and handling mark.
#include <regex>

#include <fmt/format.h>

#include "../integration/notice_services.h"
#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;
using notice_test::Openid;
using notice_test::Phone;

// Appended to the service's settings as Wx_TemplateId_T, and expected back as the Templateid of
// the WeChat request.
const std::string kWxT = "wxT0123456789abcdefghijklmnopqrstuvwxyzABCD";
// Appended as Voice_TemplateId, and expected back as the templateId of the voice request.
const std::string kVoiceTemplate = "0123456789abcdef0123456789abcdef";

class NoticeAlarm : public e2e::Gateway {
  protected:
    static void SetUpTestSuite() {
        // The lambda returns the configuration with the template and display-number settings added
        // as extra lines.
        StartService([](std::string conf) {
            return conf + "Wx_TemplateId_T = " + kWxT +
                   "\nWx_TemplateId_H = wxH\nWx_TemplateId_D = wxD\nSms_TemplateCode_T = SMST1\n"
                   "Sms_TemplateCode_H = SMSH1\nSms_TemplateCode_D = SMSD1\nVoice_TemplateId = " +
                   kVoiceTemplate + "\nVoice_DisplayNbr = +8601012345678\n";
        });
        // The suite only goes on once the service reports its NATS connection. The notice requests
        // travel over that connection.
        ASSERT_TRUE(service_->WaitLog("logx", "nats OK！", 30s)) << service_->Log("logx");
        services_ = std::make_unique<notice_test::NoticeServices>(notice_test::Mark());
    }
    static void TearDownTestSuite() {
        // Tears down in the reverse order of setup: the answering services go before the service
        // process.
        services_.reset();
        Gateway::TearDownTestSuite();
    }
    static inline std::unique_ptr<notice_test::NoticeServices> services_;
};

TEST_F(NoticeAlarm, DeviceAlarmReachesTheServicesAndIsStoredWithItsTrail) {
    auto dev = Device("NOTICE01");
    const std::string sn = dev->sn();
    // Ties the device to company 5, which is inserted below.
    Sql(fmt::format("UPDATE device SET t_pid = 5 WHERE t_sn = '{}'", sn));
    // Drops the device's cached record, so the service reads the row again with the new t_pid.
    Redis({"DEL", "redis_Device:" + sn});
    Sql("INSERT INTO company (ID, t_name, t_money, t__state, create_time, update_time) VALUES "
        "(5, '冷链物流', 10, 1, NOW(), NOW())");
    // Admin 8 has the uuid u8, which the strategy's notice lists name as 'u8/张三|'.
    Sql(
        fmt::format("INSERT INTO admin (ID, t_uuid, t_name, t_phone, t_wx, t__state, create_time, "
                    "update_time) VALUES (8, 'u8', '张三', '{}', '{}/张三', 1, NOW(), NOW())",
                    Phone(1), Openid(1)));
    // Every channel, no minimum duration, 60 s intervals without a limit, handling asked for.
    Sql(fmt::format(
        "INSERT INTO company_notice (t_pid, t_name, t__notice_wx, t__notice_phone, "
        "t__notice_message, t__notice_mailbox, t__notice_mechanism, t__notice_bind, t__state, "
        "create_time, update_time) VALUES (5, '冷库策略', 'u8/张三|', 'u8/张三|', 'u8/张三|', '', "
        "',1,1,0,60,0,1,0,60,0,1,0,60,0|', '{},1|', 1, NOW(), NOW())",
        sn));

    // The alarm's ut and fut are both now − 5. The trail's duration is counted from that moment,
    // hence the 5 to 8 s accepted below.
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    ASSERT_EQ(
        dev->Send(fmt::format(
            R"({{"type":2,"mid":{},"data":[{{"tp":1,"id":1,"t":31.25,"h":50,"ut":{},"fut":{}}}]}})",
            mid, now - 5, now - 5)),
        "");
    // The device is answered with type 2 and status 1 only after the notices are dispatched, so
    // the requests are in place to be taken.
    EXPECT_EQ(ReplyText(*dev, mid, 30s), Return(2, mid, 1));

    const std::string time = lib::Time::FromUnix(now - 5).Local19();
    // Exactly one request per channel is expected, in the order WeChat, SMS, voice.
    const auto reqs = services_->Take();
    ASSERT_EQ(reqs.size(), 3u);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(reqs[0].subject, notice_test::kWx);
    // The reading 31.25 appears rounded to one decimal, as 当前:31.3℃ here and as T_T 31.3 in the
    // SMS.
    EXPECT_EQ(
        notice_test::Record(reqs[0].body),
        (Fields{{"Openid", Openid(1)},
                {"Templateid", kWxT},
                {"Parameter", "index?wid=1"},
                {"Reqdata", R"({"thing14":{"value":"冷链物流"},"thing7":{"value":"未知报警"},)"
                            R"("thing2":{"value":"sensor 1"},"time8":{"value":")" +
                                time + R"("},"thing13":{"value":"当前:31.3℃"}})"}}));
    EXPECT_EQ(reqs[1].subject, notice_test::kSms);
    EXPECT_EQ(notice_test::Record(reqs[1].body),
              (Fields{{"PhoneNumbers", Phone(1)},
                      {"TemplateCode", "SMST1"},
                      {"TemplateParam", R"({"name1":"未知报警","name2":")" + time +
                                            R"(","name3":"sensor 1","name4":"","T_T":"31.3"})"}}));
    EXPECT_EQ(reqs[2].subject, notice_test::kVoice);
    EXPECT_EQ(reqs[2].body, R"({"displayNbr":"+8601012345678","calleeNbr":")" + Phone(1) +
                                R"(","playInfoList":[{"templateId":")" + kVoiceTemplate +
                                R"(","templateParas":["未知报警"]}],"userData":"testUserData"})");

    const auto rows =
        Sql(fmt::format("SELECT t__log, t__state FROM warning WHERE t_sn = '{}' AND t_tp = 1", sn));
    ASSERT_EQ(rows.size(), 1u);
    // The service's clock may tick between the device's time and the dispatch.
    const std::string trail =
        std::regex_replace(rows[0][0].value_or(""), std::regex("持续时间:[5-8]秒"), "持续时间:D秒");
    // This status text is repeated for each channel: a 60 s interval, no sends yet within it, and
    // none of it left.
    const std::string status = "持续时间:D秒, 间隔时间:60秒, 内发送次数:0次, 间隔还剩时间:0秒\n";
    EXPECT_EQ(trail, "执行通知策略 ->[冷库策略] \n[微信]" + status + "----> " + Openid(1) +
                         "/张三->成功\n[短信]" + status + "----> " + Phone(1) + "->成功\n[电话]" +
                         status + "---->" + Phone(1) + "->成功\n");
    // t__state is compared with 3.
    EXPECT_EQ(rows[0][1], "3");
    // Only the leading "1|" of the WeChat counter kept for sn|1|1 is checked, after the one send.
    EXPECT_EQ(
        Redis({"GET", fmt::format("redis_WarningNum:{}|1|1|wx", sn)}).value_or("").substr(0, 2),
        "1|");
}

}  // namespace
