// The sensors of the device registry: one `DeviceSensor` record per sensor (table
// `device_sensor`, identified by serial and sensor number, no unique key), reached cache-first
// through `redis_DeviceSensor` (24 h entries, key "<sn>|<id>"). Free functions, safe to call from
// any thread; no locks, so two tasks may both find a sensor missing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "lib/Time.h"
#include "models/Device/Device.h"
#include "models/store_outcome.h"
#include "orm/orm.h"

namespace Device {

struct DeviceSensor {
    std::int64_t Id = 0;
    std::string T_sn;
    std::int64_t T_id = 0;
    std::string T_name;
    std::int64_t T_pid = 0;
    std::string T_Class;
    std::string T_Notice;
    std::int64_t T_datashow = 0;
    std::int64_t T_sort = 0;
    std::string T_3dview;
    std::int64_t T_type = 0;
    std::int64_t T_Dattery = 0;
    std::string T_Site;
    std::int64_t T_monitor = 0;
    std::int64_t T_online = 0;
    std::int64_t T_online_s = 0;
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<DeviceSensor>& Meta();
};

inline constexpr std::int64_t kDeviceSensorCacheTTL = 86400;

extern cache::CachePtr redis_DeviceSensor;

// The entry key of a sensor: serial number, "|", sensor number in decimal.
std::string SensorKey(const std::string& T_sn, std::int64_t T_id);

// Writes r under SensorKey(r.T_sn, r.T_id). Returns the error text, "" on success (logged here).
std::string Redis_DeviceSensor_Set(const DeviceSensor& r);
std::pair<DeviceSensor, bool> Redis_DeviceSensor_Get(const std::string& key);

// Cache first, then the row of (T_sn, T_id) whatever its state. Not found (and a failed read,
// logged here) returns a record with only T_sn and T_id set.
std::pair<DeviceSensor, models::Found> Read_DeviceSensor_ByT_sn(const std::string& T_sn,
                                                                std::int64_t T_id);

// All rows of the serial number from the table, T_id ascending; the error of a failed read
// (logged here) with an empty list.
std::pair<std::vector<DeviceSensor>, orm::Error> Read_DeviceSensor_ByTsn(const std::string& T_sn);

// Creates the sensor unless a row of (s.T_sn, s.T_id) exists; copies d's state fields into s
// first. REQUIRES the caller to fill T_sn, T_id, T_name, T_pid, T_datashow, T_sort. Returns the
// sensor's Id (0 on failure) and caches the resulting record.
std::int64_t Add_DeviceSensor(const Device& d, DeviceSensor s);

// Writes the listed fields of the row r.Id; on success the whole record replaces the cache entry.
bool Update_DeviceSensor(DeviceSensor r, const std::vector<std::string>& fields);

// Copies the device's state fields into each of its sensors (table: all but T_State; cache: the
// whole record). False when the sensors could not be read.
bool Update_Device_To_DeviceSensor(const Device& r);

}  // namespace Device
