// Device message type 4: the device's answer to a device-parameter write (Pu_DeviceParameter3),
// carrying the write's mid. The change request gets its send state (1 applied, 2 not), the
// device's other waiting requests are dropped, and a device log entry is written. No reply.
//
// Only an applied write becomes the set in force: parameters the device refused are not in
// force on it. A request that could not be looked up, or a set in force that could not be read,
// is not a missing one: the handling stops unanswered with the repeat mark lifted, so that the
// device's resend records the answer.
#include "MqttServer/V3MqttHandle.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceParameter.h"
#include "models/Warning/Warning.h"

namespace MqttServer {

void handle_device_parameter_answer(Device::Device& device, const Ms2m_Project& env,
                                    const std::string& payload) {
    constexpr std::string_view kUnread = "设置主机参数 反馈读取失败，不保存，等待设备重发";
    Ms2_Return answer;
    if (auto err = Decode_Ms2_Return(payload, answer); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[4：设置主机参数]", payload, err);
        return;
    }
    auto [request, err] = Device::Read_DeviceParameter_SN_Msid(device.T_sn, answer.mid);
    if (err && !err.no_row) return StopUnstored(env, kUnread, err.str());
    if (err) {
        logs::PrintlnError("MqttServer", " SN_Msid Err![4：设置主机参数]", payload, err.str());
        return;
    }

    const bool applied = answer.status == 1;
    request.T_SendState = applied ? 1 : 2;
    if (!Device::Update_DeviceParameter_(request)) {
        return StopUnstored(env, kUnread, "Update_DeviceParameter_");
    }
    if (applied) device.T_devName = request.T_name;

    if (applied) {
        request.T_State = 1;
        std::string step;
        if (!Device::Add_DeviceParameter_fun(request, &step).has_value()) {
            return StopUnstored(env, kUnread, step);
        }
    }
    Warning::Add_DeviceLogs(102, device, "修改主机参数-反馈成功");
    Device::UPDATE_DeviceParameter_SN_T_SendState_2_sql(device.T_sn);
}

}  // namespace MqttServer
