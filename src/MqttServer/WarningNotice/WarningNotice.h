// Alarm notification: who is told of an alarm, through which channel and how often. The alarm
// is the caller's in-memory record, passed by reference: the notification appends its trail to
// T_Log (and may raise T_State or complete the names) before the caller stores it; an alarm
// that already has an Id gets its T_Log saved here.
// Safe to call from any thread; a call blocks while the notification services answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/Company/CompanyNotice.h"
#include "models/Warning/Warning.h"

namespace WarningNotice {

// Offers one alarm (t and HR its temperature and humidity, 0 for events) to the notice
// strategies of its company, in ascending Id. A strategy applies when its T_Notice_bind holds a
// whole entry for the alarm's sensor (for T_id -1: any entry of the device).
void WarningCompanyNotice(Warning::Warning& r, float t, float HR);

// Applies one strategy: the first rule entry of T_Notice_mechanism (14 fields) whose alarm type
// is contained in the alarm's type name is carried out; at most one entry per call.
void WarningCompanyNotice_CompanyNotice(Warning::Warning& r, float t, float HR,
                                        const Company::CompanyNotice& notice);

// Carries out one rule entry on the WeChat, SMS and voice channels: duration, interval and count
// limits, then one message per address of every recipient the strategy lists for the channel.
// REQUIRES fields to hold the 14 fields of the entry.
void WarningCompanyNotice_CompanyNotice_Send(Warning::Warning& r,
                                             const std::vector<std::string>& fields, float t,
                                             float HR, const Company::CompanyNotice& notice);

// Tells the alarm to administrators directly by WeChat: those listed in admin_ids, or when the
// list is empty the administrators of the alarm's company (EWarningAdmin for an alarm of no
// company).
// An administrator already told of the same device and code within 30 minutes is passed over.
void WarningToAdminId(Warning::Warning& r, const std::vector<std::int64_t>& admin_ids);

}  // namespace WarningNotice
