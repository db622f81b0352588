// Set-up of the product group.
#include "models/Product/init.h"

#include <mutex>
#include <thread>

#include "models/Product/ProductType.h"
#include "models/Product/ProductUpgrade.h"

namespace Product {

bool Init() {
    orm::RegisterModel<ProductType>();
    orm::RegisterModel<ProductUpgrade>();
    // One loader for the life of the process, however often the group is set up.
    static std::once_flag loader;
    std::call_once(loader, [] { std::thread(Read_ProductType_All).detach(); });
    return true;
}

}  // namespace Product
