// Send records in monthly tables. The tables are not part of the start-up synchronisation: the
// first send of a month creates its table.
#include "models/Warning/WarningSand.h"

#include "lib/Time.h"
#include "logs/LogPrintln.h"

namespace Warning {

namespace {
// This is the server's error number for a missing table; IsNoSuchTable also accepts any message
// containing it, whatever the code field holds.
constexpr unsigned kNoSuchTable = 1146;

bool IsNoSuchTable(const orm::Error& e) {
    return e.code == kNoSuchTable || e.message.find("1146") != std::string::npos;
}
}  // namespace

// This descriptor only lets start-up create `warning_sand`; Add_WarningSand writes rows with its
// own SQL into the month tables.
const orm::Descriptor<WarningSand>& WarningSand::Meta() {
    using orm::Kind;
    using S = WarningSand;
    using F = orm::Field<S>;
    static const orm::Descriptor<S> d{
        "warning_sand",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &S::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_pid", .kind = Kind::Int, .member = &S::T_pid, .indexed = true},
            F{.name = "T_tp", .kind = Kind::Int, .member = &S::T_tp},
            F{.name = "T_Ntype", .kind = Kind::Int, .member = &S::T_Ntype},
            F{.name = "T_Notice", .kind = Kind::Text, .member = &S::T_Notice, .size = 256},
            F{.name = "T_Remark", .kind = Kind::LongText, .member = &S::T_Remark},
        }};
    return d;
}

// This keeps the year (characters 0–3) and the month (characters 5–6) of the local time, so
// "YYYY-MM-DD hh:mm:ss" gives "warning_sand_YYYYMM".
std::string WarningSandTable(const lib::Time& t) {
    const std::string local = t.Local19();  // "YYYY-MM-DD hh:mm:ss"
    return "warning_sand_" + local.substr(0, 4) + local.substr(5, 2);
}

bool Add_WarningSand(const WarningSand& r) {
    // One reading of the clock picks both the table and create_time, so a row sent on a month
    // boundary lands in the table of its own month.
    const lib::Time now = lib::Now();
    const std::string table = WarningSandTable(now);
    const std::string insert =
        "INSERT INTO " + orm::QuoteIdent(table) +
        " (`t_pid`, `t_tp`, `t__ntype`, `t__notice`, `t__remark`, `create_time`)"
        " VALUES (?, ?, ?, ?, ?, ?)";
    // r.Id is not sent; the table assigns the ID.
    const std::vector<orm::Param> values{r.T_pid,    r.T_tp,     r.T_Ntype,
                                         r.T_Notice, r.T_Remark, now.Local19()};

    // One retry: after the table is created the insert either works or fails for another reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
        logs::Println("Add_WarningSand", table, r.T_pid, r.T_tp, r.T_Ntype, r.T_Notice, r.T_Remark);
        orm::ExecResult res = orm::Exec(insert, values);
        if (!res.err) return true;
        // On the first attempt, a missing table leads to the create and then a second attempt; any
        // other error, or any error on the second attempt, ends here.
        if (!IsNoSuchTable(res.err) || attempt > 0) {
            logs::PrintlnError("Add_WarningSand err:", res.err.str());
            return false;  // not retried, but not passed off as stored either
        }
        // IF NOT EXISTS lets two threads that both found the month table missing each create it
        // without either one failing.
        orm::ExecResult created =
            orm::Exec("CREATE TABLE IF NOT EXISTS " + orm::QuoteIdent(table) +
                      " (`ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY, `t_pid` integer,"
                      " `t_tp` integer, `t__ntype` integer, `t__notice` varchar(256),"
                      " `t__remark` longtext, `create_time` datetime) ENGINE=InnoDB");
        if (created.err) {
            logs::PrintlnError("SELECT_Add_WarningSand:", created.err.str());
            return false;
        }
    }
    return false;
}

}  // namespace Warning
