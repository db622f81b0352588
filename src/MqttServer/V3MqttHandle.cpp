// The dispatcher of device messages and the steps shared by the handlers.
#include "MqttServer/V3MqttHandle.h"

#include <charconv>
#include <cmath>
#include <set>

#include "MqttServer/MqttServer.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace MqttServer {

// The raw payload goes to each handler, which decodes its own record. A type without a case gets
// no handling here.
void AsyncFuncV3(Device::Device& device, const Ms2m_Project& env, const std::string& payload) {
    switch (env.type) {
        case 0:
            handle_realtime_data(device, env, payload);
            break;
        case 1:
            handle_record_data(device, env, payload);
            break;
        case 2:
            handle_device_alarm(device, env, payload);
            break;
        case 3:
            handle_device_parameter(device, env, payload);
            break;
        case 4:
            handle_device_parameter_answer(device, env, payload);
            break;
        case 5:
            handle_sensor_parameter(device, env, payload);
            break;
        case 6:
            handle_sensor_parameter_answer(device, env, payload);
            break;
        case 12:
            handle_device_event(device, env, payload);
            break;
        case 13:
            handle_device_info(device, env, payload);
            break;
        case 15:
            handle_time_echo(device, env, payload);
            break;
        case 88:
            handle_create_auth(device, env, payload);
            break;
        case 98:
            handle_time_request(device, env, payload);
            break;
        case 100:
            handle_power_status(device, env, payload);
            break;
        default:
            break;  // answers to commands of types 11, 14, 97 need only the router's clearing
    }
}

// ReleaseInHand runs before the reply is published. The reply echoes the message's own type and
// mid, and each reply is counted under its status.
void Reply(const Device::Device& device, const Ms2m_Project& env, std::int64_t status) {
    ReleaseInHand();
    Mqtt_publish(device.T_sn, Encode_Ms2_Return(Ms2_Return{env.type, env.mid, status}));
    metrics::Answered(status);
}

// Lifting the repeat mark with DelMid lets a later copy of this message be handled again instead
// of being dropped as a repeat.
void StopUnstored(const Ms2m_Project& env, std::string_view text, const std::string& reason) {
    logs::PrintlnError("MqttServer", text, env.SnMid, reason);
    DelMid(env.SnMid);
    metrics::Dropped(metrics::Drop::unstored);
}

Device::DeviceData_R ReadReading(const nlohmann::json& obj, std::int64_t ut, std::int64_t sp) {
    Device::DeviceData_R r;
    // Temperature and humidity are read under the exact keys "t" and "h" and rounded up to a
    // tenth. The site text comes from "s" and the time from the given Unix seconds.
    r.T_t = RoundUpTenth(lib::To_float32(DataValue(obj, "t")));
    r.T_rh = RoundUpTenth(lib::To_float32(DataValue(obj, "h")));
    r.T_Site = lib::To_string(DataValue(obj, "s"));
    r.T_time = lib::Time::FromUnix(ut);
    r.T_sp = sp;
    return r;
}

// Rounds toward positive infinity. For example, 23.41 scales to 234.1, its ceiling is 235, and the
// result is 23.5; -1.26 scales to -12.6, its ceiling is -12, and the result is -1.2.
float RoundUpTenth(float x) {
    const float scaled = x * 10.0f;  // in single precision, as the devices' values are
    // + 0.0f: the ceiling of (-1, 0) is -0, which texts would show as "-0".
    return static_cast<float>(std::ceil(static_cast<double>(scaled)) / 10.0) + 0.0f;
}

std::int64_t ReadUt(const nlohmann::json& obj) {
    return ReadUnix(obj, "ut");
}

void ReadAheadSensors(const std::string& T_sn, const std::vector<nlohmann::json>& items,
                      const std::function<bool(const nlohmann::json&)>& skip) {
    // No more than 64 distinct sensor ids are read ahead. Items that repeat an id or that skip
    // accepts add nothing, an empty skip skips nothing, and all entries go out in one
    // cache::ReadAhead call.
    constexpr std::size_t kReadAheadSensors = 64;
    std::vector<cache::ReadAheadEntry> ahead;
    std::set<std::int64_t> ids;
    for (const auto& item : items) {
        if (ids.size() == kReadAheadSensors) break;
        if (skip && skip(item)) continue;
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        if (!ids.insert(id).second) continue;
        auto entries = Device::ReadingEntries(T_sn, id);
        ahead.insert(ahead.end(), entries.begin(), entries.end());
    }
    cache::ReadAhead(ahead);
}

// Returns ut minus fut, and 0 when the difference overflows 64 bits (for example, ut at the
// largest value and fut -1). A negative difference is returned as it is.
std::int64_t Duration(std::int64_t ut, std::int64_t fut) {
    std::int64_t d = 0;
    return __builtin_sub_overflow(ut, fut, &d) ? 0 : d;
}

// Returns false only on a store error. A set T_pid or a serial no longer than kLongSerial needs no
// lookup, and a missing device is logged and gets T_pid 0.
bool CompleteCompany(Warning::Warning& r) {
    if (r.T_pid != 0 || r.T_sn.size() <= kLongSerial) return true;
    auto [dev, err] = Device::Read_Device_ByT_sn(r.T_sn);
    if (err && !err.no_row) return false;
    if (err) logs::Println("MessageDisconnected 没有该设备：", r.T_sn);
    r.T_pid = err ? 0 : dev.T_pid;
    return true;
}

void StopAlarmUnstored(const Ms2m_Project& env, const std::string& alarm_key, std::string_view text,
                       const std::string& reason) {
    // The message's repeat mark is lifted first, then the alarm's own repeat key.
    StopUnstored(env, text, reason);
    Warning::Del_Warning_Repeat_T_sn_Msid(alarm_key);
}

// The value is read as text, and one leading '+' is allowed. Any text that from_chars cannot
// wholly read as a 64-bit integer gives 0: "++5", "12a" and out-of-range digits all give 0, while
// "-5" gives -5.
std::int64_t ReadUnix(const nlohmann::json& obj, std::string_view key) {
    const std::string text = lib::To_string(DataValue(obj, key));
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '+') return 0;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return v;
}

}  // namespace MqttServer
