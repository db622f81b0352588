// Sensor parameters: descriptor of `device_sensor_parameter`, the cached set in force per sensor,
// the insert-when-changed of reported parameters and the send states of change requests.
#include "models/Device/DeviceSensorParameter.h"

#include "logs/LogPrintln.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/cache_ops.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

// Cache handle for the set in force of each sensor. Entries are kept
// kDeviceSensorParameterCacheTTL seconds (28800, eight hours).
cache::CachePtr redis_DeviceSensorParameter;

const orm::Descriptor<DeviceSensorParameter>& DeviceSensorParameter::Meta() {
    using P = DeviceSensorParameter;
    using F = detail::FieldDef<P>;
    // The limit fields map to Float32 columns to match their float members, and T_Msid is Int64.
    // T_enprel, T_en, T_free and T_State default to 1.
    static const orm::Descriptor<P> d{
        "device_sensor_parameter",
        {
            F("Id", Kind::Int, &P::Id).Id(),
            F("T_sn", Kind::Text, &P::T_sn).Size(256).Indexed(),
            F("T_id", Kind::Int, &P::T_id).Indexed(),
            F("T_name", Kind::Text, &P::T_name).Size(256),
            F("T_Tlower", Kind::Float32, &P::T_Tlower),
            F("T_Tupper", Kind::Float32, &P::T_Tupper),
            F("T_RHlower", Kind::Float32, &P::T_RHlower),
            F("T_RHupper", Kind::Float32, &P::T_RHupper),
            F("T_enprel", Kind::Int, &P::T_enprel).Default("1"),
            F("T_tprel", Kind::Float32, &P::T_tprel),
            F("T_tpreu", Kind::Float32, &P::T_tpreu),
            F("T_hprel", Kind::Float32, &P::T_hprel),
            F("T_hpreu", Kind::Float32, &P::T_hpreu),
            F("T_speed", Kind::Int, &P::T_speed),
            F("T_sense", Kind::Int, &P::T_sense),
            F("T_en", Kind::Int, &P::T_en).Default("1"),
            F("T_free", Kind::Int, &P::T_free).Default("1"),
            F("T_uuid", Kind::Text, &P::T_uuid).Size(256),
            F("T_Msid", Kind::Int64, &P::T_Msid),
            F("T_SendState", Kind::Int, &P::T_SendState),
            F("T_State", Kind::Int, &P::T_State).Default("1"),
            F("CreateTime", Kind::DateTime, &P::CreateTime).Column("create_time"),
            F("UpdateTime", Kind::DateTime, &P::UpdateTime).Column("update_time"),
        }};
    return d;
}

std::string Redis_DeviceSensorParameter_Set(const std::string& key,
                                            const DeviceSensorParameter& r) {
    // The key is chosen by the caller; every caller in this file passes SensorKey(T_sn, T_id).
    return detail::SetRecord(redis_DeviceSensorParameter, "Redis_DeviceSensorParameter_Set", key, r,
                             kDeviceSensorParameterCacheTTL);
}

std::pair<DeviceSensorParameter, bool> Redis_DeviceSensorParameter_Get(const std::string& key) {
    return detail::GetRecord<DeviceSensorParameter>(redis_DeviceSensorParameter, key);
}

std::pair<DeviceSensorParameter, models::Found> Read_DeviceSensorParameter(const std::string& T_sn,
                                                                           std::int64_t T_id) {
    // The key has the same format as the sensor cache, but it lives in a separate cache, so the
    // two never collide.
    const std::string key = SensorKey(T_sn, T_id);
    if (auto [cached, hit] = Redis_DeviceSensorParameter_Get(key); hit) {
        return {cached, models::Found::Yes};
    }

    DeviceSensorParameter r{};
    // Rows in force are never updated: the newest by update_time is the newest inserted; Id
    // breaks ties within one second.
    orm::Error e = orm::Query<DeviceSensorParameter>()
                       .Filter("T_sn", T_sn)
                       .Filter("T_id", T_id)
                       .Filter("T_State", std::int64_t{1})
                       .OrderBy("-UpdateTime")
                       .OrderBy("-Id")
                       .One(r);
    // On a read error the function returns an empty record and does not fill the cache.
    const models::Found found = models::FoundOf(e);
    if (found == models::Found::Error) {
        logs::PrintlnError("Read_DeviceSensorParameter", e.str());
        return {DeviceSensorParameter{}, found};
    }
    // A row with Id 0 is treated as absent even when the query reports success. This keeps an
    // empty record out of the cache.
    if (found == models::Found::No || r.Id == 0)
        return {DeviceSensorParameter{}, models::Found::No};
    Redis_DeviceSensorParameter_Set(key, r);
    return {r, found};
}

std::pair<std::int64_t, bool> Add_DeviceSensorParameter(DeviceSensorParameter r, orm::Error* err) {
    // Only rows in force are inserted here; change requests come from other services.
    r.Id = 0;
    r.T_SendState = 0;
    r.T_State = 1;
    orm::Error e = orm::Insert(r);
    if (e) {
        logs::PrintlnError("Add_DeviceSensorParameter", e.str());
        if (err) *err = std::move(e);
        return {0, false};
    }
    // Caching the inserted row makes it the answer of the next Read_DeviceSensorParameter without
    // a table read. This agrees with the newest-row rule, since rows in force are only ever
    // inserted.
    Redis_DeviceSensorParameter_Set(SensorKey(r.T_sn, r.T_id), r);
    return {r.Id, true};
}

namespace {

// Exact equality, so a NaN limit never equals the stored one.
bool SameParameters(const DeviceSensorParameter& a, const DeviceSensorParameter& b) {
    // Compares the fourteen parameter fields only; Id, serial, sensor number, T_uuid, T_Msid, the
    // states and the time stamps are left out. A report that differs only in T_Msid or T_uuid is
    // therefore the same set and is not stored.
    return a.T_name == b.T_name && a.T_Tlower == b.T_Tlower && a.T_Tupper == b.T_Tupper &&
           a.T_RHlower == b.T_RHlower && a.T_RHupper == b.T_RHupper && a.T_enprel == b.T_enprel &&
           a.T_tprel == b.T_tprel && a.T_tpreu == b.T_tpreu && a.T_hprel == b.T_hprel &&
           a.T_hpreu == b.T_hpreu && a.T_speed == b.T_speed && a.T_sense == b.T_sense &&
           a.T_en == b.T_en && a.T_free == b.T_free;
}

}  // namespace

std::optional<bool> Add_DeviceSensorParameter_fun(const DeviceSensorParameter& r,
                                                  std::string* step) {
    auto [in_force, found] = Read_DeviceSensorParameter(r.T_sn, r.T_id);
    // Unread is not absent: inserting now could put a second copy of the set in force.
    if (found == models::Found::Error) {
        if (step) *step = "Read_DeviceSensorParameter";
        return std::nullopt;
    }
    // When no set is in force (Found::No), the report is always inserted. When one is in force,
    // the report is inserted only if it differs. For example, a T_Tupper of 30.5 against a stored
    // 30 is stored as a new row.
    if (found == models::Found::Yes && SameParameters(r, in_force)) return false;
    orm::Error err;
    // err is filled only when the insert fails, and then IsPermanent classifies it.
    if (Add_DeviceSensorParameter(r, &err).second) return true;
    logs::PrintlnError("Add_DeviceSensorParameter_fun", "插入失败 [DeviceParameter]");
    // Not stored is not stored: only a failure that a resend cannot cure lets the handling go on.
    if (models::IsPermanent(err)) return false;
    if (step) *step = "Add_DeviceSensorParameter";
    return std::nullopt;
}

// The cache is left alone. The row count is logged but not checked, so an update that matched no
// row still returns true.
bool Update_DeviceSensorParameter(DeviceSensorParameter r, const std::vector<std::string>& fields) {
    std::int64_t rows = 0;
    if (orm::Update(r, fields, &rows)) return false;
    logs::Println("Number of records updated in database:", rows);
    return true;
}

std::pair<DeviceSensorParameter, models::Found> Read_DeviceSensorParameter_SN_T_id_Msid(
    const std::string& T_sn, std::int64_t msid) {
    DeviceSensorParameter r{};
    // The filter uses the serial and message id only. Among several matches, the one with the
    // highest Id wins.
    orm::Error e = orm::Query<DeviceSensorParameter>()
                       .Filter("T_sn", T_sn)
                       .Filter("T_Msid", msid)
                       .OrderBy("-Id")
                       .One(r);
    const models::Found found = models::FoundOf(e);
    if (found == models::Found::Error) {
        logs::PrintlnError("Read_DeviceSensorParameter_SN_T_id_Msid", e.str());
    }
    // On "not found" or an error the caller gets an empty record, never a partly read one.
    if (found != models::Found::Yes) return {DeviceSensorParameter{}, found};
    return {r, found};
}

std::pair<std::vector<std::pair<std::string, std::string>>, orm::Error>
Read_DeviceSensorParameter_SN_T_SendState_0_sql(const std::string& T_sn) {
    // Selects waiting (send state 0) change requests (state 2). DISTINCT reduces several waiting
    // requests of one sensor to one pair, ordered by sensor number.
    static const std::string kQuery =
        "SELECT DISTINCT `t_sn`, `t_id` FROM `device_sensor_parameter` WHERE `t_sn` = ? AND "
        "`t__send_state` = 0 AND `t__state` = 2 ORDER BY `t_id`";
    // Logged with the serial written out; the statement itself binds it.
    std::string text = kQuery;
    // Only the logged copy gets the serial spliced in, at the statement's single placeholder. The
    // query itself runs with kQuery and the bound value.
    text.replace(text.find('?'), 1, "'" + T_sn + "'");
    logs::Println(text);
    std::vector<orm::Row> rows;
    std::vector<std::pair<std::string, std::string>> out;
    if (orm::Error e = orm::RawQuery(kQuery, {T_sn}, rows)) {
        logs::PrintlnError("Read_DeviceSensorParameter_SN_T_SendState_0_sql", e.str());
        return {out, e};
    }
    for (const auto& row : rows) {
        // Rows with fewer than two columns are skipped. NULL columns become empty strings.
        if (row.size() < 2) continue;
        out.emplace_back(row[0].value_or(""), row[1].value_or(""));
    }
    return {out, {}};
}

std::pair<std::vector<DeviceSensorParameter>, orm::Error> Read_DeviceSensorParameter_SN_T_id(
    const std::string& T_sn, std::int64_t T_id) {
    std::vector<DeviceSensorParameter> out;
    // Only change requests (state 2), at most three, highest Id first.
    orm::Error e = orm::Query<DeviceSensorParameter>()
                       .Filter("T_sn", T_sn)
                       .Filter("T_id", T_id)
                       .Filter("T_State", std::int64_t{2})
                       .OrderBy("-Id")
                       .Limit(3)
                       .All(out);
    if (e) {
        logs::PrintlnError("Read_DeviceSensorParameter_SN_T_id", e.str());
        out.clear();
    }
    return {out, e};
}

void UPDATE_DeviceSensorParamete_SN_T_SendState_2_sql(const std::string& T_sn,
                                                      const std::string& T_id) {
    // The exact serial: a substring match would drop the requests of other devices.
    orm::ExecResult res = orm::Exec(
        "UPDATE `device_sensor_parameter` SET `t__send_state` = 3 WHERE `t__send_state` = 0 AND "
        "`t__state` = 2 AND `t_sn` = ? AND `t_id` = ?",
        {T_sn, T_id});
    // Only a successful statement is logged, and nothing is returned, so the caller cannot see a
    // failure.
    if (!res.err) logs::Println("mysql row affected nums: ", res.rows_affected);
}

}  // namespace Device
