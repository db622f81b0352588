// Set-up of the alarm record group.
#include "models/Warning/init.h"

#include <mutex>
#include <thread>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Warning/Warning.h"

namespace Warning {

bool Init() {
    orm::RegisterModel<Warning>();
    orm::RegisterModel<WarningSand>();
    orm::RegisterModel<WarningType>();

    std::string err;
    redis_WarningNum = cache::Cache::Open("redis_WarningNum", conf::Redis_address,
                                          conf::Redis_dbNum, conf::Redis_password, err);
    if (!err.empty()) logs::Println("failed to init redis", err);

    // One loader for the life of the process, however often the group is set up.
    static std::once_flag loader;
    std::call_once(loader, [] { std::thread(Read_WarningType_All).detach(); });
    return true;
}

}  // namespace Warning
