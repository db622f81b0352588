// Carrying out one rule entry of a company strategy on the WeChat, SMS and voice channels, in
// this order. Per channel: the switch, the minimum duration of the alarm, then the count of the
// current interval against its limit; a channel that passes counts one dispatch (whatever
// happens to its recipients) and sends one message to every address of every recipient. The
// counters are shared by all strategies: they count per device, sensor, code and channel.
//
// Safe form: a recipient account that is not in service (T_State other than 1) is passed over
// as if it were unknown, also when the account cache still holds it, so that an account taken
// out of service stops receiving alarms at once.
#include <optional>

#include <fmt/format.h>

#include "MqttServer/WarningNotice/WarningNotice.h"
#include "MqttServer/WarningNotice/notice_content.h"
#include "MqttServer/WarningNotice/notice_split.h"
#include "Nats/NatsServer/Hw_VoiceNotice.h"
#include "Nats/NatsServer/NatsSbM.h"
#include "Nats/NatsServer/NatsWx.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/store_outcome.h"

namespace WarningNotice {

namespace {

constexpr std::size_t kPhoneLen = 11;
// The recipient lines of all three channels carry this one prefix, as the platform's logs do.
constexpr const char* kRecipientLog =
    "==> WarningCompanyNotice_CompanyNotice_Send   推送 T_Notice_wx:";

enum class Way { Wx, Sms, Voice };

struct Channel {
    Way way;
    std::size_t on, min_duration, interval, most;  // fields of the rule entry
    const char* key_suffix;
    std::string Company::CompanyNotice::*recipients;
    const char* push_log;
    const char* label;  // of the status line
    const char* not_yet;
    const char* used_up;
};

const Channel kChannels[] = {
    {Way::Wx, 2, 3, 4, 5, "wx", &Company::CompanyNotice::T_Notice_wx,
     "==> WarningCompanyNotice_CompanyNotice_Send   推送 T_Notice_wx:", "微信",
     "!微信-> 未达到持续时间：", "!微信-> 间隔时间内 超过发送条数,当期值："},
    {Way::Sms, 6, 7, 8, 9, "dx", &Company::CompanyNotice::T_Notice_message,
     "==> WarningCompanyNotice_CompanyNotice_Send   推送 T_Notice_message:", "短信",
     "--!短信-> 未达到持续时间：", "--!短信-> 间隔时间内 超过发送条数,当期值："},
    {Way::Voice, 10, 11, 12, 13, "dh", &Company::CompanyNotice::T_Notice_phone,
     "==> WarningCompanyNotice_CompanyNotice_Send   推送 T_Notice_phone:", "电话",
     "--!电话-> 未达到持续时间：", "--!电话-> 间隔时间内 超过发送条数,当期值："},
};

// What one dispatch needs besides the alarm and the entry.
struct Dispatch {
    Warning::Warning& r;
    float t, HR;
    std::string company_name;
    float balance = 0;
    bool balance_known = true;
    std::string type_name;
    AlarmKind kind;
};

// The account behind a recipient entry "<T_uuid>/<anything>", or nothing (logged) when the entry
// is malformed, the account unknown or out of service, or the read failed (also on the trail:
// an operator must see that someone may have been missed).
std::optional<Account::Admin> Recipient(Dispatch& d, const std::string& entry) {
    const auto parts = Split(entry, '/');
    if (parts.size() != 2) {
        logs::Println(kRecipientLog, entry, " len(v_c_l) != 2");
        return std::nullopt;
    }
    if (parts[0].empty()) {
        logs::Println(kRecipientLog, entry, " len(v_c_l[0]) == 0");
        return std::nullopt;
    }
    auto [admin, err] = Account::Read_Admin_ByUuid(parts[0]);
    switch (models::FoundOf(err)) {
        case models::Found::Yes:
            if (admin.T_State == 1) return admin;
            logs::Println(kRecipientLog, entry, " Read_Admin_ByUuid!! T_State:", admin.T_State);
            return std::nullopt;
        case models::Found::No:
            logs::Println(kRecipientLog, entry, " Read_Admin_ByUuid!!");
            return std::nullopt;
        case models::Found::Error:
            break;
    }
    logs::Println(kRecipientLog, entry, " Read_Admin_ByUuid 读取失败");
    d.r.T_Log += "----> [" + parts[0] + "] 通知对象读取失败！\n";
    return std::nullopt;
}

void SendWx(Dispatch& d, const Account::Admin& admin) {
    if (admin.T_wx.empty()) {
        logs::Println(kRecipientLog, admin.T_uuid, " admin_r.T_wx!!");
        return;
    }
    for (const auto& item : Split(admin.T_wx, '|')) {
        const auto parts = Split(item, '/');
        if (parts.size() != 2) {
            logs::Println(kRecipientLog, item, " len(v_b_l) != 2");
            continue;
        }
        if (parts[0].empty()) {
            logs::Println(kRecipientLog, item, " len(v_b_l[0]) == 0");
            continue;
        }
        d.r.T_Log += "----> " + item;
        const std::string data = Wx_Reqdata(d.kind, d.r, d.company_name, d.type_name, d.t, d.HR);
        logs::Println("==> WarningCompanyNotice_CompanyNotice_Send   通知内容：", data);
        NatsServer::Wx_MessageTemplate(d.r, parts[0], Wx_TemplateId(d.kind), data);
    }
}

void SendPhone(Dispatch& d, const Channel& ch, const Account::Admin& admin) {
    const std::string& phone = admin.T_phone;
    if (phone.empty()) {
        logs::Println(kRecipientLog, admin.T_uuid, " admin_r.T_wx!!");
        return;
    }
    if (phone.size() != kPhoneLen) {
        d.r.T_Log += "----> " + phone + " 号码异常！ \n";
        return;
    }
    d.r.T_Log += (ch.way == Way::Sms ? "----> " : "---->") + phone;
    if (!d.balance_known) {
        // A paid notice is not sent on a balance that could not be read; the trail says why
        // rather than asking for a top-up.
        d.r.T_Log += "公司信息读取失败，无法确认余额，未发送！！！\n";
        return;
    }
    if (d.balance <= 0) {
        d.r.T_Log += "余额不足，请及时联系管理员充值！！！\n";
        return;
    }
    if (ch.way == Way::Sms) {
        NatsServer::Sb_Message(d.r, phone, Sms_TemplateCode(d.kind),
                               Sms_TemplateParam(d.kind, d.r, d.type_name, d.t, d.HR));
    } else {
        NatsServer::Hw_VoiceNotice(d.r, phone, Hw_VoiceBody(phone, d.type_name));
    }
}

void RunChannel(Dispatch& d, const Channel& ch, const std::vector<std::string>& f,
                const Company::CompanyNotice& notice) {
    Warning::Warning& r = d.r;
    const std::string key = fmt::format("{}|{}|{}|{}", r.T_sn, r.T_id, r.T_tp, ch.key_suffix);
    const auto [count, left] = Warning::Redis_Warning_Num(key);
    const std::int64_t duration = lib::Now().Unix() - r.T_fUt.Unix();
    r.T_Log += fmt::format("[{}]持续时间:{}秒, 间隔时间:{}秒, 内发送次数:{}次, 间隔还剩时间:{}秒\n",
                           ch.label, duration, f[ch.interval], count, left);

    const std::int64_t min_duration = conf::ParseInt(f[ch.min_duration]);
    if (duration < min_duration) {
        r.T_Log += fmt::format("{}{}\n", ch.not_yet, min_duration);
        return;
    }
    const std::int64_t most = conf::ParseInt(f[ch.most]);
    if (most != 0 && count >= most) {
        r.T_Log += fmt::format("{}{}\n", ch.used_up, most);
        return;
    }
    Warning::Redis_Warning_Num_W(key, f[ch.interval]);

    const std::string& list = notice.*ch.recipients;
    logs::Println(ch.push_log, list);
    for (const auto& entry : Split(list, '|')) {
        if (entry.empty()) continue;
        const auto admin = Recipient(d, entry);
        if (!admin) continue;
        if (ch.way == Way::Wx) {
            SendWx(d, *admin);
        } else {
            SendPhone(d, ch, *admin);
        }
    }
}

}  // namespace

void WarningCompanyNotice_CompanyNotice_Send(Warning::Warning& r,
                                             const std::vector<std::string>& fields, float t,
                                             float HR, const Company::CompanyNotice& notice) {
    logs::Println("==>WarningDeviceHandle_CompanyNotice_Send ", "T_Msid", r.T_Msid,
                  " T_nm_list:", fmt::format("[{}]", fmt::join(fields, " ")));
    Dispatch d{.r = r,
               .t = t,
               .HR = HR,
               .company_name = {},
               .type_name = Warning::WarningTypeName(r.T_tp),
               .kind = KindOf(r.T_tp)};
    auto [company, err] = Account::Read_Company_id(r.T_pid);
    switch (models::FoundOf(err)) {
        case models::Found::Yes:
            d.company_name = company.T_name;
            d.balance = company.T_money;
            break;
        case models::Found::No:
            break;
        case models::Found::Error:
            logs::PrintlnError("WarningCompanyNotice_CompanyNotice_Send Read_Company_id", r.T_pid,
                               err.str());
            d.balance_known = false;
            break;
    }

    for (const auto& ch : kChannels) {
        if (fields[ch.on] == "1") RunChannel(d, ch, fields, notice);
    }
}

}  // namespace WarningNotice
