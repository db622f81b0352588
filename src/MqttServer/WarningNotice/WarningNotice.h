// Alarm notification: who is told of an alarm, through which channel and how often. The alarm
// is the caller's in-memory record, passed by reference: the notification appends its trail to
// T_Log (and may fill T_Text, raise T_State or complete the names) before the caller stores it.
// Safe to call from any thread; a call blocks while the notification services answer.
#pragma once

#include <cstdint>
#include <vector>

#include "models/Warning/Warning.h"

namespace WarningNotice {

// Offers one alarm (t and HR its temperature and humidity, 0 for events) to the notice
// strategies of its company.
void WarningCompanyNotice(Warning::Warning& r, float t, float HR);

// Tells the alarm to administrators directly: those listed in admin_ids, or when the list is
// empty those the alarm's company and the settings name.
void WarningToAdminId(Warning::Warning& r, const std::vector<std::int64_t>& admin_ids);

}  // namespace WarningNotice
