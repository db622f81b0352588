// Fuzzes a device message from its payload bytes as the router and the handlers read it, without
// the store: the envelope, then the record decode of the envelope's type and every read the
// handler makes of its data objects before a lookup (times, readings, alarm remarks, parameter
// sets, the information block, the account answer). What the handlers then store or send needs
// MySQL, Redis or the broker and is left to the integration tests.
//
// The input is the payload as a device publishes it on /sub/<sn>.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MqttServer/Ms2_Project.h"
#include "MqttServer/V3MqttHandle.h"
#include "cache/codec.h"
#include "lib/MinuteToDataTime.h"
#include "lib/Value.h"

namespace {

using namespace MqttServer;

constexpr const char* kSn = "FUZZ00000001";

// What the readings handlers (types 0 and 1) take from each data object.
void Readings(const std::string& payload) {
    Ms2_Project_list msg;
    if (!Decode_Ms2_Project_list(payload, msg).empty()) return;
    for (const auto& item : msg.data) {
        const std::int64_t ut = ReadUt(item);
        (void)lib::Time::FromUnix(ut).Local19();
        (void)lib::To_int(DataValue(item, "id"));
        const Device::DeviceData_R r = ReadReading(item, ut, 1);
        (void)r.T_time.RFC3339Nano();
    }
}

// What the alarm handler (type 2) takes from each data object; the sensor's limits come from
// the same object read as a parameter report, so the remark sees hostile limits too.
void Alarms(const std::string& payload) {
    Ms2_Project_list msg;
    if (!Decode_Ms2_Project_list(payload, msg).empty()) return;
    for (const auto& item : msg.data) {
        const std::int64_t tp = lib::To_int(DataValue(item, "tp"));
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        const float t = RoundUpTenth(lib::To_float32(DataValue(item, "t")));
        const float h = RoundUpTenth(lib::To_float32(DataValue(item, "h")));
        const std::int64_t ut = ReadUt(item);
        std::int64_t fut = ReadUnix(item, "fut");
        if (fut == 0) fut = ut;
        (void)lib::Time::FromUnix(fut).Local19();
        (void)lib::Time::FromUnix(ut).Local19();
        const std::int64_t duration = Duration(ut, fut);
        std::string remark;
        if (duration > 0) remark += "已持续 " + lib::MinuteToDataTime(duration);
        const auto param = ReadSensorParameter(item, kSn, id, "", msg.mid);
        remark = AlarmRemarkPrefix(tp, t, h, param) + remark;
    }
}

// What the event handler (type 12) takes from each data object.
void Events(const std::string& payload) {
    Ms2_Project_list msg;
    if (!Decode_Ms2_Project_list(payload, msg).empty()) return;
    for (const auto& item : msg.data) {
        (void)EventCode(item);
        const std::int64_t ut = ReadUt(item);
        (void)lib::Time::FromUnix(ut).Local19();
        std::string remark = lib::To_string(DataValue(item, "msg"));
        std::int64_t fut = ReadUnix(item, "fut");
        if (fut == 0) fut = ut;
        (void)lib::Time::FromUnix(fut).Local19();
        const std::int64_t duration = Duration(ut, fut);
        if (duration > 0) remark += " 已持续" + lib::MinuteToDataTime(duration);
    }
}

// Type 5: each sensor's parameter set, and its cache value.
void SensorParameters(const std::string& payload) {
    Ms2_Project_list msg;
    if (!Decode_Ms2_Project_list(payload, msg).empty()) return;
    for (const auto& item : msg.data) {
        const std::int64_t id = lib::To_int(DataValue(item, "id"));
        const std::string name = lib::To_string(DataValue(item, "name"));
        const auto p = ReadSensorParameter(item, kSn, id, name, msg.mid);
        Device::DeviceSensorParameter back;
        if (!cache::Decode(cache::Encode(p), back)) __builtin_trap();
    }
}

void DeviceParameters(const std::string& payload) {
    Ms2_Project msg;
    if (!Decode_Ms2_Project(payload, msg).empty()) return;
    (void)lib::To_string(DataValue(msg.data, "name"));
    (void)ReadDeviceParameter(msg.data);
}

void DeviceInfo(const std::string& payload) {
    Ms2_Project msg;
    if (!Decode_Ms2_Project(payload, msg).empty()) return;
    Device::Device device;
    device.T_sn = kSn;
    ReadDeviceInfo(msg.data, device);
    (void)DeviceInfoRemark(device, msg.data);
}

// Type 88: the request's text keys; the account service's answer is read by the same rules.
void CreateAuth(const std::string& payload) {
    Ms2_Project msg;
    if (Decode_Ms2_Project(payload, msg).empty()) {
        for (const char* key : {"model", "sver", "hver", "imei", "iccid", "sn"}) {
            (void)lib::To_string(DataValue(msg.data, key));
        }
    }
    Ms2_Projectccc answer;
    (void)Decode_Ms2_Projectccc(payload, answer);
}

void PowerStatus(const std::string& payload) {
    Ms2_Project msg;
    if (!Decode_Ms2_Project(payload, msg).empty()) return;
    (void)lib::To_int(DataValue(msg.data, "power"));
    (void)lib::To_string(DataValue(msg.data, "rssi"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    Ms2m_Project env;
    if (!Decode_Ms2m_Project(payload, env).empty()) return 0;
    (void)Encode_Ms2_Return(Ms2_Return{env.type, env.mid, 1});
    switch (env.type) {
        case 0:
        case 1:
            Readings(payload);
            break;
        case 2:
            Alarms(payload);
            break;
        case 3:
            DeviceParameters(payload);
            break;
        case 4:
        case 6: {
            Ms2_Return answer;
            (void)Decode_Ms2_Return(payload, answer);
            break;
        }
        case 5:
            SensorParameters(payload);
            break;
        case 12:
            Events(payload);
            break;
        case 13:
            DeviceInfo(payload);
            break;
        case 88:
            CreateAuth(payload);
            break;
        case 100:
            PowerStatus(payload);
            break;
        default:
            break;
    }
    return 0;
}
