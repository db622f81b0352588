// Device message type 13: the device's information block (model, versions, modem and SIM
// identifiers, clock and power-on times). The identifiers are saved on the device at once, and
// the whole block is kept as a 106 record for people to read; nobody is notified. No reply.
#include <fmt/format.h>

#include "MqttServer/V3MqttHandle.h"
#include "logs/LogPrintln.h"
#include "models/Warning/Warning.h"
#include "models/store_outcome.h"

namespace MqttServer {

void ReadDeviceInfo(const nlohmann::json& d, Device::Device& device) {
    device.T_model = lib::To_string(DataValue(d, "model"));
    device.T_sver = lib::To_string(DataValue(d, "sver"));
    device.T_hver = lib::To_string(DataValue(d, "hver"));
    device.T_imei = lib::To_string(DataValue(d, "imei"));
    device.T_iccid = lib::To_string(DataValue(d, "iccid"));
}

std::string DeviceInfoRemark(const Device::Device& device, const nlohmann::json& d) {
    const auto local = [&](const char* key) {
        return lib::Time::FromUnix(lib::To_int64(DataValue(d, key))).Local19();
    };
    return fmt::format(
        "----- 设备信息 -----\n"
        "设备型号:{} |\n"
        "软件版本:{} |\n"
        "硬件版本:{} |\n"
        "模组imei:{} |\n"
        "sim卡号:{} |\n"
        "设备时间:{} |\n"
        "设备开机时间:{} |\n"
        "设备上次关机时间:{} |\n"
        "设备开机累计运行秒数:{} |\n",
        device.T_model, device.T_sver, device.T_hver, device.T_imei, device.T_iccid, local("rtc"),
        local("st"), local("lst"), lib::To_string(DataValue(d, "rtl")));
}

void handle_device_info(Device::Device& device, const Ms2m_Project& env,
                        const std::string& payload) {
    Ms2_Project msg;
    if (auto err = Decode_Ms2_Project(payload, msg); !err.empty()) {
        logs::Println("MqttServer", "JSON反序列化失败[Ms_Parameter]", payload);
        logs::Println("JSON反序列化失败[Ms_Parameter],err=", err);
        return;
    }
    const auto& d = msg.data;
    ReadDeviceInfo(d, device);
    Device::Update_Device(device, {"T_model", "T_sver", "T_hver", "T_imei", "T_iccid"});

    Warning::Warning w;
    w.T_tp = 106;
    w.T_sn = device.T_sn;
    w.T_D_name = device.T_devName;
    w.T_id = 0;
    w.T_pid = 0;
    w.T_Msid = env.mid;
    w.T_Remark = DeviceInfoRemark(device, d);
    w.T_Ut = lib::Now();
    w.T_State = 1;
    if (auto [id, err] = Warning::Add_Warning(w); err && !models::IsPermanent(err)) {
        StopUnstored(env, "设备信息 存储失败，不回复，等待设备重发", err.str());
    }
}

}  // namespace MqttServer
