// Firmware upgrade records: the table is created at start-up for the platform's other services.
#include "models/Product/ProductUpgrade.h"

namespace Product {

// The descriptor is a function-local static, built on the first call and then returned by
// reference for the life of the process.
const orm::Descriptor<ProductUpgrade>& ProductUpgrade::Meta() {
    using orm::Kind;
    using U = ProductUpgrade;
    using F = orm::Field<U>;
    // Columns take the field names except Id, which becomes the auto-increment primary key `ID`,
    // and CreateTime, which is stored as `create_time`; the four text fields are capped at 256.
    static const orm::Descriptor<U> d{
        "product_upgrade",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &U::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_model", .kind = Kind::Text, .member = &U::T_model, .size = 256},
            F{.name = "T_version", .kind = Kind::Text, .member = &U::T_version, .size = 256},
            F{.name = "T_file", .kind = Kind::Text, .member = &U::T_file, .size = 256},
            F{.name = "T_remarks", .kind = Kind::Text, .member = &U::T_remarks, .size = 256},
            F{.name = "T_carryout", .kind = Kind::Int, .member = &U::T_carryout},
            F{.name = "CreateTime",
              .kind = Kind::DateTime,
              .member = &U::CreateTime,
              .column = "create_time"},
        }};
    return d;
}

}  // namespace Product
