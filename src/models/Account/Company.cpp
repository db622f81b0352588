// Companies: cache-first read by Id.
#include "models/Account/Company.h"

#include "cache/codec.h"

namespace Account {

// The cache handle that Redis_Company_Get reads; while it is null, every lookup counts as a miss
// and Read_Company_id goes to the table.
cache::CachePtr redis_Company;

const orm::Descriptor<Company>& Company::Meta() {
    using orm::Kind;
    using C = Company;
    using F = orm::Field<C>;
    // Built once on first call, as a function-local static, and then shared by every caller. Id
    // maps to column "ID", and T_warning defaults to 1.
    static const orm::Descriptor<C> d{
        "company",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &C::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_mid", .kind = Kind::Int, .member = &C::T_mid},
            F{.name = "T_name", .kind = Kind::Text, .member = &C::T_name, .size = 256},
            F{.name = "T_key",
              .kind = Kind::Text,
              .member = &C::T_key,
              .size = 256,
              .indexed = true},
            F{.name = "T_warning", .kind = Kind::Int, .member = &C::T_warning, .def = "1"},
            F{.name = "T_money",
              .kind = Kind::Float32,
              .member = &C::T_money,
              .digits = 12,
              .decimals = 2},
            F{.name = "T_State", .kind = Kind::Int, .member = &C::T_State},
            F{.name = "CreateTime",
              .kind = Kind::DateTime,
              .member = &C::CreateTime,
              .column = "create_time"},
            F{.name = "UpdateTime",
              .kind = Kind::DateTime,
              .member = &C::UpdateTime,
              .column = "update_time"},
        }};
    return d;
}

std::pair<Company, bool> Redis_Company_Get(const std::string& key) {
    Company r;
    if (!redis_Company) return {r, false};
    auto value = redis_Company->Get(key);
    if (!value) return {r, false};
    cache::Decode(*value, r);
    return {r, true};
}

std::pair<Company, orm::Error> Read_Company_id(std::int64_t id) {
    // The cache key is the Id in decimal (id 42 reads key "42"). A hit is returned whatever its
    // T_State.
    if (auto [cached, found] = Redis_Company_Get(std::to_string(id)); found) return {cached, {}};
    Company r;
    // Only a row with T_State 1 qualifies, so a company in any other state comes back as an error,
    // not as a record.
    orm::Error err = orm::Query<Company>().Filter("Id", id).Filter("T_State", 1).One(r);
    // On an error the caller gets an all-zero record, never the partly filled r.
    if (err) return {Company{}, err};
    return {r, err};
}

}  // namespace Account
