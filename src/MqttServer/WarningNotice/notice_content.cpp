// Notice contents. Template members are shortened by code points (Limit_len) because the WeChat
// templates refuse longer values; SMS texts go whole.
#include "MqttServer/WarningNotice/notice_content.h"

#include <fmt/format.h>

#include "conf/config.h"
#include "lib/JsonWriter.h"
#include "lib/lib.h"
#include "lib/number_text.h"

namespace WarningNotice {

namespace {

// Company names are cut to 10 code points and the other free texts to 20, both by Limit_len.
constexpr int kCompanyLen = 10;
constexpr int kTextLen = 20;

// One member {"value": text} of a WeChat template (record Wx_struct).
void Member(lib::JsonWriter& w, std::string_view key, std::string_view text) {
    w.Key(key).BeginObject().Key("value").String(text).EndObject();
}

// Plain decimal text of a reading, used only for the SMS parameters T_T and T_RH.
std::string Reading(float v) {
    std::string s;
    lib::number_text::AppendPlain(s, v);
    return s;
}

// The general template layout, shared by general alarms and the direct administrator notice. name
// is the device name for a company strategy and the sensor name for an administrator. The time and
// type name go in unshortened.
std::string Wx_d(const std::string& company, const std::string& type_name, const std::string& name,
                 const Warning::Warning& r) {
    lib::JsonWriter w;
    w.BeginObject();
    Member(w, "thing22", lib::Limit_len(company, kCompanyLen));
    Member(w, "thing38", type_name);
    Member(w, "thing2", lib::Limit_len(name, kTextLen));
    Member(w, "time4", r.T_Ut.Local19());
    Member(w, "thing5", lib::Limit_len(r.T_Remark, kTextLen));
    w.EndObject();
    return w.Take();
}

}  // namespace

// Codes 1–3 and 7–9 are temperature alarms, 4–6 and 10–12 humidity alarms. Every other code, such
// as 0, 13, 101 or a negative one, falls to General.
AlarmKind KindOf(std::int64_t T_tp) {
    if ((T_tp >= 1 && T_tp <= 3) || (T_tp >= 7 && T_tp <= 9)) return AlarmKind::Temperature;
    if ((T_tp >= 4 && T_tp <= 6) || (T_tp >= 10 && T_tp <= 12)) return AlarmKind::Humidity;
    return AlarmKind::General;
}

const std::string& Wx_TemplateId(AlarmKind kind) {
    switch (kind) {
        case AlarmKind::Temperature:
            return conf::Wx_TemplateId_T;
        case AlarmKind::Humidity:
            return conf::Wx_TemplateId_H;
        case AlarmKind::General:
            break;
    }
    // General, and any value the switch does not name, uses the general template.
    return conf::Wx_TemplateId_D;
}

const std::string& Sms_TemplateCode(AlarmKind kind) {
    switch (kind) {
        case AlarmKind::Temperature:
            return conf::Sms_TemplateCode_T;
        case AlarmKind::Humidity:
            return conf::Sms_TemplateCode_H;
        case AlarmKind::General:
            break;
    }
    return conf::Sms_TemplateCode_D;
}

std::string Wx_Reqdata(AlarmKind kind, const Warning::Warning& r, const std::string& company,
                       const std::string& type_name, float t, float HR) {
    // General alarms show the device name, while temperature and humidity alarms below show the
    // sensor name.
    if (kind == AlarmKind::General) return Wx_d(company, type_name, r.T_D_name, r);
    const bool temperature = kind == AlarmKind::Temperature;
    // The reading is given with one decimal: t = 31.2 gives "当前:31.2℃". The remark is appended
    // after it, and the joined text is then limited to 20 code points, so a long remark is cut
    // while the reading stays whole.
    const std::string now =
        temperature ? fmt::format("当前:{:.1f}℃", t) : fmt::format("当前:{:.1f}%", HR);
    lib::JsonWriter w;
    w.BeginObject();
    Member(w, "thing14", lib::Limit_len(company, kCompanyLen));
    // The temperature and humidity templates differ only in the keys of the type and time members.
    Member(w, temperature ? "thing7" : "thing4", type_name);
    Member(w, "thing2", lib::Limit_len(r.T_DS_name, kTextLen));
    Member(w, temperature ? "time8" : "time5", r.T_Ut.Local19());
    Member(w, "thing13", lib::Limit_len(now + r.T_Remark, kTextLen));
    w.EndObject();
    return w.Take();
}

std::string Wx_Reqdata_Admin(const Warning::Warning& r, const std::string& company,
                             const std::string& type_name) {
    return Wx_d(company, type_name, r.T_DS_name, r);
}

std::string Sms_TemplateParam(AlarmKind kind, const Warning::Warning& r,
                              const std::string& type_name, float t, float HR) {
    lib::JsonWriter w;
    w.BeginObject();
    w.Key("name1").String(type_name);
    w.Key("name2").String(r.T_Ut.Local19());
    w.Key("name3").String(r.T_DS_name);
    w.Key("name4").String(r.T_Remark);
    // At most one reading member is written: T_T for temperature, T_RH for humidity, neither for
    // General.
    if (kind == AlarmKind::Temperature) w.Key("T_T").String(Reading(t));
    if (kind == AlarmKind::Humidity) w.Key("T_RH").String(Reading(HR));
    w.EndObject();
    return w.Take();
}

// One play entry on the configured template, with the alarm's type name as its only parameter; the
// callee is the recipient's phone.
std::string Hw_VoiceBody(const std::string& phone, const std::string& type_name) {
    lib::JsonWriter w;
    w.BeginObject();
    w.Key("displayNbr").String(conf::Voice_DisplayNbr);
    w.Key("calleeNbr").String(phone);
    w.Key("playInfoList").BeginArray().BeginObject();
    w.Key("templateId").String(conf::Voice_TemplateId);
    w.Key("templateParas").BeginArray().String(type_name).EndArray();
    w.EndObject().EndArray();
    w.Key("userData").String("testUserData");
    w.EndObject();
    return w.Take();
}

}  // namespace WarningNotice
