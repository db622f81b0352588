// Alarm, device event and device log records (table `warning`) and the notice counters kept in
// the cache `redis_WarningNum`. A record being raised is owned by the task raising it and passed
// by reference through the notification code, which appends to its T_Log. Every operation here
// is a free function, safe to call from any thread at once; none takes a lock, so the
// read-increment-write of a channel counter is not atomic (two sends counted at the same moment
// may both see the old count).
//
// Including this header also gives the send records (WarningSand.h) and the type names
// (WarningType.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "lib/Time.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "orm/orm.h"

namespace Device {
struct Device;
}

namespace Warning {

struct Warning {
    std::int64_t Id = 0;
    std::int64_t T_pid = 0;
    std::int64_t T_tp = 0;
    std::string T_sn;
    std::string T_D_name;
    std::int64_t T_id = 0;
    std::string T_DS_name;
    std::string T_Remark;
    lib::Time T_Ut;
    lib::Time T_fUt;
    std::string T_Text;
    std::string T_Log;
    std::int64_t T_Msid = 0;
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<Warning>& Meta();
};

// Lifetimes of the counter entries, in seconds.
inline constexpr std::int64_t kRepeatMarkTTL = 60;
inline constexpr std::int64_t kAdminMarkTTL = 1800;

// Opened by Init(); a cache whose opening failed answers every request as a failure.
extern cache::CachePtr redis_WarningNum;

// Fills r (company of a long serial number, sensor name) and inserts it; sets r.Id. Returns the
// new Id and the error (logged here). An Id of 0 lets the table assign it. When the device could
// not be read to fill the company, nothing is inserted and that error comes back: an alarm stored
// without its company would reach nobody.
std::pair<std::int64_t, orm::Error> Add_Warning(Warning& r);

// Writes the listed fields (field names, e.g. {"T_Log"}) and update_time of the row r.Id.
// True on success; failures are not logged.
bool Update_Warning(const std::vector<std::string>& columns, Warning& r);

// Builds a device log entry (T_id -1, T_State 1, T_Ut now) from d and inserts it. Returns the
// record with its new Id, or Id 0 when the insert failed (its error in *err when given).
Warning Add_DeviceLogs(std::int64_t T_tp, const Device::Device& d, const std::string& remark,
                       orm::Error* err = nullptr);

// Repeat mark "<T_sn>|<Msid>": true when the key is already marked; otherwise marks it for 60 s
// and returns false.
bool Redis_Warning_Repeat_T_sn_Msid(const std::string& key);

// Lifts a repeat mark, so that the resend of an alarm message that could not be stored is
// handled. Failures are logged.
void Del_Warning_Repeat_T_sn_Msid(const std::string& key);

// Channel counter "<T_sn>|<T_id>|<T_tp>|wx|dx|dh": the count of the current interval and the
// seconds left in it, or {0, 0} when there is none.
std::pair<std::int64_t, std::int64_t> Redis_Warning_Num(const std::string& key);

// Counts one send: returns the new count and the seconds left. A new interval of `interval`
// seconds (decimal text) starts when there is no counter. An interval of 0 (or a text that is not
// a number, logged and taken as 0) keeps no counter: every call returns {1, 0}.
std::pair<std::int64_t, std::int64_t> Redis_Warning_Num_W(const std::string& key,
                                                          const std::string& interval);

// Administrator mark "A<admin Id>|<T_sn>|<T_tp>": true (and marks it for 1800 s) when no mark
// exists; false when one does.
bool Redis_WarningToAdmin_Num(const std::string& key);

}  // namespace Warning
