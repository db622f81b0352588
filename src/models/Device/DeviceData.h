// The readings store: recorded readings go to the device's own table z_device_data_<sn> (created
// by another service; unique on t_id and t_time), the newest reading per sensor to the cache
// `redis_DeviceData` (1 h entries, key "<sn>|<id>"), and readings replaced by a repeated upload
// to the history table `device_data_old`. Free functions, safe to call from any thread; the
// cache comparison is not atomic (the later write wins).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "lib/Time.h"
#include "orm/orm.h"

namespace Device {

// One reading in memory and the value of a redis_DeviceData entry.
struct DeviceData_R {
    float T_t = 0;
    float T_rh = 0;
    std::string T_Site;
    lib::Time T_time;
    std::int64_t T_sp = 0;

    // Field list for the cache codec; the record has no table of its own.
    static const orm::Descriptor<DeviceData_R>& Meta();
};

// The former values of a row that a repeated reading overwrote.
struct DeviceData_old {
    float T_t = 0;
    float T_rh = 0;
    std::string T_site;
    std::int64_t T_sp = 0;
};

struct DeviceDataOld {
    std::int64_t Id = 0;
    std::string T_sn;
    std::int64_t T_id = 0;
    float T_t = 0;
    float T_rh = 0;
    std::string T_Site;
    lib::Time T_time;
    std::int64_t T_operation = 0;
    std::string T_uuid;
    lib::Time CreateTime;

    static const orm::Descriptor<DeviceDataOld>& Meta();
};

inline constexpr std::int64_t kDeviceDataCacheTTL = 3600;

extern cache::CachePtr redis_DeviceData;

// Offers a reading to the cache: never moves the entry back in time, and clamps the time of a
// reading newer than now to now when an entry exists. Returns the error text, "" on success.
std::string RedisDeviceData_Set(const std::string& T_sn, std::int64_t T_id, DeviceData_R r);

// The cache entries storing a reading of sensor T_id reads before the insert: the sensor and its
// parameters in force. For cache::ReadAhead, so that they cost one round trip together. The latest
// reading is not among them: RedisDeviceData_Set compares against the entry as it is after the
// insert, or a newer reading written meanwhile would be overwritten by an older one.
std::vector<cache::ReadAheadEntry> ReadingEntries(const std::string& T_sn, std::int64_t T_id);

struct Add_DeviceData_Result {
    bool replaced = false;  // an existing row of the same sensor and second was overwritten
    DeviceData_old old;     // its former values when replaced, else zero
    // Set when the reading is not stored: the insert failed for a reason other than a duplicate
    // key, or the stored row of a repeat could not be read or overwritten. models::IsPermanent
    // tells the failures a resend cannot cure.
    orm::Error err;
};

// Stores a recorded reading in z_device_data_<T_sn>; a repeat of the same sensor and second
// overwrites t_t, t_rh and t_site of the stored row and hands its former values back. A repeat
// carrying the values already stored changes nothing and is not a replacement.
Add_DeviceData_Result Add_DeviceData(const std::string& T_sn, std::int64_t T_id,
                                     const DeviceData_R& r);

// Overwrites t_t, t_rh and t_site of the stored reading of (T_id, T_time) with old's values: undoes
// a replacement whose history row could not be written. The error, logged here.
orm::Error Restore_DeviceData(const std::string& T_sn, std::int64_t T_id, const lib::Time& T_time,
                              const DeviceData_old& old);

// Inserts a history row. Returns the new Id, or the error (logged here).
std::pair<std::int64_t, orm::Error> Add_DeviceDataOld(DeviceDataOld r);

}  // namespace Device
