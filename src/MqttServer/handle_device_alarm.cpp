// Device message type 2: device alarms. Each alarm becomes a `warning` record whose remark carries
// the reading and the limits of the sensor's parameters in force; it is offered to the company's
// notice strategies before it is stored, so that their trail is stored with it. The message is
// answered with status 1, or 3 when an alarm lies more than 10 s in the future (that alarm is
// neither stored nor notified).
//
// An alarm is a record the platform must not lose: when one cannot be stored for a reason that
// may pass (or its sensor, parameters or device cannot be read), the message is not answered and
// both its repeat marks are lifted, so that the device's resend is handled. Alarms of the message
// stored before that are stored (and notified) again by the resend: a second record is better
// than none.
#include <optional>

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttHandle.h"
#include "MqttServer/WarningNotice/WarningNotice.h"
#include "lib/MinuteToDataTime.h"
#include "lib/number_text.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Warning/Warning.h"
#include "models/store_outcome.h"

namespace MqttServer {

namespace {

using Param = Device::DeviceSensorParameter;

constexpr std::int64_t kFutureTolerance = 10;  // seconds an alarm may lie ahead of the server
constexpr std::string_view kUnstored = "设备报警 存储失败，不回复，等待设备重发";

// The reading and the pair of limits an alarm code's remark shows.
struct Range {
    const char* text;
    bool humidity;
    float Param::*lower;
    float Param::*upper;
};

std::optional<Range> RangeOf(std::int64_t tp) {
    if (tp >= 1 && tp <= 3) return Range{"当前温度:", false, &Param::T_Tlower, &Param::T_Tupper};
    if (tp >= 4 && tp <= 6) return Range{"当前湿度:", true, &Param::T_RHlower, &Param::T_RHupper};
    if (tp >= 7 && tp <= 9) return Range{"当前温度:", false, &Param::T_tprel, &Param::T_tpreu};
    if (tp >= 10 && tp <= 12) return Range{"当前湿度:", true, &Param::T_hprel, &Param::T_hpreu};
    return std::nullopt;
}

}  // namespace

std::string AlarmRemarkPrefix(std::int64_t tp, float t, float h, const Param& param) {
    const auto range = RangeOf(tp);
    if (!range) return "";
    std::string out = range->text;
    lib::number_text::AppendPlain(out, range->humidity ? h : t);
    out += " (↓";
    lib::number_text::AppendPlain(out, param.*range->lower);
    out += "~↑";
    lib::number_text::AppendPlain(out, param.*range->upper);
    out += "),";
    return out;
}

void handle_device_alarm(Device::Device& device, const Ms2m_Project& env,
                         const std::string& payload) {
    Ms2_Project_list msg;
    if (auto err = Decode_Ms2_Project_list(payload, msg); !err.empty()) {
        logs::PrintlnError("MqttServer", "设备报警", payload);
        return Reply(device, env, 1);
    }
    const std::string alarm_key = device.T_sn + "|" + std::to_string(msg.mid);
    if (Warning::Redis_Warning_Repeat_T_sn_Msid(alarm_key) && !env.handle_again) {
        logs::Println("MqttServer", " 存在报警 跳过:", payload);
        return Reply(device, env, 1);
    }
    const auto stop = [&](const std::string& reason) {
        StopAlarmUnstored(env, alarm_key, kUnstored, reason);
    };

    ReadAheadSensors(device.T_sn, msg.data);

    std::int64_t status = 1;
    for (const auto& item : msg.data) {
        Warning::Warning r;
        r.T_pid = device.T_pid;
        r.T_tp = lib::To_int(DataValue(item, "tp"));
        r.T_sn = device.T_sn;
        r.T_id = lib::To_int(DataValue(item, "id"));
        r.T_Msid = msg.mid;
        r.T_D_name = device.T_devName;
        r.T_State = 1;

        auto [sensor, found] = Device::Read_DeviceSensor_ByT_sn(r.T_sn, r.T_id);
        if (found == models::Found::Error) return stop("Read_DeviceSensor_ByT_sn");
        if (found == models::Found::No) {
            logs::Println("MqttServer", " 传感器ID 不存在", payload);
            break;
        }
        r.T_DS_name = sensor.T_name;
        auto [param, has_param] = Device::Read_DeviceSensorParameter(r.T_sn, r.T_id);
        if (has_param == models::Found::Error) return stop("Read_DeviceSensorParameter");
        if (has_param == models::Found::No) {
            logs::Println("MqttServer", " 传感器ID 配置参数不存在", payload);
            break;
        }

        const float t = RoundUpTenth(lib::To_float32(DataValue(item, "t")));
        const float h = RoundUpTenth(lib::To_float32(DataValue(item, "h")));
        const std::int64_t ut = ReadUt(item);
        std::int64_t fut = ReadUnix(item, "fut");
        if (fut == 0) fut = ut;
        r.T_fUt = lib::Time::FromUnix(fut);
        r.T_Ut = lib::Time::FromUnix(ut);
        const std::int64_t duration = Duration(ut, fut);
        logs::Println(std::to_string(msg.mid) + "持续时间:", duration);

        if (ut > lib::Now().Unix() + kFutureTolerance) {
            status = 3;
            continue;
        }
        if (!CompleteCompany(r)) return stop("Read_Device_ByT_sn");
        if (duration > 0) r.T_Remark += "已持续 " + lib::MinuteToDataTime(duration);
        WarningNotice::WarningCompanyNotice(r, t, h);
        r.T_Remark = AlarmRemarkPrefix(r.T_tp, t, h, param) + r.T_Remark;
        auto [id, err] = Warning::Add_Warning(r);
        if (err && !models::IsPermanent(err)) return stop(err.str());
    }
    device.T_monitor = 1;
    Reply(device, env, status);
}

}  // namespace MqttServer
