// The device registry: descriptor of `device` and the cache-first lookup and write-through update
// of device records.
#include "models/Device/Device.h"

#include "logs/LogPrintln.h"
#include "models/Device/cache_ops.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

// The cache handle shared by Redis_Set, Redis_Get and DeviceEntry.
cache::CachePtr redis_Device;

// T_sn is the primary key, and there is no numeric Id column. T_protocol, T_ist, T_ish, T_online
// and T_State default to 1.
const orm::Descriptor<Device>& Device::Meta() {
    using F = detail::FieldDef<Device>;
    static const orm::Descriptor<Device> d{
        "device",
        {
            F("T_sn", Kind::Text, &Device::T_sn).Size(256).Primary(),
            F("T_pid", Kind::Int, &Device::T_pid).Indexed(),
            F("T_devName", Kind::Text, &Device::T_devName).Size(256),
            F("T_protocol", Kind::Int, &Device::T_protocol).Default("1"),
            F("T_mqttid", Kind::Text, &Device::T_mqttid).Size(256),
            F("T_VerifyTime", Kind::DateTime, &Device::T_VerifyTime),
            F("T_CalibrationTime", Kind::DateTime, &Device::T_CalibrationTime),
            F("T_PatrolTime", Kind::DateTime, &Device::T_PatrolTime),
            F("T_ist", Kind::Int, &Device::T_ist).Default("1"),
            F("T_ish", Kind::Int, &Device::T_ish).Default("1"),
            F("T_Dattery", Kind::Int, &Device::T_Dattery),
            F("T_Site", Kind::Text, &Device::T_Site).Size(200),
            F("T_monitor", Kind::Int, &Device::T_monitor).Indexed(),
            F("T_online", Kind::Int, &Device::T_online).Default("1").Indexed(),
            F("T_online_s", Kind::Int, &Device::T_online_s).Indexed(),
            F("T_State", Kind::Int, &Device::T_State).Default("1").Indexed(),
            F("T_model", Kind::Text, &Device::T_model).Size(200),
            F("T_sver", Kind::Text, &Device::T_sver).Size(200),
            F("T_hver", Kind::Text, &Device::T_hver).Size(200),
            F("T_imei", Kind::Text, &Device::T_imei).Size(200),
            F("T_iccid", Kind::Text, &Device::T_iccid).Size(200),
            F("T_rssi", Kind::Text, &Device::T_rssi).Size(200),
            F("CreateTime", Kind::DateTime, &Device::CreateTime).Column("create_time"),
            F("UpdateTime", Kind::DateTime, &Device::UpdateTime).Column("update_time"),
        }};
    return d;
}

// Each write sets a lifetime of kDeviceCacheTTL (86400 s), so an entry that is never refreshed
// drops out after a day.
std::string Redis_Set(const std::string& key, const Device& r) {
    return detail::SetRecord(redis_Device, "Redis_Set", key, r, kDeviceCacheTTL);
}

std::pair<Device, bool> Redis_Get(const std::string& key) {
    return detail::GetRecord<Device>(redis_Device, key);
}

std::pair<Device, orm::Error> Read_Device_ByT_sn(const std::string& T_sn) {
    // A cached device is returned whatever its T_State: the entry is trusted until it expires.
    if (auto [cached, hit] = Redis_Get(T_sn); hit) return {cached, {}};

    Device r{};
    r.T_sn = T_sn;
    r.T_State = 1;
    // This matches on both listed fields, so only a row with this serial and T_State 1 is found.
    orm::Error e = orm::Read(r, {"T_sn", "T_State"});
    // The returned record is rebuilt from scratch rather than taken from r, so whatever the failed
    // read left in r is discarded.
    if (e) {
        logs::Println("Read_Device_ByT_sn", e.str());
        Device empty{};
        empty.T_sn = T_sn;
        empty.T_State = 1;
        return {empty, e};
    }
    // The result of the cache write is ignored. If it fails, the next lookup simply reads the
    // table again.
    Redis_Set(r.T_sn, r);
    return {r, {}};
}

// This is the same cache and key (the bare T_sn) that Redis_Get reads in Read_Device_ByT_sn.
cache::ReadAheadEntry DeviceEntry(const std::string& T_sn) {
    return {redis_Device, T_sn};
}

bool Update_Device(Device r, const std::vector<std::string>& fields) {
    std::int64_t rows = 0;
    // A failed update returns false before the cache is touched, so the cache never holds changes
    // the table refused.
    if (orm::Update(r, fields, &rows)) return false;
    logs::Println("Number of records updated in database:", rows);
    // The cache takes the whole record as passed, not just the listed fields.
    Redis_Set(r.T_sn, r);
    return true;
}

}  // namespace Device
