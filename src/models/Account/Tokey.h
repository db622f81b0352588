// The login-token cache `redis_Vorn_User_Tokey` (entry key a login token, value the account's
// T_uuid as plain text). Other services fill it; this service only opens it at start-up.
#pragma once

#include "cache/cache.h"

namespace Account {

// Opened by Init(); not used further.
extern cache::CachePtr redis_Vorn_User_Tokey;

}  // namespace Account
