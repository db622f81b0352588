// Companies (table `company`), maintained by other services and only read here, for their name
// and notice balance. Reads go through the cache `redis_Company` (entry key the Id in decimal),
// which the other services fill; this service never writes it. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cache/cache.h"
#include "lib/Time.h"
#include "orm/orm.h"

namespace Account {

struct Company {
    std::int64_t Id = 0;
    std::int64_t T_mid = 0;
    std::string T_name;
    std::string T_key;
    std::int64_t T_warning = 0;
    float T_money = 0;  // balance for paid notices (SMS, voice)
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<Company>& Meta();
};

// Opened by Init().
extern cache::CachePtr redis_Company;

// The cached company under key (its Id in decimal); a miss returns an all-zero record and false.
std::pair<Company, bool> Redis_Company_Get(const std::string& key);

// Cache first, else the first in-force row with that Id; on no row the mapper's no-row error and
// an all-zero record. Nothing is logged; the cache is not filled.
std::pair<Company, orm::Error> Read_Company_id(std::int64_t id);

}  // namespace Account
