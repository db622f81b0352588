// The fixture of the in-process notice tests: a scratch schema and Redis database with the store
// modules initialised, the process's NATS connection opened as at start-up, the notification
// services played by notice_test::NoticeServices, template settings, and the rows the platform's
// other services would write (companies, accounts, strategies, type names). Tests call the
// notice functions on an alarm record and read its trail, the counters and the requests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "Nats/Nats.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "models/Account/init.h"
#include "models/Company/init.h"
#include "models/Device/init.h"
#include "models/Warning/Warning.h"
#include "models/Warning/init.h"
#include "notice_services.h"
#include "orm/orm.h"
#include "store_fixture.h"

namespace notice_test {

using namespace std::chrono_literals;

// Template settings of the deployment (their forms: 43, 5-6, 32 hex characters, +86 and 11).
inline const std::string kWxT = "wxT0123456789abcdefghijklmnopqrstuvwxyzABCD";
inline const std::string kWxH = "wxH0123456789abcdefghijklmnopqrstuvwxyzABCD";
inline const std::string kWxD = "wxD0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A rule entry: the alarm type, the handling flag, then per channel (WeChat, SMS, voice) the
// switch, minimum duration, interval and most sends.
struct Rule {
    std::string type = "";
    std::string handle = "0";
    std::string wx = "0", wx_min = "0", wx_cut = "0", wx_most = "0";
    std::string dx = "0", dx_min = "0", dx_cut = "0", dx_most = "0";
    std::string dh = "0", dh_min = "0", dh_cut = "0", dh_most = "0";

    std::string Text() const {
        return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}|", type, handle, wx, wx_min,
                           wx_cut, wx_most, dx, dx_min, dx_cut, dx_most, dh, dh_min, dh_cut,
                           dh_most);
    }
};

struct Strategy {
    std::string name = "策略";
    std::string mechanism{};
    std::string bind{};
    std::string wx{}, message{}, phone{};  // recipient lists "<uuid>/<name>|..."
    int state = 1;
    std::int64_t id = 0;  // 0: assigned by the table
};

class Notice : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        store_fixture::SetTimeZone("CST-8");
        log_dir_ = store_fixture::InitLogs(fmt::format("notice_{}", ::getpid()));
        store_fixture::UseScratchStore(schema_, redis_db_);
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        // Type names are loaded by the tests themselves (Refresh_WarningType).
        Warning::Set_WarningType_LoaderTiming(std::chrono::hours(1), std::chrono::hours(1));
        ASSERT_TRUE(Device::Init());
        ASSERT_TRUE(Warning::Init());
        ASSERT_TRUE(Account::Init());
        ASSERT_TRUE(Company::Init());
        ASSERT_FALSE(orm::RunSyncdb(false));

        conf::Wx_TemplateId_T = kWxT;
        conf::Wx_TemplateId_H = kWxH;
        conf::Wx_TemplateId_D = kWxD;
        conf::Sms_TemplateCode_T = "SMST1";
        conf::Sms_TemplateCode_H = "SMSH1";
        conf::Sms_TemplateCode_D = "SMSD1";
        conf::Voice_TemplateId = "0123456789abcdef0123456789abcdef";
        conf::Voice_DisplayNbr = "+8601012345678";
        conf::MqttServer_id = fmt::format("notice{}", ::getpid());
        Nats::LinkSettings link;
        link.start_delay = 0ms;
        Nats::SetLinkSettingsForTests(link);
        Nats::NatsInit();
        ASSERT_NE(Nats::Conn(), nullptr);
        services_ = std::make_unique<NoticeServices>(Mark());
    }
    static void TearDownTestSuite() {
        services_.reset();
        store_fixture::Remove(schema_, log_dir_);
    }
    void SetUp() override { services_->Take(); }

    static std::string Openid(int n) { return notice_test::Openid(n); }
    static std::string Phone(int n) { return notice_test::Phone(n); }

    // A company id (and device serial) that no other test of the program uses.
    static std::int64_t NewPid() { return ++last_pid_; }
    static std::string Sn(std::int64_t pid) { return fmt::format("SN{:04d}", pid); }

    static void Company(std::int64_t id, const std::string& name, double money) {
        Sql(
            fmt::format("INSERT INTO company (ID, t_name, t_money, t__state, create_time, "
                        "update_time) VALUES ({}, '{}', {}, 1, NOW(), NOW())",
                        id, name, money));
    }
    static void Admin(std::int64_t id, const std::string& uuid, const std::string& name,
                      const std::string& phone, const std::string& wx, int state = 1,
                      const std::string& pids = "") {
        Sql(
            fmt::format("INSERT INTO admin (ID, t_uuid, t_pids, t_name, t_phone, t_wx, t__state, "
                        "create_time, update_time) VALUES ({}, '{}', '{}', '{}', '{}', '{}', {}, "
                        "NOW(), NOW())",
                        id, uuid, pids, name, phone, wx, state));
    }
    static std::int64_t AddStrategy(std::int64_t pid, const Strategy& s) {
        Sql(fmt::format(
            "INSERT INTO company_notice (ID, t_pid, t_name, t__notice_wx, t__notice_phone, "
            "t__notice_message, t__notice_mailbox, t__notice_mechanism, t__notice_bind, t__state, "
            "create_time, update_time) VALUES ({}, {}, '{}', '{}', '{}', '{}', '', '{}', '{}', "
            "{}, NOW(), NOW())",
            s.id == 0 ? "NULL" : std::to_string(s.id), pid, s.name, s.wx, s.phone, s.message,
            s.mechanism, s.bind, s.state));
        return std::stoll(store_fixture::One(schema_, "SELECT MAX(ID) FROM company_notice"));
    }
    static void TypeName(std::int64_t tp, const std::string& name) {
        Sql(fmt::format("REPLACE INTO warning_type (ID, t_name, t__tips) VALUES ({}, '{}', '')", tp,
                        name));
        ASSERT_TRUE(Warning::Refresh_WarningType());
    }

    // An alarm as the handlers build it, begun `age` seconds ago.
    static Warning::Warning Alarm(std::int64_t pid, const std::string& sn, std::int64_t id,
                                  std::int64_t tp, std::int64_t age = 100) {
        Warning::Warning r;
        r.T_pid = pid;
        r.T_tp = tp;
        r.T_sn = sn;
        r.T_id = id;
        r.T_D_name = "冷库" + sn;
        r.T_DS_name = fmt::format("探头{}", id);
        r.T_Remark = "已持续 1分钟 ";
        r.T_Ut = lib::Now();
        r.T_fUt = lib::Time::FromUnix(lib::Now().Unix() - age);
        r.T_Msid = 42;
        r.T_State = 1;
        return r;
    }

    // The trail with each status line's duration replaced by "{D}", after checking that it lies
    // in [lo, hi] (the clock may tick between the alarm's set-up and its dispatch), and each
    // non-zero number of seconds left by "{L}", after checking that it lies within the last 5 s
    // of the counter's interval `cut`.
    static std::string Trail(const std::string& log, std::int64_t lo = 100, std::int64_t hi = 102,
                             std::int64_t cut = 1800) {
        static const std::regex number("(持续时间:|间隔还剩时间:)(-?[0-9]+)秒");
        std::string out;
        std::size_t at = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), number);
             it != std::sregex_iterator(); ++it) {
            const std::string label = (*it)[1].str();
            const std::int64_t v = std::stoll((*it)[2].str());
            std::string shown = (*it)[2].str();
            if (label == "持续时间:") {
                EXPECT_TRUE(v >= lo && v <= hi) << v << " not in [" << lo << ", " << hi << "]";
                shown = "{D}";
            } else if (v != 0) {
                EXPECT_TRUE(v >= cut - 5 && v <= cut) << "seconds left " << v;
                shown = "{L}";
            }
            out += log.substr(at, static_cast<std::size_t>(it->position()) - at) + label + shown +
                   "秒";
            at = static_cast<std::size_t>(it->position() + it->length());
        }
        return out + log.substr(at);
    }

    static std::optional<std::string> Counter(const std::string& key) {
        return stack_env::Redis(redis_db_, {"GET", "redis_WarningNum:" + key});
    }
    static std::int64_t CounterTtl(const std::string& key) {
        return std::stoll(stack_env::Redis(redis_db_, {"TTL", "redis_WarningNum:" + key}).value());
    }
    static std::vector<stack_env::SqlRow> Sql(const std::string& q) {
        return stack_env::Sql(schema_, q);
    }

    static inline std::string schema_;
    static inline int redis_db_ = 0;
    static inline std::filesystem::path log_dir_;
    static inline std::unique_ptr<NoticeServices> services_;
    static inline std::int64_t last_pid_ = 100;
};

}  // namespace notice_test
