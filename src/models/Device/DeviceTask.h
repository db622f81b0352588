// Monitoring task periods of a device (table `device_task`, no time stamps, no cache); only the
// newest row of a device is ever looked at. Free functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/Time.h"
#include "models/store_outcome.h"
#include "orm/orm.h"

namespace Device {

struct DeviceTask {
    std::int64_t Id = 0;
    std::string T_sn;
    lib::Time T_Ut_start;
    lib::Time T_Ut_end;  // zero (NULL) while the period is open
    lib::Time T_Ut;
    std::int64_t T_State = 0;

    static const orm::Descriptor<DeviceTask>& Meta();
};

// Inserts r (Id 0). Returns the new Id, or the error (logged).
std::pair<std::int64_t, orm::Error> Add_DeviceTask(DeviceTask r);

// Writes T_Ut_start, T_Ut_end, T_Ut and T_State of the row r.Id. Returns the error (not logged).
orm::Error Update_DeviceTask(DeviceTask r);

// The row of T_sn with the highest Id; an all-zero record when none or on an error (logged here).
std::pair<DeviceTask, models::Found> Read_DeviceTask_All_Limit_1(const std::string& T_sn);

}  // namespace Device
