// Telling an alarm to administrators directly, by WeChat only and without the company
// strategies: device event 101 and alarms handed in by other services. The names the message
// shows are completed first; an administrator told of the same device and code within the last
// 30 minutes (a mark in redis_WarningNum) is passed over, so that a flapping device does not
// flood the people who look after the platform.
#include <optional>

#include <fmt/format.h>

#include "MqttServer/WarningNotice/WarningNotice.h"
#include "MqttServer/WarningNotice/notice_content.h"
#include "MqttServer/WarningNotice/notice_split.h"
#include "Nats/NatsServer/NatsWx.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "models/store_outcome.h"

namespace WarningNotice {

namespace {

// Serial numbers of 10 bytes or fewer are not looked up (service-level alarms carry short ones).
constexpr std::size_t kLookupSerialLen = 10;
// A T_wx this short holds no "openid/name" entry.
constexpr std::size_t kMinWxLen = 3;
constexpr const char* kNoCompanyName = "未知公司";

std::string ShowIds(const std::vector<std::int64_t>& ids) {
    return fmt::format("[{}]", fmt::join(ids, " "));
}

// Company and device name of an alarm handed in with only a serial number. On a failed read the
// alarm keeps what it came with (so goes to EWarningAdmin), and the trail says why.
void CompleteDevice(Warning::Warning& r) {
    if (r.T_pid != 0 || r.T_sn.size() <= kLookupSerialLen) return;
    auto [device, err] = Device::Read_Device_ByT_sn(r.T_sn);
    switch (models::FoundOf(err)) {
        case models::Found::Yes:
            r.T_pid = device.T_pid;
            r.T_D_name = device.T_devName;
            return;
        case models::Found::No:
            logs::Println("==> WarningToAdminId   MessageDisconnected 没有该设备：", r.T_sn);
            r.T_pid = 0;
            r.T_D_name.clear();
            return;
        case models::Found::Error:
            break;
    }
    logs::PrintlnError("==> WarningToAdminId   读取设备失败：", r.T_sn, err.str());
    r.T_Log += "设备读取失败 -> [" + r.T_sn + "]\n";
}

std::string CompanyName(const Warning::Warning& r) {
    std::string name;
    if (r.T_pid != 0) {
        auto [company, err] = Account::Read_Company_id(r.T_pid);
        if (models::FoundOf(err) == models::Found::Error) {
            logs::PrintlnError("==> WarningToAdminId   Read_Company_id", r.T_pid, err.str());
        }
        name = company.T_name;
    }
    return name.empty() ? kNoCompanyName : name;
}

void CompleteSensorName(Warning::Warning& r) {
    if (r.T_DS_name.empty()) {
        // A failed read is logged by the read and leaves the serial number as the name.
        auto [sensor, found] = Device::Read_DeviceSensor_ByT_sn(r.T_sn, r.T_id);
        if (found == models::Found::Yes) r.T_DS_name = sensor.T_name;
    }
    if (r.T_DS_name.empty()) r.T_DS_name = r.T_sn;
}

// The administrators to tell, or nothing when their list could not be read.
std::optional<std::vector<std::int64_t>> ChooseAdmins(Warning::Warning& r,
                                                      const std::vector<std::int64_t>& given) {
    if (!given.empty()) return given;
    if (r.T_pid <= 0) {
        r.T_Log += "默认发给管理员 -> [conf.EWarningAdmin]\n";
        return conf::EWarningAdmin;
    }
    r.T_Log += fmt::format("有绑定公司ID -> [{}]\n", r.T_pid);
    auto [admins, err] = Account::Read_Admin_Tpids_List(r.T_pid);
    if (err) {
        r.T_Log += "！！！公司管理员读取失败，本次未通知！！！\n";
        return std::nullopt;
    }
    std::vector<std::int64_t> ids;
    for (const auto& a : admins) ids.push_back(a.Id);
    return ids;
}

void Tell(Warning::Warning& r, std::int64_t id, const std::string& company,
          const std::string& type_name) {
    logs::Println("==> WarningToAdminId   T_Admin_id:", id);
    auto [admin, err] = Account::Read_Admin_Byid(id);
    const models::Found found = models::FoundOf(err);
    if (found == models::Found::Error) {
        logs::Println("==> WarningToAdminId   读取失败 T_Admin_id:", err.str());
        r.T_Log += fmt::format("读取失败 T_Admin_id:-> {}\n", id);
        return;
    }
    // The table read finds only accounts in service; the state is checked all the same, so that
    // no source of the record can reach an account taken out of service.
    if (found == models::Found::No || admin.T_State != 1) {
        logs::Println("==> WarningToAdminId   没找到 T_Admin_id:", err ? err.str() : "T_State");
        r.T_Log += fmt::format("没找到 T_Admin_id:-> {}\n", id);
        return;
    }
    r.T_Log += fmt::format("通知-> [{}|{}]\n", admin.Id, admin.T_name);

    if (!Warning::Redis_WarningToAdmin_Num(fmt::format("A{}|{}|{}", admin.Id, r.T_sn, r.T_tp))) {
        r.T_Log +=
            fmt::format("-> {}[{}]相同报警(30分钟内),跳过该用户通知\n", admin.T_name, admin.Id);
        return;
    }
    if (admin.T_wx.size() <= kMinWxLen) return;

    const std::string data = Wx_Reqdata_Admin(r, company, type_name);
    logs::Println("==> WarningToAdminId  通知内容：", data);
    for (const auto& item : Split(admin.T_wx, '|')) {
        const auto parts = Split(item, '/');
        if (parts.size() != 2) {
            logs::Println("==> WarningToAdminId  推送 T_Notice_wx:", item, " len(v_b_l) != 2");
        } else if (parts[0].empty()) {
            logs::Println("==> WarningToAdminId  推送 T_Notice_wx:", item, " len(v_b_l[0]) == 0");
        } else {
            NatsServer::Wx_MessageTemplate(r, parts[0], conf::Wx_TemplateId_D, data);
        }
    }
}

}  // namespace

void WarningToAdminId(Warning::Warning& r, const std::vector<std::int64_t>& admin_ids) {
    logs::Println("==>WarningToAdmin  ", "Msid", r.T_Msid, "  T_Admin_list:", ShowIds(admin_ids));
    CompleteDevice(r);
    const std::string company = CompanyName(r);
    CompleteSensorName(r);

    const auto ids = ChooseAdmins(r, admin_ids);
    if (!ids) return;
    if (ids->empty()) {
        r.T_Log += "！！！没有要通知的管理员！！！\n";
        return;
    }
    std::string list;
    for (auto id : *ids) list += fmt::format("{}|", id);
    r.T_Log += "通知 管理员ID列表 -> [" + list + "]\n";

    const std::string type_name = Warning::WarningTypeName(r.T_tp);
    for (auto id : *ids) Tell(r, id, company, type_name);

    if (r.Id > 0 && !Warning::Update_Warning({"T_Log"}, r)) {
        logs::PrintlnError("WarningToAdminId", "Update_Warning T_Log 失败 Id:", r.Id);
    }
}

}  // namespace WarningNotice
