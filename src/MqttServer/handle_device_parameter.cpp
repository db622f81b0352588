// Device message type 3: the device's report of its own parameters. Stored as the set in force
// when any of them changed (with a device log entry); the device is named after the report, or
// after its product type while it has no name of its own. No reply.
//
// When the set in force cannot be read, nothing is stored and the device keeps its name: the
// repeat mark goes (StopUnstored), so that the device's resend stores the report.
#include "MqttServer/V3MqttHandle.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceParameter.h"
#include "models/Product/ProductType.h"
#include "models/Warning/Warning.h"

namespace MqttServer {

namespace {

constexpr std::string_view kUnknownType = "未知类型";

std::string ProductTypeName(const std::string& model) {
    auto [name, found] = Product::ProductTypeName(model);
    if (found) return name;
    logs::Println("Read_ProductType_Get:", model, kUnknownType);
    return std::string(kUnknownType);
}

}  // namespace

Device::DeviceParameter ReadDeviceParameter(const nlohmann::json& d) {
    Device::DeviceParameter p;
    p.T_saveT = lib::To_int(DataValue(d, "saveT"));
    p.T_overA = lib::To_int(DataValue(d, "overA"));
    p.T_outA = lib::To_int(DataValue(d, "outA"));
    p.T_lostA = lib::To_int(DataValue(d, "lostA"));
    p.T_warnD = lib::To_int(DataValue(d, "warnD"));
    p.T_warn = lib::To_int(DataValue(d, "warn"));
    p.T_bat = lib::To_int(DataValue(d, "bat"));
    p.T_dormancy = lib::To_int(DataValue(d, "dormancy"));
    p.T_snum = lib::To_int(DataValue(d, "snum"));
    p.T_btname = lib::To_string(DataValue(d, "btname"));
    p.T_btsid = lib::To_int(DataValue(d, "btsid"));
    p.T_btchar = lib::To_int(DataValue(d, "btchar"));
    p.T_speed = lib::To_int(DataValue(d, "speed"));
    p.T_SendState = 1;
    p.T_State = 1;
    return p;
}

void handle_device_parameter(Device::Device& device, const Ms2m_Project& env,
                             const std::string& payload) {
    Ms2_Project msg;
    if (auto err = Decode_Ms2_Project(payload, msg); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[Ms_Parameter]", payload);
        return;
    }
    const auto& d = msg.data;
    std::string name = lib::To_string(DataValue(d, "name"));
    if (name == "*") name = device.T_devName;
    if (device.T_devName == kUnknownType) name = ProductTypeName(device.T_model);
    if (name == device.T_sn) name = ProductTypeName(device.T_model);

    Device::DeviceParameter p = ReadDeviceParameter(d);
    p.T_sn = device.T_sn;
    p.T_name = name;

    std::string step;
    const std::optional<bool> changed = Device::Add_DeviceParameter_fun(p, &step);
    if (!changed) {
        return StopUnstored(env,
                            step == "Read_DeviceParameter"
                                ? "主机参数 读取当前参数失败，不保存，等待设备重发"
                                : "主机参数 存储失败，不保存，等待设备重发",
                            step);
    }
    device.T_devName = name;
    if (*changed) Warning::Add_DeviceLogs(102, device, "修改主机参数");
}

}  // namespace MqttServer
