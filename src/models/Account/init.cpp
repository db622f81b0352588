// Set-up of the account group.
#include "models/Account/init.h"

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Account/Tokey.h"

namespace Account {

namespace {
// The account caches are opened without the general log line; their failure goes to the error
// log. The company cache logs as the other caches do.
cache::CachePtr OpenCache(const std::string& name, bool quiet) {
    std::string err;
    auto c = cache::Cache::Open(name, conf::Redis_address, conf::Redis_dbNum, conf::Redis_password,
                                err, quiet);
    if (!err.empty()) {
        if (quiet) {
            logs::PrintlnError("failed to init redis", err);
        } else {
            logs::Println("failed to init redis", err);
        }
    }
    return c;
}
}  // namespace

bool Init() {
    orm::RegisterModel<Admin>();
    orm::RegisterModel<Company>();
    redis_Vorn_User_Admin = OpenCache("redis_Vorn_User_Admin", true);
    redis_Company = OpenCache("redis_Company", false);
    redis_Vorn_User_Tokey = OpenCache("redis_Vorn_User_Tokey", true);
    return true;
}

}  // namespace Account
