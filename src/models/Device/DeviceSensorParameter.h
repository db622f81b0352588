// Sensor parameters (table `device_sensor_parameter`): rows in force (T_State 1) and change
// requests (T_State 2) per sensor, as for device parameters. The set in force of each sensor is
// cached in `redis_DeviceSensorParameter` (8 h entries, key "<sn>|<id>") because every reading
// and alarm needs it. Free functions, safe to call from any thread; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "lib/Time.h"
#include "models/store_outcome.h"
#include "orm/orm.h"

namespace Device {

struct DeviceSensorParameter {
    std::int64_t Id = 0;
    std::string T_sn;
    std::int64_t T_id = 0;
    std::string T_name;
    float T_Tlower = 0;
    float T_Tupper = 0;
    float T_RHlower = 0;
    float T_RHupper = 0;
    std::int64_t T_enprel = 0;
    float T_tprel = 0;
    float T_tpreu = 0;
    float T_hprel = 0;
    float T_hpreu = 0;
    std::int64_t T_speed = 0;
    std::int64_t T_sense = 0;
    std::int64_t T_en = 0;
    std::int64_t T_free = 0;
    std::string T_uuid;
    std::int64_t T_Msid = 0;
    std::int64_t T_SendState = 0;
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<DeviceSensorParameter>& Meta();
};

inline constexpr std::int64_t kDeviceSensorParameterCacheTTL = 28800;

extern cache::CachePtr redis_DeviceSensorParameter;

// Returns the error text, "" on success (logged here).
std::string Redis_DeviceSensorParameter_Set(const std::string& key, const DeviceSensorParameter& r);
std::pair<DeviceSensorParameter, bool> Redis_DeviceSensorParameter_Get(const std::string& key);

// The set in force of a sensor: cache first, then the newest row in force (filled into the cache).
// A failed read is logged here.
std::pair<DeviceSensorParameter, models::Found> Read_DeviceSensorParameter(const std::string& T_sn,
                                                                           std::int64_t T_id);

// Inserts r as a row in force (Id 0, T_State 1, T_SendState 0 whatever r says) and caches it.
// Returns the new Id and true, or 0 and false (logged; the error in *err when given).
std::pair<std::int64_t, bool> Add_DeviceSensorParameter(DeviceSensorParameter r,
                                                        orm::Error* err = nullptr);

// As Add_DeviceParameter_fun, for one sensor: nullopt when the set in force could not be read or
// the insert failed for a reason that may pass (*step names the step).
std::optional<bool> Add_DeviceSensorParameter_fun(const DeviceSensorParameter& r,
                                                  std::string* step = nullptr);

// Writes the listed fields of the row r.Id; the cache is not touched.
bool Update_DeviceSensorParameter(DeviceSensorParameter r, const std::vector<std::string>& fields);

// The newest row of T_sn carrying message id msid, whatever its sensor and state. A failed read
// is logged here.
std::pair<DeviceSensorParameter, models::Found> Read_DeviceSensorParameter_SN_T_id_Msid(
    const std::string& T_sn, std::int64_t msid);

// Distinct (serial, sensor number) pairs, both as text, of the waiting change requests of exactly
// this serial number; the error of a failed read (logged here) with an empty list.
std::pair<std::vector<std::pair<std::string, std::string>>, orm::Error>
Read_DeviceSensorParameter_SN_T_SendState_0_sql(const std::string& T_sn);

// Up to three change requests of the sensor, newest first, whatever their send state; the error
// of a failed read (logged here) with an empty list.
std::pair<std::vector<DeviceSensorParameter>, orm::Error> Read_DeviceSensorParameter_SN_T_id(
    const std::string& T_sn, std::int64_t T_id);

// Drops (send state 3) every waiting change request of exactly this serial number and sensor
// number (decimal text).
void UPDATE_DeviceSensorParamete_SN_T_SendState_2_sql(const std::string& T_sn,
                                                      const std::string& T_id);

}  // namespace Device
