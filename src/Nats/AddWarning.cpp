// Alarms handed in by the platform's other services. The listed administrators are told first
// (their trail goes into the record), then the alarm is stored; the answer says whether it was.
#include <cstdio>

#include "MqttServer/WarningNotice/WarningNotice.h"
#include "Nats/NatsRecords.h"
#include "Nats/subjects.h"
#include "logs/LogPrintln.h"
#include "models/Warning/Warning.h"

namespace Nats {

namespace {
// Code of the alarms other services raise for people to handle; they are always to be handled.
constexpr std::int64_t kHandInToHandle = 1012;
constexpr std::int64_t kStateToHandle = 3;
}  // namespace

std::optional<std::string> handle_AddWarning(const std::string& payload) {
    logs::Println("Nats AddWarning: %s\n", payload);
    T_Warning in;
    if (std::string err = DecodeRecord(payload, T_WarningFields(), in); !err.empty()) {
        // Standard error, not a log channel: where this report has always gone.
        std::fprintf(stderr, "AddWarning: %s\n", err.c_str());
        return std::nullopt;
    }

    Warning::Warning w;
    w.T_tp = in.T_tp;
    w.T_sn = in.T_sn;
    w.T_D_name = in.T_D_name;
    w.T_id = in.T_id;
    w.T_DS_name = in.T_DS_name;
    w.T_Remark = in.T_Remark;
    w.T_Ut = in.T_Ut;
    w.T_State = in.T_tp == kHandInToHandle ? kStateToHandle : in.T_State;

    WarningNotice::WarningToAdminId(w, in.T_ToAdmin);

    const orm::Error stored = Warning::Add_Warning(w).second;
    return Encode_T_R(stored ? T_R{kCodeErr, "Err"} : T_R{kCodeOk, "ok"});
}

}  // namespace Nats
