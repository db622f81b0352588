// Administrator accounts (table `admin`), maintained by other services and only read here, to
// address alarm notices. Reads by T_uuid go through the cache `redis_Vorn_User_Admin`, which the
// other services fill; this service never writes it. All operations are free functions, safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "lib/Time.h"
#include "orm/orm.h"

namespace Account {

struct Admin {
    std::int64_t Id = 0;
    std::string T_uuid;
    std::int64_t T_pid = 0;
    std::string T_pids;
    std::int64_t T_power = 0;
    std::string T_user;
    std::string T_pass;  // login credential of other services: never used or logged here
    std::string T_name;
    std::string T_phone;
    std::string T_mail;
    std::string T_wx;
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<Admin>& Meta();
};

// Opened by Init().
extern cache::CachePtr redis_Vorn_User_Admin;

// The cached account under key (its T_uuid); a miss returns an all-zero record and false.
std::pair<Admin, bool> Redis_Admin_Get(const std::string& key);

// Cache first (a hit is returned whatever its T_State), else the in-force row with that T_uuid.
// The cache is not filled. Errors are logged and returned.
std::pair<Admin, orm::Error> Read_Admin_ByUuid(const std::string& T_uuid);

// The in-force row with that Id, from the table only. Errors are logged and returned.
std::pair<Admin, orm::Error> Read_Admin_Byid(std::int64_t id);

// Every in-force account whose T_pids holds the company id as a whole number, highest Id first.
// The error of a failed read (logged here) comes with an empty list.
std::pair<std::vector<Admin>, orm::Error> Read_Admin_Tpids_List(std::int64_t T_pid);

}  // namespace Account
