// The sensors of the device registry: descriptor of `device_sensor`, cache-first lookup,
// creation, write-through update and the copy of a device's state into its sensors.
#include "models/Device/DeviceSensor.h"

#include <mutex>

#include "logs/LogPrintln.h"
#include "models/Device/cache_ops.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

// Cache handle shared by every sensor function in this file. Records are stored under SensorKey
// and kept for kDeviceSensorCacheTTL seconds (86400, one day).
cache::CachePtr redis_DeviceSensor;

const orm::Descriptor<DeviceSensor>& DeviceSensor::Meta() {
    using S = DeviceSensor;
    using F = detail::FieldDef<S>;
    // Built once, on the first call, as a function-local static. Only the two time stamps get
    // explicit column names. T_datashow, T_sort, T_online and T_State default to 1 in the table.
    static const orm::Descriptor<S> d{
        "device_sensor",
        {
            F("Id", Kind::Int, &S::Id).Id(),
            F("T_sn", Kind::Text, &S::T_sn).Size(256).Indexed(),
            F("T_id", Kind::Int, &S::T_id).Indexed(),
            F("T_name", Kind::Text, &S::T_name).Size(256),
            F("T_pid", Kind::Int, &S::T_pid).Indexed(),
            F("T_Class", Kind::Text, &S::T_Class).Size(256),
            F("T_Notice", Kind::Text, &S::T_Notice).Size(256),
            F("T_datashow", Kind::Int, &S::T_datashow).Default("1").Indexed(),
            F("T_sort", Kind::Int, &S::T_sort).Default("1").Indexed(),
            F("T_3dview", Kind::Text, &S::T_3dview).Size(256),
            F("T_type", Kind::Int, &S::T_type).Indexed(),
            F("T_Dattery", Kind::Int, &S::T_Dattery),
            F("T_Site", Kind::Text, &S::T_Site).Size(200),
            F("T_monitor", Kind::Int, &S::T_monitor).Indexed(),
            F("T_online", Kind::Int, &S::T_online).Default("1").Indexed(),
            F("T_online_s", Kind::Int, &S::T_online_s).Indexed(),
            F("T_State", Kind::Int, &S::T_State).Default("1").Indexed(),
            F("CreateTime", Kind::DateTime, &S::CreateTime).Column("create_time"),
            F("UpdateTime", Kind::DateTime, &S::UpdateTime).Column("update_time"),
        }};
    return d;
}

// Serial "A1" with sensor 3 gives "A1|3". Every lookup and write of a sensor entry must build its
// key here, or the reads and writes would miss each other.
std::string SensorKey(const std::string& T_sn, std::int64_t T_id) {
    return T_sn + "|" + std::to_string(T_id);
}

std::string Redis_DeviceSensor_Set(const DeviceSensor& r) {
    return detail::SetRecord(redis_DeviceSensor, "Redis_DeviceSensor_Set",
                             SensorKey(r.T_sn, r.T_id), r, kDeviceSensorCacheTTL);
}

std::pair<DeviceSensor, bool> Redis_DeviceSensor_Get(const std::string& key) {
    return detail::GetRecord<DeviceSensor>(redis_DeviceSensor, key);
}

std::pair<DeviceSensor, models::Found> Read_DeviceSensor_ByT_sn(const std::string& T_sn,
                                                                std::int64_t T_id) {
    // A hit returns without touching the table. A cached record is served until its TTL runs out
    // or a later Redis_DeviceSensor_Set replaces it.
    if (auto [cached, hit] = Redis_DeviceSensor_Get(SensorKey(T_sn, T_id)); hit) {
        return {cached, models::Found::Yes};
    }
    DeviceSensor r{};
    r.T_sn = T_sn;
    r.T_id = T_id;
    const orm::Error e = orm::Read(r, {"T_sn", "T_id"});
    const models::Found found = models::FoundOf(e);
    // Only a failed read is logged; a plain "not found" is a normal outcome.
    if (found != models::Found::Yes) {
        if (found == models::Found::Error) logs::PrintlnError("Read_DeviceSensor_ByT_sn", e.str());
        // A fresh record is returned rather than r, so the caller sees only the two key fields and
        // nothing else.
        DeviceSensor missing{};
        missing.T_sn = T_sn;
        missing.T_id = T_id;
        return {missing, found};
    }
    // Fills the cache after a table hit. A failed cache write does not change the result.
    Redis_DeviceSensor_Set(r);
    return {r, found};
}

std::pair<std::vector<DeviceSensor>, orm::Error> Read_DeviceSensor_ByTsn(const std::string& T_sn) {
    std::vector<DeviceSensor> out;
    orm::Error e = orm::Query<DeviceSensor>().Filter("T_sn", T_sn).OrderBy("T_id").All(out);
    if (e) {
        logs::PrintlnError("Read_DeviceSensor_ByTsn", e.str());
        // Clearing the list ensures a partial result never reaches the caller alongside the error.
        out.clear();
    }
    return {out, e};
}

// The six device state fields overwrite whatever the caller put in s, so a new sensor starts with
// its device's battery, site, state, monitor and online values.
std::int64_t Add_DeviceSensor(const Device& d, DeviceSensor s) {
    s.T_Dattery = d.T_Dattery;
    s.T_Site = d.T_Site;
    s.T_State = d.T_State;
    s.T_monitor = d.T_monitor;
    s.T_online = d.T_online;
    s.T_online_s = d.T_online_s;
    bool created = false;
    {
        // Two reports for a new sensor handled at once must not both insert it.
        std::lock_guard<std::mutex> lock(
            detail::KeyLock("device_sensor|" + SensorKey(s.T_sn, s.T_id)));
        // A non-empty error from ReadOrCreate returns 0 before the cache is touched. The lock ends
        // with this block, so the cache write runs outside it.
        if (orm::ReadOrCreate(s, {"T_sn", "T_id"}, created)) return 0;
    }
    Redis_DeviceSensor_Set(s);
    return s.Id;
}

bool Update_DeviceSensor(DeviceSensor r, const std::vector<std::string>& fields) {
    std::int64_t rows = 0;
    // A failed write returns false with no log and leaves the cache as it was. The row count is
    // only logged, so zero rows still counts as success.
    if (orm::Update(r, fields, &rows)) return false;
    logs::Println("Number of records updated in database:", rows);
    Redis_DeviceSensor_Set(r);
    return true;
}

bool Update_Device_To_DeviceSensor(const Device& r) {
    auto [sensors, err] = Read_DeviceSensor_ByTsn(r.T_sn);
    // A failed read stops the copy before any sensor is touched.
    if (err) return false;
    // Each sensor is taken by value, so the list itself is not changed. Failures of single updates
    // are not collected, and the function still returns true.
    for (DeviceSensor s : sensors) {
        s.T_Dattery = r.T_Dattery;
        s.T_Site = r.T_Site;
        s.T_State = r.T_State;
        s.T_monitor = r.T_monitor;
        s.T_online = r.T_online;
        s.T_online_s = r.T_online_s;
        // T_State stays out of the table write (the sensor keeps its own there); the cache entry,
        // written from the whole record, carries the device's.
        Update_DeviceSensor(s, {"T_Dattery", "T_Site", "T_monitor", "T_online", "T_online_s"});
    }
    return true;
}

}  // namespace Device
