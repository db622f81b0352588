// Command type 4: writes the device parameters of a record to the device. The row's T_Msid is
// written before the message goes out, so that the device's answer (type 4, same mid) finds it.
#include <fmt/format.h>

#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"
#include "lib/JsonWriter.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "models/Account/Company.h"

namespace MqttServer {

std::string CompanyPrt(const std::string& company_name) {
    std::string out;
    auto [gbk, err] = lib::Utf8ToGbk(company_name);
    if (!err.empty()) return out;
    for (unsigned char c : gbk) fmt::format_to(std::back_inserter(out), "{:02x}", c);
    return out;
}

void Pu_DeviceParameter(Device::DeviceParameter r) {
    if (CommandTarget("Pu_DeviceParameter", r.T_sn)) Pu_DeviceParameter3(std::move(r));
}

void Pu_DeviceParameter3(Device::DeviceParameter r) {
    const std::int64_t mid = New_Mid();
    // The company's name goes to the device, which prints it on its reports. A store that cannot
    // be read is not "no company": sending a blank name would overwrite the device's.
    std::string company = "未知公司";
    if (auto [device, err] = Device::Read_Device_ByT_sn(r.T_sn); !err) {
        auto [c, cerr] = Account::Read_Company_id(device.T_pid);
        if (cerr && !cerr.no_row) {
            logs::PrintlnError("设备配置", "公司查询失败，不发送 [Pu_DeviceParameter]", r.T_sn,
                               cerr.str());
            return;
        }
        company = cerr ? "" : c.T_name;
    } else if (!err.no_row) {
        logs::PrintlnError("设备配置", "设备查询失败，不发送 [Pu_DeviceParameter]", r.T_sn,
                           err.str());
        return;
    }

    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(4).Key("mid").Int(mid).Key("data").BeginObject();
    w.Key("name").String(r.T_name).Key("saveT").Int(r.T_saveT).Key("overA").Int(r.T_overA);
    w.Key("outA").Int(r.T_outA).Key("lostA").Int(r.T_lostA).Key("bat").Int(r.T_bat);
    w.Key("speed").Int(r.T_speed).Key("warn").Int(r.T_warn).Key("warnD").Int(r.T_warnD);
    w.Key("dormancy").Int(r.T_dormancy).Key("snum").Int(r.T_snum);
    w.Key("prt").String(CompanyPrt(company)).Key("btname").String(r.T_btname);
    w.Key("btsid").Int(r.T_btsid).Key("btchar").Int(r.T_btchar);
    w.EndObject().EndObject();
    const std::string text = w.Take();

    r.T_Msid = mid;
    Device::Update_DeviceParameter(r, {"T_Msid"});
    logs::Println(text);
    EnterAndPublish(r.T_sn, mid, text, kReadWriteBudget);
}

}  // namespace MqttServer
