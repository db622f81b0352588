// Set-up of the product group: registers `product_type` and `product_upgrade` with the mapper and
// starts the product type loader. Called once at start-up, before the mapper synchronises the
// tables.
#pragma once

namespace Product {

bool Init();

}  // namespace Product
