// Device parameters: descriptor of `device_parameter`, the set in force, the insert-when-changed
// of reported parameters and the send states of change requests.
#include "models/Device/DeviceParameter.h"

#include "logs/LogPrintln.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

// Built once on first call and shared. The code below uses T_State 1 for the set in force and
// T_State 2 for change requests. Those requests have T_SendState 0 while pending, and the bulk
// update moves them to 3.
const orm::Descriptor<DeviceParameter>& DeviceParameter::Meta() {
    using P = DeviceParameter;
    using F = detail::FieldDef<P>;
    static const orm::Descriptor<P> d{
        "device_parameter",
        {
            F("Id", Kind::Int, &P::Id).Id(),
            F("T_sn", Kind::Text, &P::T_sn).Size(256),
            F("T_name", Kind::Text, &P::T_name).Size(256),
            F("T_saveT", Kind::Int, &P::T_saveT),
            F("T_overA", Kind::Int, &P::T_overA),
            F("T_outA", Kind::Int, &P::T_outA),
            F("T_lostA", Kind::Int, &P::T_lostA),
            F("T_bat", Kind::Int, &P::T_bat),
            F("T_warn", Kind::Int, &P::T_warn),
            F("T_warnD", Kind::Int, &P::T_warnD),
            F("T_speed", Kind::Int, &P::T_speed),
            F("T_dormancy", Kind::Int, &P::T_dormancy),
            F("T_snum", Kind::Int, &P::T_snum),
            F("T_btname", Kind::Text, &P::T_btname).Size(256),
            F("T_btsid", Kind::Int, &P::T_btsid),
            F("T_btchar", Kind::Int, &P::T_btchar),
            F("T_uuid", Kind::Text, &P::T_uuid).Size(256),
            F("T_Msid", Kind::Int64, &P::T_Msid),
            F("T_SendState", Kind::Int, &P::T_SendState).Default("1"),
            F("T_State", Kind::Int, &P::T_State).Default("1"),
            F("CreateTime", Kind::DateTime, &P::CreateTime).Column("create_time"),
            F("UpdateTime", Kind::DateTime, &P::UpdateTime).Column("update_time"),
        }};
    return d;
}

std::pair<DeviceParameter, models::Found> Read_DeviceParameter(const std::string& T_sn) {
    DeviceParameter r{};
    // Rows in force are never updated, so the newest by update_time is the newest inserted; Id
    // breaks ties within one second.
    orm::Error e = orm::Query<DeviceParameter>()
                       .Filter("T_sn", T_sn)
                       .Filter("T_State", std::int64_t{1})
                       .OrderBy("-UpdateTime")
                       .OrderBy("-Id")
                       .One(r);
    // FoundOf separates a failed read (Error) from no matching row (No), so that callers can treat
    // the two differently.
    const models::Found found = models::FoundOf(e);
    if (found == models::Found::Error) logs::PrintlnError("Read_DeviceParameter", e.str());
    // A Yes that still leaves Id 0 is reported as No. An Error stays Error, and in both cases the
    // record is all-zero.
    if (found != models::Found::Yes || r.Id == 0) {
        return {DeviceParameter{}, found == models::Found::Error ? found : models::Found::No};
    }
    return {r, found};
}

// Id is reset to 0 so that the insert never reuses a key the caller passed in. err may be null,
// and the error is moved out only when a pointer is given.
std::pair<bool, DeviceParameter> Add_DeviceParameter(DeviceParameter r, orm::Error* err) {
    r.Id = 0;
    orm::Error e = orm::Insert(r);
    if (e) logs::Println("Add_DeviceParameter", e.str());
    const bool inserted = !e;
    if (err) *err = std::move(e);
    return {inserted, r};
}

namespace {

// Only the configurable settings are compared. A report that differs only in Id, T_uuid, T_Msid,
// the states or the times counts as the same set and inserts nothing.
bool SameParameters(const DeviceParameter& a, const DeviceParameter& b) {
    return a.T_name == b.T_name && a.T_saveT == b.T_saveT && a.T_overA == b.T_overA &&
           a.T_outA == b.T_outA && a.T_lostA == b.T_lostA && a.T_bat == b.T_bat &&
           a.T_warn == b.T_warn && a.T_warnD == b.T_warnD && a.T_dormancy == b.T_dormancy &&
           a.T_snum == b.T_snum && a.T_btname == b.T_btname && a.T_speed == b.T_speed &&
           a.T_btsid == b.T_btsid && a.T_btchar == b.T_btchar;
}

}  // namespace

// Returns true when a new set was inserted. Returns false when nothing needs storing: the set
// equals the one in force, or the insert failed permanently. Returns nullopt when the caller
// should retry, with *step naming the step that failed. For example, a report equal to the set in
// force gives false, and a first report for a device gives true.
std::optional<bool> Add_DeviceParameter_fun(const DeviceParameter& r, std::string* step) {
    auto [in_force, found] = Read_DeviceParameter(r.T_sn);
    // Unread is not absent: inserting now could put a second copy of the set in force.
    if (found == models::Found::Error) {
        if (step) *step = "Read_DeviceParameter";
        return std::nullopt;
    }
    if (found == models::Found::Yes && SameParameters(r, in_force)) return false;
    orm::Error err;
    if (Add_DeviceParameter(r, &err).first) return true;
    logs::PrintlnError("Add_DeviceParameter_fun", "插入失败 [DeviceParameter]", err.str());
    // Not stored is not stored: only a failure that a resend cannot cure lets the handling go on.
    if (models::IsPermanent(err)) return false;
    if (step) *step = "Add_DeviceParameter";
    return std::nullopt;
}

// Only the listed fields are written. A failure returns false and is not logged here.
bool Update_DeviceParameter(DeviceParameter r, const std::vector<std::string>& fields) {
    std::int64_t rows = 0;
    if (orm::Update(r, fields, &rows)) return false;
    logs::Println("Number of records updated in database:", rows);
    return true;
}

// Only the send state is written, so the other fields of r need not be current.
bool Update_DeviceParameter_(DeviceParameter r) {
    return Update_DeviceParameter(r, {"T_SendState"});
}

std::pair<DeviceParameter, orm::Error> Read_DeviceParameter_SN_Msid(const std::string& T_sn,
                                                                    std::int64_t msid) {
    DeviceParameter r{};
    r.T_sn = T_sn;
    r.T_Msid = msid;
    // The row must match both the serial and T_Msid. The record is returned even on an error, so
    // callers must check e first.
    orm::Error e = orm::Read(r, {"T_sn", "T_Msid"});
    if (e) logs::Println("Read_DeviceParameter_SN_Msid:", e.str());
    return {r, e};
}

std::pair<std::vector<DeviceParameter>, orm::Error> Read_DeviceParameter_SN_T_SendState_0(
    const std::string& T_sn) {
    std::vector<DeviceParameter> out;
    // Only pending change requests are read, newest first, and Limit(1) keeps the list to at most
    // one element.
    orm::Error e = orm::Query<DeviceParameter>()
                       .Filter("T_sn", T_sn)
                       .Filter("T_State", std::int64_t{2})
                       .Filter("T_SendState", std::int64_t{0})
                       .OrderBy("-Id")
                       .Limit(1)
                       .All(out);
    if (e) {
        logs::PrintlnError("Read_DeviceParameter_SN_T_SendState_0", e.str());
        out.clear();
    }
    return {out, e};
}

void UPDATE_DeviceParameter_SN_T_SendState_2_sql(const std::string& T_sn) {
    // The exact serial: a substring match would drop the requests of other devices.
    orm::ExecResult res = orm::Exec(
        "UPDATE `device_parameter` SET `t__send_state` = 3 WHERE `t__send_state` = 0 AND "
        "`t__state` = 2 AND `t_sn` = ?",
        {T_sn});
    // Only the affected-row count of a successful update is logged. The result is not returned, so
    // callers cannot tell whether any request was marked.
    if (!res.err) logs::Println("mysql row affected nums: ", res.rows_affected);
}

}  // namespace Device
