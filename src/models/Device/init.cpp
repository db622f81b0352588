// Start-up of the Device record group.
#include "models/Device/init.h"

#include <mutex>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Device/DeviceSnOld.h"
#include "models/Device/DeviceTask.h"

namespace Device {

namespace {

// Opens the named cache with the shared Redis settings and reports success through ok, which is
// true only when Open left err empty; on failure the error is logged and the pointer is still
// returned as Open gave it.
cache::CachePtr OpenCache(const std::string& name, bool& ok) {
    std::string err;
    cache::CachePtr c =
        cache::Cache::Open(name, conf::Redis_address, conf::Redis_dbNum, conf::Redis_password, err);
    ok = err.empty();
    if (!ok) logs::Println("failed to init redis", err);
    return c;
}

}  // namespace

bool Init() {
    // Registration runs once per process even when Init is called again, while the cache opening
    // below is repeated on every call.
    static std::once_flag registered;
    std::call_once(registered, [] {
        orm::RegisterModel<Device>();
        orm::RegisterModel<DeviceSensor>();
        orm::RegisterModel<DeviceSnOld>();
        orm::RegisterModel<DeviceDataOld>();
        orm::RegisterModel<DeviceParameter>();
        orm::RegisterModel<DeviceSensorParameter>();
        orm::RegisterModel<DeviceTask>();
    });

    bool ok = false;
    redis_Device = OpenCache("redis_Device", ok);
    // A failure of redis_Device returns at once, so redis_DeviceSensor is not even opened.
    if (!ok) return false;
    redis_DeviceSensor = OpenCache("redis_DeviceSensor", ok);
    if (!ok) return false;
    // Without these two the service still runs: their reads miss and their writes fail.
    redis_DeviceData = OpenCache("redis_DeviceData", ok);
    redis_DeviceSensorParameter = OpenCache("redis_DeviceSensorParameter", ok);
    return true;
}

}  // namespace Device
