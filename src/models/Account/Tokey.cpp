// The login-token cache: opened with the others, read by other services only.
#include "models/Account/Tokey.h"

namespace Account {

cache::CachePtr redis_Vorn_User_Tokey;

}  // namespace Account
