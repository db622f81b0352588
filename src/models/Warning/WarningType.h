// Alarm type names: the table `warning_type` (maintained by other services) and its in-memory
// copy, refreshed by a background task. Lookups may run in any thread while the loader writes:
// the map sits behind a reader-writer lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "orm/orm.h"

namespace Warning {

struct WarningType {
    std::int64_t Id = 0;  // the alarm code
    std::string T_name;
    std::string T_Tips;

    static const orm::Descriptor<WarningType>& Meta();
};

// The alarm type name of a code: its warning_type name, or "未知报警".
std::string WarningTypeName(std::int64_t T_tp);

// One read of warning_type into the map (entries added or overwritten, never removed); a failed
// read leaves the map unchanged. Returns false on a failed read.
bool Refresh_WarningType();

// Test setting of the loader's waits (1 s before the first load, 3600 s between loads). A wait
// already begun follows the new value within a fraction of a second.
void Set_WarningType_LoaderTiming(std::chrono::milliseconds first_delay,
                                  std::chrono::milliseconds period);

// The loader task body: waits 1 s, then refreshes every 3600 s. Never returns.
void Read_WarningType_All();

}  // namespace Warning
