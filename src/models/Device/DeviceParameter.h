// Device-wide parameters (table `device_parameter`): a history of rows, each either in force
// (T_State 1, reported or confirmed by the device; the newest by update_time is the set in
// force) or a change request (T_State 2, inserted by another service) with its send state
// (0 waiting, 1 confirmed, 2 refused, 3 dropped). Not cached. Free functions, safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/Time.h"
#include "models/store_outcome.h"
#include "orm/orm.h"

namespace Device {

struct DeviceParameter {
    std::int64_t Id = 0;
    std::string T_sn;
    std::string T_name;
    std::int64_t T_saveT = 0;
    std::int64_t T_overA = 0;
    std::int64_t T_outA = 0;
    std::int64_t T_lostA = 0;
    std::int64_t T_bat = 0;
    std::int64_t T_warn = 0;
    std::int64_t T_warnD = 0;
    std::int64_t T_speed = 0;
    std::int64_t T_dormancy = 0;
    std::int64_t T_snum = 0;
    std::string T_btname;
    std::int64_t T_btsid = 0;
    std::int64_t T_btchar = 0;
    std::string T_uuid;
    std::int64_t T_Msid = 0;
    std::int64_t T_SendState = 0;
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<DeviceParameter>& Meta();
};

// The set in force of T_sn (table only); found when a row came back. A failed read is logged here.
std::pair<DeviceParameter, models::Found> Read_DeviceParameter(const std::string& T_sn);

// Inserts r with Id 0 (every other field as given). Returns inserted and the stored record; the
// error in *err when given.
std::pair<bool, DeviceParameter> Add_DeviceParameter(DeviceParameter r, orm::Error* err = nullptr);

// Inserts r as the set in force when any of its fourteen parameter fields differs from the
// current set (or there is none). True when it was inserted; false when nothing was stored (the
// same set, or an insert no resend can cure, logged). nullopt when the current set could not be
// read or the insert failed for a reason that may pass; *step then names the step.
std::optional<bool> Add_DeviceParameter_fun(const DeviceParameter& r, std::string* step = nullptr);

// Writes the listed fields of the row r.Id.
bool Update_DeviceParameter(DeviceParameter r, const std::vector<std::string>& fields);

// Writes T_SendState of the row r.Id; false when that failed.
bool Update_DeviceParameter_(DeviceParameter r);

// The first row of T_sn carrying message id msid, whatever its state; the no-row error (logged)
// when none.
std::pair<DeviceParameter, orm::Error> Read_DeviceParameter_SN_Msid(const std::string& T_sn,
                                                                    std::int64_t msid);

// The newest waiting change request of T_sn, as a list of zero or one; the error of a failed read
// (logged here) with an empty list.
std::pair<std::vector<DeviceParameter>, orm::Error> Read_DeviceParameter_SN_T_SendState_0(
    const std::string& T_sn);

// Drops (send state 3) every waiting change request of exactly this serial number.
void UPDATE_DeviceParameter_SN_T_SendState_2_sql(const std::string& T_sn);

}  // namespace Device
