// Product types (table `product_type`, maintained by other services) and the in-memory map from
// model code to type name, refreshed by a background task. Lookups may run in any thread while
// the loader writes: the map sits behind a reader-writer lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "orm/orm.h"

namespace Product {

struct ProductType {
    std::int64_t Id = 0;
    std::string T_name;
    std::string T_model;

    static const orm::Descriptor<ProductType>& Meta();
};

// The type name of a model code and true, or "" and false when the map has no entry.
std::pair<std::string, bool> ProductTypeName(const std::string& T_model);

// One read of product_type into the map (entries added or overwritten, never removed); a failed
// read adds nothing. Returns false on a failed read.
bool Refresh_ProductType();

// Test setting of the loader's waits (1 s before the first load, 3600 s between loads). A wait
// already begun follows the new value within a fraction of a second.
void Set_ProductType_LoaderTiming(std::chrono::milliseconds first_delay,
                                  std::chrono::milliseconds period);

// The loader task body: waits 1 s, then refreshes every 3600 s. Never returns.
void Read_ProductType_All();

}  // namespace Product
