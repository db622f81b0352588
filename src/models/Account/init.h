// Set-up of the account group: registers `admin` and `company` with the mapper and opens the
// caches redis_Vorn_User_Admin, redis_Company and redis_Vorn_User_Tokey. Called once at start-up,
// before the mapper synchronises the tables.
#pragma once

namespace Account {

// REQUIRES the Redis settings in conf:: to be loaded. A cache that fails to open is logged and
// start-up goes on; returns false only when a record could not be registered.
bool Init();

}  // namespace Account
