// Product types and the model-to-name map the loader keeps from them.
#include "models/Product/ProductType.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/PeriodicLoader.h"
#include "logs/LogPrintln.h"

namespace Product {

namespace {
// The first load waits for start-up to register the database; tests may change both waits.
constinit lib::PeriodicLoader loader(std::chrono::seconds(1), std::chrono::hours(1));

std::shared_mutex list_mu;
std::map<std::string, std::string> ProductType_list;  // guarded by list_mu
}  // namespace

const orm::Descriptor<ProductType>& ProductType::Meta() {
    using orm::Kind;
    using P = ProductType;
    using F = orm::Field<P>;
    static const orm::Descriptor<P> d{
        "product_type",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &P::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_name", .kind = Kind::Text, .member = &P::T_name, .size = 256},
            F{.name = "T_model", .kind = Kind::Text, .member = &P::T_model, .size = 256},
        }};
    return d;
}

std::pair<std::string, bool> ProductTypeName(const std::string& T_model) {
    std::shared_lock lock(list_mu);
    auto it = ProductType_list.find(T_model);
    if (it == ProductType_list.end()) return {std::string(), false};
    return {it->second, true};
}

bool Refresh_ProductType() {
    std::vector<ProductType> rows;
    if (orm::Query<ProductType>().All(rows)) return false;
    std::unique_lock lock(list_mu);
    // Rows come in table order, so a later row of the same model wins.
    for (const auto& r : rows) ProductType_list[r.T_model] = r.T_name;
    return true;
}

void Set_ProductType_LoaderTiming(std::chrono::milliseconds first_delay,
                                  std::chrono::milliseconds period) {
    loader.SetTiming(first_delay, period);
}

void Read_ProductType_All() {
    loader.Run([] { logs::Println("=========== 初始化产品类型 ========="); },
               [] { Refresh_ProductType(); });
}

}  // namespace Product
