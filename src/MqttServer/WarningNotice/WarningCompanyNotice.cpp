// Offering an alarm to its company's notice strategies. Each strategy that covers the alarm's
// device or sensor contributes at most one rule entry (the first whose alarm type fits), which
// the channel dispatch carries out. Every step leaves a line in the alarm's trail T_Log; an
// alarm that is already stored (the offline notice) has its T_Log saved here, since its caller
// does not write the record again.
#include <string_view>

#include <fmt/format.h>

#include "MqttServer/WarningNotice/WarningNotice.h"
#include "MqttServer/WarningNotice/notice_split.h"
#include "logs/LogPrintln.h"

namespace WarningNotice {

namespace {

constexpr std::size_t kEntryFields = 14;

// Binding entries are matched whole: a substring test would let SN0001,12| or XSN0001,1| cover
// sensor 1 of SN0001, and SN00011,1| cover the device SN0001. An entry is the text before a "|"
// (the platform writes every entry with one); a device-wide alarm (T_id -1) is covered by any
// entry of its serial number.
bool Bound(std::string_view bind, const Warning::Warning& r) {
    const std::string sensor = fmt::format("{},{}", r.T_sn, r.T_id);
    for (auto at = bind.find('|'); at != std::string_view::npos; at = bind.find('|')) {
        const std::string_view entry = bind.substr(0, at);
        bind.remove_prefix(at + 1);
        if (r.T_id == -1) {
            const auto comma = entry.rfind(',');
            if (comma != std::string_view::npos && entry.substr(0, comma) == r.T_sn) return true;
        } else if (entry == sensor) {
            return true;
        }
    }
    return false;
}

// What Bound looks for, for the log.
std::string BindKey(const Warning::Warning& r) {
    return r.T_id == -1 ? r.T_sn : fmt::format("{},{}|", r.T_sn, r.T_id);
}

void Offer(Warning::Warning& r, float t, float HR) {
    if (r.T_State == 0) {
        logs::Println("Warning_r.T_State == 0", r.T_State);
        return;
    }
    logs::Println("==>WarningCompanyNotice  Msid", r.T_Msid);
    auto [notices, err] = Company::Read_CompanyNotice_List(r.T_pid);
    logs::Println("==>WarningCompanyNotice CompanyNotice_List.len", notices.size());
    if (err) {
        // Nobody is told, as with no strategy; the trail must not send the company off to add
        // strategies it has.
        r.T_Log += "！！！报警策略读取失败，本次未通知！！！\n";
        return;
    }
    bool applied = false;
    for (const auto& notice : notices) {
        if (!Bound(notice.T_Notice_bind, r)) {
            logs::Println("==>WarningCompanyNotice 不匹配！", notice.T_Notice_bind, BindKey(r));
            continue;
        }
        WarningCompanyNotice_CompanyNotice(r, t, HR, notice);
        applied = true;
    }
    if (!applied) r.T_Log += "！！！没有报警策略，请及时去添加！！！\n";
}

}  // namespace

void WarningCompanyNotice(Warning::Warning& r, float t, float HR) {
    Offer(r, t, HR);
    // Only T_Log: a T_State raised by a strategy stays in memory for a stored alarm.
    if (r.Id > 0 && !Warning::Update_Warning({"T_Log"}, r)) {
        logs::PrintlnError("WarningCompanyNotice", "Update_Warning T_Log 失败 Id:", r.Id);
    }
}

void WarningCompanyNotice_CompanyNotice(Warning::Warning& r, float t, float HR,
                                        const Company::CompanyNotice& notice) {
    logs::Println("==>WarningCompanyNotice_CompanyNotice", r.T_Msid, notice.Id, notice.T_name,
                  notice.T_Notice_mechanism);
    r.T_Log += "执行通知策略 ->[" + notice.T_name + "] \n";
    const std::string type_name = Warning::WarningTypeName(r.T_tp);

    for (const auto& entry : Split(notice.T_Notice_mechanism, '|')) {
        if (entry.empty()) continue;
        const auto fields = Split(entry, ',');
        if (fields.size() != kEntryFields) {
            logs::Println("==>WarningCompanyNotice_CompanyNotice 策略 ->", entry,
                          " 策略下标长度 ！= 15 ->", fields.size());
            continue;
        }
        if (type_name.find(fields[0]) == std::string::npos) {
            logs::Println("==>WarningCompanyNotice_CompanyNotice  不符合 报警类型！！", type_name,
                          fields[0]);
            continue;
        }
        logs::Println("执行策略 ->", entry);
        // Already true when reached from WarningCompanyNotice; guards a direct call.
        if (!Bound(notice.T_Notice_bind, r)) {
            if (r.T_id == -1) {
                logs::Println("==>WarningCompanyNotice_CompanyNotice ！！！没有绑定设备，跳过");
                r.T_Log += "   ！！！没有绑定设备，跳过\n";
            } else {
                logs::Println("！！！没有绑定设备，跳过");
                r.T_Log += "   ！！！没有绑定设备传感器，跳过\n";
            }
            continue;
        }
        if (fields[1] == "1") {
            logs::Println("==>WarningCompanyNotice_CompanyNotice  策略结果 ->", "要 处理");
            r.T_State = 3;
        }
        WarningCompanyNotice_CompanyNotice_Send(r, fields, t, HR, notice);
        return;
    }
}

}  // namespace WarningNotice
