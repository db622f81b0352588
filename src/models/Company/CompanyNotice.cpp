// Notice strategies: the in-force strategies of a company in the order they are applied.
#include "models/Company/CompanyNotice.h"

#include "logs/LogPrintln.h"

namespace Company {

const orm::Descriptor<CompanyNotice>& CompanyNotice::Meta() {
    using orm::Kind;
    using N = CompanyNotice;
    using F = orm::Field<N>;
    // Built once on first call and shared. T_pid is indexed, and the list read filters on it.
    // T_State defaults to 1, the value the list read takes as in force.
    static const orm::Descriptor<N> d{
        "company_notice",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &N::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_pid", .kind = Kind::Int, .member = &N::T_pid, .indexed = true},
            F{.name = "T_name", .kind = Kind::Text, .member = &N::T_name, .size = 256},
            F{.name = "T_Notice_wx", .kind = Kind::LongText, .member = &N::T_Notice_wx},
            F{.name = "T_Notice_phone", .kind = Kind::LongText, .member = &N::T_Notice_phone},
            F{.name = "T_Notice_message", .kind = Kind::LongText, .member = &N::T_Notice_message},
            F{.name = "T_Notice_mailbox", .kind = Kind::LongText, .member = &N::T_Notice_mailbox},
            F{.name = "T_Notice_mechanism",
              .kind = Kind::LongText,
              .member = &N::T_Notice_mechanism},
            F{.name = "T_Notice_bind", .kind = Kind::LongText, .member = &N::T_Notice_bind},
            F{.name = "T_State", .kind = Kind::Int, .member = &N::T_State, .def = "1"},
            F{.name = "CreateTime",
              .kind = Kind::DateTime,
              .member = &N::CreateTime,
              .column = "create_time"},
            F{.name = "UpdateTime",
              .kind = Kind::DateTime,
              .member = &N::UpdateTime,
              .column = "update_time"},
        }};
    return d;
}

// The list holds the rows of company T_pid with T_State 1, in ascending Id. An empty list with no
// error means the company has no strategy in force.
std::pair<std::vector<CompanyNotice>, orm::Error> Read_CompanyNotice_List(std::int64_t T_pid) {
    std::vector<CompanyNotice> out;
    orm::Error err = orm::Query<CompanyNotice>()
                         .Filter("T_pid", T_pid)
                         .Filter("T_State", 1)
                         .OrderBy("Id")
                         .All(out);
    // The list is cleared so that rows fetched before a failure never reach the caller alongside
    // the error.
    if (err) {
        logs::PrintlnError("Read_CompanyNotice_List", err.str());
        out.clear();
    }
    return {out, err};
}

}  // namespace Company
