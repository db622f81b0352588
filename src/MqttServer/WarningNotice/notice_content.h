// The contents of alarm notices as the notification services take them: the WeChat template data
// of the three alarm kinds, the SMS template parameters and the voice call request body, each a
// JSON text written by lib::JsonWriter. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "models/Warning/Warning.h"

namespace WarningNotice {

// Temperature for codes 1-3 and 7-9, humidity for 4-6 and 10-12, general for every other code.
enum class AlarmKind { Temperature, Humidity, General };
AlarmKind KindOf(std::int64_t T_tp);

// The settings that go with a kind: WeChat template id and SMS template code.
const std::string& Wx_TemplateId(AlarmKind kind);
const std::string& Sms_TemplateCode(AlarmKind kind);

// WeChat template data of a company strategy's notice (record Wx_t_struct, Wx_h_struct or
// Wx_d_struct by kind). company is the company name, type_name the alarm type name.
std::string Wx_Reqdata(AlarmKind kind, const Warning::Warning& r, const std::string& company,
                       const std::string& type_name, float t, float HR);

// WeChat template data of an administrator notice: the general form, with the sensor name in
// place of the device name.
std::string Wx_Reqdata_Admin(const Warning::Warning& r, const std::string& company,
                             const std::string& type_name);

// SMS template parameters by kind; the reading is written in its shortest round-trip form.
std::string Sms_TemplateParam(AlarmKind kind, const Warning::Warning& r,
                              const std::string& type_name, float t, float HR);

// Voice call request body (Huawei Cloud voice notification layout) for one number.
std::string Hw_VoiceBody(const std::string& phone, const std::string& type_name);

}  // namespace WarningNotice
