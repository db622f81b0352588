// Firmware upgrade records (table `product_upgrade`). Only created at start-up; no operation of
// this service reads or writes them.
#pragma once

#include <cstdint>
#include <string>

#include "lib/Time.h"
#include "orm/orm.h"

namespace Product {

struct ProductUpgrade {
    std::int64_t Id = 0;
    std::string T_model;
    std::string T_version;
    std::string T_file;
    std::string T_remarks;
    std::int64_t T_carryout = 0;
    lib::Time CreateTime;

    static const orm::Descriptor<ProductUpgrade>& Meta();
};

}  // namespace Product
