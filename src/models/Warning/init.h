// Set-up of the alarm record group: registers its records with the mapper, opens the cache
// `redis_WarningNum` and starts the type name loader. Called once at start-up, before the
// mapper synchronises the tables.
#pragma once

namespace Warning {

// REQUIRES the Redis settings in conf:: to be loaded. Returns false only when a record could
// not be registered; a cache that fails to open is logged and the service goes on.
bool Init();

}  // namespace Warning
