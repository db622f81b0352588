// Administrator accounts: cache-first reads by T_uuid, table reads by Id and by company.
#include "models/Account/Admin.h"

#include <fmt/format.h>

#include "cache/codec.h"
#include "logs/LogPrintln.h"

namespace Account {

// The Redis handle for administrator records. While it is null, every cache lookup is a miss and
// reads go to the table.
cache::CachePtr redis_Vorn_User_Admin;

// The column map used by orm reads and table sync. It is built once as a function-local static. Id
// maps to the column "ID", and T_State defaults to 1.
const orm::Descriptor<Admin>& Admin::Meta() {
    using orm::Kind;
    using A = Admin;
    using F = orm::Field<A>;
    static const orm::Descriptor<A> d{
        "admin",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &A::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_uuid", .kind = Kind::Text, .member = &A::T_uuid, .size = 256},
            F{.name = "T_pid", .kind = Kind::Int, .member = &A::T_pid},
            F{.name = "T_pids", .kind = Kind::Text, .member = &A::T_pids, .size = 256},
            F{.name = "T_power", .kind = Kind::Int, .member = &A::T_power},
            F{.name = "T_user", .kind = Kind::Text, .member = &A::T_user, .size = 256},
            F{.name = "T_pass", .kind = Kind::Text, .member = &A::T_pass, .size = 256},
            F{.name = "T_name", .kind = Kind::Text, .member = &A::T_name, .size = 256},
            F{.name = "T_phone", .kind = Kind::Text, .member = &A::T_phone, .size = 256},
            F{.name = "T_mail", .kind = Kind::Text, .member = &A::T_mail, .size = 200},
            F{.name = "T_wx", .kind = Kind::Text, .member = &A::T_wx, .size = 256},
            F{.name = "T_State", .kind = Kind::Int, .member = &A::T_State, .def = "1"},
            F{.name = "CreateTime",
              .kind = Kind::DateTime,
              .member = &A::CreateTime,
              .column = "create_time"},
            F{.name = "UpdateTime",
              .kind = Kind::DateTime,
              .member = &A::UpdateTime,
              .column = "update_time"},
        }};
    return d;
}

// Returns false when there is no cache or no value for the key. In that case the Admin has default
// fields.
std::pair<Admin, bool> Redis_Admin_Get(const std::string& key) {
    Admin r;
    if (!redis_Vorn_User_Admin) return {r, false};
    auto value = redis_Vorn_User_Admin->Get(key);
    if (!value) return {r, false};
    // A value that does not decode completely is still a hit with the fields that did.
    cache::Decode(*value, r);
    return {r, true};
}

std::pair<Admin, orm::Error> Read_Admin_ByUuid(const std::string& T_uuid) {
    // On a hit, the cached record is returned as it is, and the table is not consulted.
    if (auto [cached, found] = Redis_Admin_Get(T_uuid); found) return {cached, {}};
    Admin r;
    r.T_uuid = T_uuid;
    r.T_State = 1;
    // Matches on both T_uuid and T_State = 1, so an account whose state is not 1 reads as not
    // found.
    orm::Error err = orm::Read(r, {"T_uuid", "T_State"});
    if (err) logs::PrintlnError("Read_Admin_ByUuid", err.str());
    return {r, err};
}

// Reads from the table only. No cache is used for lookups by Id.
std::pair<Admin, orm::Error> Read_Admin_Byid(std::int64_t id) {
    Admin r;
    r.Id = id;
    r.T_State = 1;
    orm::Error err = orm::Read(r, {"Id", "T_State"});
    // Failures here go to the general channel, not the error channel.
    if (err) logs::Println("Read_Admin_Byid", err.str());
    return {r, err};
}

std::pair<std::vector<Admin>, orm::Error> Read_Admin_Tpids_List(std::int64_t T_pid) {
    // T_pids holds company ids as free text ("1,12", "[3]"): the id must stand as a whole
    // number there, or company 1's alarms would reach the administrators of companies 10 or 21.
    const auto& table = orm::detail::TableOf<Admin>();
    // The column list comes from the table descriptor, so each row comes back in the order FromRow
    // expects.
    std::string columns;
    for (const auto& c : table.columns) {
        if (!columns.empty()) columns += ", ";
        columns += orm::QuoteIdent(c.column);
    }
    const std::string sql = "SELECT " + columns + " FROM " + orm::QuoteIdent(table.table) +
                            " WHERE `t__state` = ? AND `t_pids` REGEXP ? ORDER BY `ID` DESC";
    // Requires a non-digit or the string's edge on both sides. For T_pid 1, the pattern
    // "(^|[^0-9])1([^0-9]|$)" matches "1,12" and "[1]" but not "12" or "21".
    const std::string pattern = fmt::format("(^|[^0-9]){}([^0-9]|$)", T_pid);

    std::vector<orm::Row> rows;
    std::vector<Admin> out;
    // The state 1 and the pattern are bound as parameters. On failure, the empty list is returned
    // with the error.
    if (orm::Error e = orm::RawQuery(sql, {std::int64_t{1}, pattern}, rows)) {
        logs::PrintlnError("Read_Admin_Tpids_List", e.str());
        return {out, e};
    }
    for (const auto& row : rows) {
        Admin r;
        // Fills each Admin from its row by the descriptor's columns. The order is by ID,
        // descending.
        orm::detail::FromRow(row, r);
        out.push_back(std::move(r));
    }
    return {out, {}};
}

}  // namespace Account
