// Product types and the model-to-name map the loader keeps from them.
#include "models/Product/ProductType.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "logs/LogPrintln.h"

namespace Product {

namespace {
// The first load waits for start-up to register the database; tests may change both waits.
std::atomic<std::int64_t> first_delay_ms{1000};
std::atomic<std::int64_t> period_ms{3600 * 1000};
// How soon a changed wait is noticed.
constexpr auto kWaitSlice = std::chrono::milliseconds(250);

// Sleeps until the current value of `wait_ms` has passed since `from`.
void SleepSince(std::chrono::steady_clock::time_point from,
                const std::atomic<std::int64_t>& wait_ms) {
    for (;;) {
        const auto deadline = from + std::chrono::milliseconds(wait_ms.load());
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, kWaitSlice));
    }
}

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
    first_delay_ms = first_delay.count();
    period_ms = period.count();
}

void Read_ProductType_All() {
    SleepSince(std::chrono::steady_clock::now(), first_delay_ms);
    logs::Println("=========== 初始化产品类型 =========");
    for (;;) {
        Refresh_ProductType();
        SleepSince(std::chrono::steady_clock::now(), period_ms);
    }
}

}  // namespace Product
