// The readings store: the cache offer of the newest reading per sensor, the insert (or overwrite
// of a repeated reading) in the device's own readings table, and the history of replaced rows.
#include "models/Device/DeviceData.h"

#include "lib/Value.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Device/cache_ops.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

cache::CachePtr redis_DeviceData;

const orm::Descriptor<DeviceData_R>& DeviceData_R::Meta() {
    using R = DeviceData_R;
    using F = detail::FieldDef<R>;
    static const orm::Descriptor<R> d{"",
                                      {
                                          F("T_t", Kind::Float32, &R::T_t),
                                          F("T_rh", Kind::Float32, &R::T_rh),
                                          F("T_Site", Kind::Text, &R::T_Site),
                                          F("T_time", Kind::DateTime, &R::T_time),
                                          F("T_sp", Kind::Int, &R::T_sp),
                                      }};
    return d;
}

const orm::Descriptor<DeviceDataOld>& DeviceDataOld::Meta() {
    using R = DeviceDataOld;
    using F = detail::FieldDef<R>;
    static const orm::Descriptor<R> d{
        "device_data_old",
        {
            F("Id", Kind::Int, &R::Id).Id(),
            F("T_sn", Kind::Text, &R::T_sn).Size(256).Indexed(),
            F("T_id", Kind::Int, &R::T_id).Indexed(),
            F("T_t", Kind::Float32, &R::T_t),
            F("T_rh", Kind::Float32, &R::T_rh),
            F("T_Site", Kind::Text, &R::T_Site).Size(100),
            F("T_time", Kind::DateTime, &R::T_time).Indexed(),
            F("T_operation", Kind::Int, &R::T_operation),
            F("T_uuid", Kind::Text, &R::T_uuid).Size(256),
            F("CreateTime", Kind::DateTime, &R::CreateTime).Column("create_time"),
        }};
    return d;
}

std::string RedisDeviceData_Set(const std::string& T_sn, std::int64_t T_id, DeviceData_R r) {
    const std::string key = SensorKey(T_sn, T_id);
    if (auto [cached, hit] = detail::GetRecord<DeviceData_R>(redis_DeviceData, key); hit) {
        // A device clock running ahead must not pin the entry in the future.
        lib::Time now = lib::Now();
        if (r.T_time.Unix() >= now.Unix()) r.T_time = now;
        // The cache keeps the newest reading; uploads of older ones come late and out of order.
        if (r.T_time.Unix() < cached.T_time.Unix()) return "";
    }
    return detail::SetRecord(redis_DeviceData, "RedisDeviceData_Set", key, r, kDeviceDataCacheTTL);
}

std::vector<cache::ReadAheadEntry> ReadingEntries(const std::string& T_sn, std::int64_t T_id) {
    const std::string key = SensorKey(T_sn, T_id);
    return {{redis_DeviceSensor, key}, {redis_DeviceSensorParameter, key}};
}

namespace {

std::string Num(float f) {
    return lib::To_string(lib::Value(f));
}

// Statement texts for the logs, with the values written out. The statements executed bind the
// same values as parameters.
std::string InsertText(const std::string& table, std::int64_t T_id, const DeviceData_R& r,
                       const std::string& time) {
    return "INSERT INTO " + table +
           " (`t_id`, `t_t`, `t_rh`, `t_site`, `t_time`, `t_sp`) VALUES (" + std::to_string(T_id) +
           ", " + Num(r.T_t) + ", " + Num(r.T_rh) + ", '" + r.T_Site + "', '" + time + "', " +
           std::to_string(r.T_sp) + ")";
}

std::string UpdateText(const std::string& table, std::int64_t T_id, const DeviceData_R& r,
                       const std::string& time) {
    return "UPDATE " + table + " SET `t_t` = " + Num(r.T_t) + ", `t_rh` = " + Num(r.T_rh) +
           ", `t_site` = '" + r.T_Site + "' WHERE `t_id` = " + std::to_string(T_id) +
           " AND `t_time` = '" + time + "'";
}

bool IsDuplicate(const orm::Error& e) {
    return e.code == 1062 || e.message.find("Error 1062") != std::string::npos;
}

}  // namespace

Add_DeviceData_Result Add_DeviceData(const std::string& T_sn, std::int64_t T_id,
                                     const DeviceData_R& r) {
    Add_DeviceData_Result out;
    // The serial number is outside input: it only ever reaches the statement as a quoted name.
    const std::string table = orm::QuoteIdent("z_device_data_" + T_sn);
    const std::string time = r.T_time.Local19();

    const std::string insert_text = InsertText(table, T_id, r, time);
    logs::Println(insert_text);
    orm::ExecResult ins = orm::Exec(
        "INSERT INTO " + table +
            " (`t_id`, `t_t`, `t_rh`, `t_site`, `t_time`, `t_sp`) VALUES (?, ?, ?, ?, ?, ?)",
        {T_id, double(r.T_t), double(r.T_rh), r.T_Site, time, r.T_sp});
    if (!ins.err) {
        logs::PrintlnData(insert_text);
        RedisDeviceData_Set(T_sn, T_id, r);
        return out;
    }

    if (!IsDuplicate(ins.err)) {
        logs::PrintlnError("Add_DeviceData:", insert_text, ins.err.str());
        out.err = ins.err;
        return out;
    }

    // A repeated upload of the same sensor and second: overwrite the stored row and hand its
    // former values back for the history table. t_sp keeps the stored value.
    std::vector<orm::Row> rows;
    orm::Error sel = orm::RawQuery("SELECT `t_t`, `t_rh`, `t_site`, `t_sp` FROM " + table +
                                       " WHERE `t_id` = ? AND `t_time` = ?",
                                   {T_id, time}, rows);
    // The row that refused the insert can be gone by now (deleted by another service): the
    // reading is then not stored, and the device's resend will insert it.
    if (!sel && rows.empty())
        sel = orm::Error{0, "SELECT_DeviceData: the duplicate row is gone", false};
    if (sel) {
        logs::PrintlnError("SELECT_DeviceData:", sel.str());
        out.err = sel;
        return out;
    }
    DeviceData_old old;
    const orm::Row& row = rows.front();
    orm::detail::ParseInto(row, 0, old.T_t);
    orm::detail::ParseInto(row, 1, old.T_rh);
    orm::detail::ParseInto(row, 2, old.T_site);
    orm::detail::ParseInto(row, 3, old.T_sp);
    // A resend of readings already stored (say after a partial store) is not a replacement.
    if (old.T_t == r.T_t && old.T_rh == r.T_rh && old.T_site == r.T_Site) return out;

    const std::string update_text = UpdateText(table, T_id, r, time);
    logs::Println(update_text);
    orm::ExecResult upd =
        orm::Exec("UPDATE " + table +
                      " SET `t_t` = ?, `t_rh` = ?, `t_site` = ? WHERE `t_id` = ? AND `t_time` = ?",
                  {double(r.T_t), double(r.T_rh), r.T_Site, T_id, time});
    if (upd.err) {
        logs::PrintlnError("UPDATE_DeviceData:", update_text, upd.err.str());
        out.err = upd.err;
        return out;
    }
    logs::PrintlnData(update_text);
    out.replaced = true;
    out.old = old;
    return out;
}

orm::Error Restore_DeviceData(const std::string& T_sn, std::int64_t T_id, const lib::Time& T_time,
                              const DeviceData_old& old) {
    const std::string table = orm::QuoteIdent("z_device_data_" + T_sn);
    const std::string time = T_time.Local19();
    DeviceData_R back;
    back.T_t = old.T_t;
    back.T_rh = old.T_rh;
    back.T_Site = old.T_site;
    const std::string update_text = UpdateText(table, T_id, back, time);
    orm::ExecResult upd =
        orm::Exec("UPDATE " + table +
                      " SET `t_t` = ?, `t_rh` = ?, `t_site` = ? WHERE `t_id` = ? AND `t_time` = ?",
                  {double(old.T_t), double(old.T_rh), old.T_site, T_id, time});
    if (upd.err) {
        logs::PrintlnError("Restore_DeviceData:", update_text, upd.err.str());
        return upd.err;
    }
    logs::PrintlnData(update_text);
    return {};
}

std::pair<std::int64_t, orm::Error> Add_DeviceDataOld(DeviceDataOld r) {
    r.Id = 0;
    std::int64_t id = 0;
    orm::Error e = orm::Insert(r, &id);
    if (e) {
        logs::Println("Add_DeviceDataOld", e.str());
        return {0, e};
    }
    return {id, {}};
}

}  // namespace Device
