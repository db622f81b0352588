// The dispatcher of device messages: AsyncFuncV3 chooses the handling by the message type, one
// handler per message kind, each in a file of its own (handle_<kind>.cpp). A handler decodes the
// payload again into the record it needs, changes the working copy of the device record in place
// (the router writes the changed fields back afterwards) and publishes its own reply, if any.
// Types without a handler are ignored without a log line or a reply.
//
// Handlers run on the task of their message; several may run at once, also for one device, and
// their store writes are not ordered. The working device copy belongs to its message task alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MqttServer/Ms2_Project.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Warning/Warning.h"

namespace MqttServer {

// REQUIRES device to be the working copy of the sender's record; env the decoded envelope (with
// SnMid set); payload the raw message.
void AsyncFuncV3(Device::Device& device, const Ms2m_Project& env, const std::string& payload);

// The reply step: {"type":env.type,"mid":env.mid,"status":status} to device.T_sn.
void Reply(const Device::Device& device, const Ms2m_Project& env, std::int64_t status);

// The outcome of the message this thread is handling is decided (its reply goes out): a repeat of
// it is answered as usual from now on. Until then, or the end of its handling, repeats get no
// answer. Does nothing outside a message's handling.
void ReleaseInHand();

// The end of a handling that could not store what its message carries, or could not read what it
// needed to, for a reason that may pass: no reply, the repeat mark lifted so that the device's
// resend is handled, and text with the message's SnMid and the reason on the error channel.
void StopUnstored(const Ms2m_Project& env, std::string_view text, const std::string& reason);

// Rounds a temperature or humidity up to the next tenth: 25.31 and 25.35 become 25.4, -5.05
// becomes -5, -0.01 becomes 0 (single-precision product, ceiling in double precision).
float RoundUpTenth(float x);

// A time key of a data object (Unix seconds): its text parsed as a decimal integer (optional
// sign, digits only), 0 when it does not parse. ReadUt reads `ut`.
std::int64_t ReadUnix(const nlohmann::json& obj, std::string_view key);
std::int64_t ReadUt(const nlohmann::json& obj);

// Reads ahead, in one round trip, the sensor and parameter cache entries of the sensors that the
// data objects name (each once, at most 64 sensors: a message of ordinary size; the rest are
// looked up one by one), leaving out the objects skip is true for.
void ReadAheadSensors(const std::string& T_sn, const std::vector<nlohmann::json>& items,
                      const std::function<bool(const nlohmann::json&)>& skip = {});

// How long an alarm or event lasted, ut - fut seconds; 0 when hostile times would overflow.
std::int64_t Duration(std::int64_t ut, std::int64_t fut);

// Serial numbers longer than this have the company of an alarm or event completed from the
// device record when it is 0.
inline constexpr std::size_t kLongSerial = 10;

// Completes r.T_pid from the device record when it is 0 and r.T_sn is longer than kLongSerial
// (a device not found leaves 0, logged). False when the device could not be read: the caller
// stops as for a store failure.
bool CompleteCompany(Warning::Warning& r);

// The alarm remark's prefix for code tp: the reading (t for temperature codes, h for humidity
// codes) and the two limits of param that the code's range names, as
// "当前温度:31.2 (↓2~↑8),"; empty for codes without a range.
std::string AlarmRemarkPrefix(std::int64_t tp, float t, float h,
                              const Device::DeviceSensorParameter& param);

// StopUnstored for alarm and event messages: also lifts the alarm repeat mark alarm_key.
void StopAlarmUnstored(const Ms2m_Project& env, const std::string& alarm_key, std::string_view text,
                       const std::string& reason);

// A reading of a data object (types 0 and 1): t and h rounded up to a tenth, s as the site, the
// time ut, and sp the Id of the sensor's parameter record in force.
Device::DeviceData_R ReadReading(const nlohmann::json& obj, std::int64_t ut, std::int64_t sp);

// The reads of a data object that need no store, one per message kind that has them.
// Type 3: the device parameters of the report (all but T_sn and T_name).
Device::DeviceParameter ReadDeviceParameter(const nlohmann::json& d);
// Type 5: one sensor's parameters, named name, under the message's mid.
Device::DeviceSensorParameter ReadSensorParameter(const nlohmann::json& d, const std::string& sn,
                                                  std::int64_t id, const std::string& name,
                                                  std::int64_t mid);
// Type 12: the warning code of an event object, 100 + its kind tp; a kind so large that the sum
// would overflow gives the largest code.
std::int64_t EventCode(const nlohmann::json& item);
// Type 13: the identifiers of the information block into device, and the remark of its 106
// record.
void ReadDeviceInfo(const nlohmann::json& d, Device::Device& device);
std::string DeviceInfoRemark(const Device::Device& device, const nlohmann::json& d);

// One handler per message kind (the type in brackets).
void handle_realtime_data(Device::Device& device, const Ms2m_Project& env,
                          const std::string& payload);  // 0
void handle_record_data(Device::Device& device, const Ms2m_Project& env,
                        const std::string& payload);  // 1
void handle_device_alarm(Device::Device& device, const Ms2m_Project& env,
                         const std::string& payload);  // 2
void handle_device_parameter(Device::Device& device, const Ms2m_Project& env,
                             const std::string& payload);  // 3
void handle_device_parameter_answer(Device::Device& device, const Ms2m_Project& env,
                                    const std::string& payload);  // 4
void handle_sensor_parameter(Device::Device& device, const Ms2m_Project& env,
                             const std::string& payload);  // 5
void handle_sensor_parameter_answer(Device::Device& device, const Ms2m_Project& env,
                                    const std::string& payload);  // 6
void handle_device_event(Device::Device& device, const Ms2m_Project& env,
                         const std::string& payload);  // 12
void handle_device_info(Device::Device& device, const Ms2m_Project& env,
                        const std::string& payload);  // 13
void handle_time_echo(Device::Device& device, const Ms2m_Project& env,
                      const std::string& payload);  // 15
void handle_create_auth(Device::Device& device, const Ms2m_Project& env,
                        const std::string& payload);  // 88
void handle_time_request(Device::Device& device, const Ms2m_Project& env,
                         const std::string& payload);  // 98
void handle_power_status(Device::Device& device, const Ms2m_Project& env,
                         const std::string& payload);  // 100

}  // namespace MqttServer
