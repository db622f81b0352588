// The `warning` record and its writes: company and sensor name filled on insert, device log
// entries, and updates of the notification trail.
#include "models/Warning/Warning.h"

#include "logs/LogPrintln.h"
#include "models/Device/Device.h"

namespace Warning {

namespace {
// Serial numbers this short belong to no registered device; they are not looked up.
constexpr std::size_t kLookupSnMinLen = 10;
}  // namespace

const orm::Descriptor<Warning>& Warning::Meta() {
    using orm::Kind;
    using W = Warning;
    using F = orm::Field<W>;
    static const orm::Descriptor<W> d{
        "warning",
        {
            F{.name = "Id",
              .kind = Kind::Int64,
              .member = &W::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_pid", .kind = Kind::Int, .member = &W::T_pid, .indexed = true},
            F{.name = "T_tp", .kind = Kind::Int, .member = &W::T_tp, .indexed = true},
            F{.name = "T_sn", .kind = Kind::Text, .member = &W::T_sn, .size = 256, .indexed = true},
            F{.name = "T_D_name", .kind = Kind::Text, .member = &W::T_D_name, .size = 256},
            F{.name = "T_id", .kind = Kind::Int, .member = &W::T_id, .indexed = true},
            F{.name = "T_DS_name", .kind = Kind::Text, .member = &W::T_DS_name, .size = 256},
            F{.name = "T_Remark", .kind = Kind::LongText, .member = &W::T_Remark},
            // Device logs, information blocks and service alarms carry no first-occurrence time
            // (and alarms handed in by peers may carry no time at all): a zero time is stored as
            // NULL, so these two columns must accept it.
            F{.name = "T_Ut",
              .kind = Kind::DateTime,
              .member = &W::T_Ut,
              .nullable = true,
              .indexed = true},
            F{.name = "T_fUt", .kind = Kind::DateTime, .member = &W::T_fUt, .nullable = true},
            F{.name = "T_Text", .kind = Kind::LongText, .member = &W::T_Text},
            F{.name = "T_Log", .kind = Kind::LongText, .member = &W::T_Log},
            F{.name = "T_Msid", .kind = Kind::Int64, .member = &W::T_Msid},
            F{.name = "T_State", .kind = Kind::Int, .member = &W::T_State, .def = "1"},
            F{.name = "CreateTime",
              .kind = Kind::DateTime,
              .member = &W::CreateTime,
              .column = "create_time"},
            F{.name = "UpdateTime",
              .kind = Kind::DateTime,
              .member = &W::UpdateTime,
              .column = "update_time"},
        }};
    return d;
}

std::pair<std::int64_t, orm::Error> Add_Warning(Warning& r) {
    if (r.T_pid == 0 && r.T_sn.size() > kLookupSnMinLen) {
        auto [dev, err] = Device::Read_Device_ByT_sn(r.T_sn);
        if (err && !err.no_row) {
            logs::PrintlnError("Add_Warning err:", err.str());
            return {0, err};
        }
        if (err) {
            logs::Println("MessageDisconnected 没有该设备：", r.T_sn);
        } else {
            r.T_pid = dev.T_pid;
        }
    }
    if (r.T_id == -1) r.T_DS_name = r.T_D_name;
    if (r.T_DS_name.empty()) r.T_DS_name = r.T_D_name;

    std::int64_t id = 0;
    orm::Error err = orm::Insert(r, &id);
    if (err) {
        logs::PrintlnError("Add_Warning err:", err.str());
        return {0, err};
    }
    return {id, err};
}

bool Update_Warning(const std::vector<std::string>& columns, Warning& r) {
    std::int64_t rows = 0;
    orm::Error err = orm::Update(r, columns, &rows);
    if (err) return false;
    logs::Println("Number of records updated in database:", rows);
    return true;
}

Warning Add_DeviceLogs(std::int64_t T_tp, const Device::Device& d, const std::string& remark,
                       orm::Error* err) {
    Warning r;
    r.T_pid = d.T_pid;
    r.T_tp = T_tp;
    r.T_sn = d.T_sn;
    r.T_D_name = d.T_devName;
    r.T_DS_name = d.T_devName;
    r.T_id = -1;
    r.T_Remark = remark;
    r.T_Ut = lib::Now();
    r.T_State = 1;
    auto [id, e] = Add_Warning(r);
    r.Id = id;
    if (err) *err = std::move(e);
    return r;
}

}  // namespace Warning
