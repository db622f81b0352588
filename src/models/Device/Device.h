// The device registry: one `Device` record per field device (table `device`, keyed by serial
// number), reached cache-first through `redis_Device` (24 h entries). Devices are registered by
// other services; this module only reads and updates them. All operations are free functions,
// safe to call from any thread at once; none takes a lock, so read-then-write sequences are not
// atomic (the later cache write wins).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "lib/Time.h"
#include "orm/orm.h"

namespace Device {

struct Device {
    std::string T_sn;
    std::int64_t T_pid = 0;
    std::string T_devName;
    std::int64_t T_protocol = 0;
    std::string T_mqttid;
    lib::Time T_VerifyTime;
    lib::Time T_CalibrationTime;
    lib::Time T_PatrolTime;
    std::int64_t T_ist = 0;
    std::int64_t T_ish = 0;
    std::int64_t T_Dattery = 0;
    std::string T_Site;
    std::int64_t T_monitor = 0;
    std::int64_t T_online = 0;
    std::int64_t T_online_s = 0;
    std::int64_t T_State = 0;
    std::string T_model;
    std::string T_sver;
    std::string T_hver;
    std::string T_imei;
    std::string T_iccid;
    std::string T_rssi;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<Device>& Meta();
};

// Lifetime of a redis_Device entry.
inline constexpr std::int64_t kDeviceCacheTTL = 86400;

// Opened by Init(); shared by every task.
extern cache::CachePtr redis_Device;

// Writes r to redis_Device under key (callers give r.T_sn). Returns the error text, "" on success;
// failures are logged here.
std::string Redis_Set(const std::string& key, const Device& r);

// Reads redis_Device; a miss (or failure) returns an all-zero record and false.
std::pair<Device, bool> Redis_Get(const std::string& key);

// The device lookup: cache first, then the in-service `device` row (filled into the cache).
// On an error the record carries only T_sn and T_State 1; callers treat any error as "no such
// device".
std::pair<Device, orm::Error> Read_Device_ByT_sn(const std::string& T_sn);

// The cache entry Read_Device_ByT_sn reads first, for cache::ReadAhead.
cache::ReadAheadEntry DeviceEntry(const std::string& T_sn);

// Writes the listed fields (and update_time) to the row of r.T_sn; on success the whole record as
// passed replaces the cache entry. REQUIRES r to be the complete current record with the
// caller's changes applied.
bool Update_Device(Device r, const std::vector<std::string>& fields);

}  // namespace Device
