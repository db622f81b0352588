// Set-up of the notice strategy group.
#include "models/Company/init.h"

#include "models/Company/CompanyNotice.h"

namespace Company {

bool Init() {
    orm::RegisterModel<CompanyNotice>();
    return true;
}

}  // namespace Company
