// Alarm type names: the `warning_type` table and the in-memory map the loader keeps from it.
#include "models/Warning/WarningType.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "logs/LogPrintln.h"

namespace Warning {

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
std::map<std::int64_t, std::string> WarningType_list;  // guarded by list_mu
}  // namespace

const orm::Descriptor<WarningType>& WarningType::Meta() {
    using orm::Kind;
    using T = WarningType;
    using F = orm::Field<T>;
    static const orm::Descriptor<T> d{
        "warning_type",
        {
            F{.name = "Id",
              .kind = Kind::Int,
              .member = &T::Id,
              .primary = true,
              .auto_increment = true,
              .column = "ID"},
            F{.name = "T_name", .kind = Kind::Text, .member = &T::T_name, .size = 256},
            F{.name = "T_Tips", .kind = Kind::LongText, .member = &T::T_Tips},
        }};
    return d;
}

std::string WarningTypeName(std::int64_t T_tp) {
    std::shared_lock lock(list_mu);
    auto it = WarningType_list.find(T_tp);
    if (it == WarningType_list.end()) return "未知报警";
    return it->second;
}

bool Refresh_WarningType() {
    std::vector<WarningType> rows;
    if (orm::Query<WarningType>().All(rows)) return false;
    std::unique_lock lock(list_mu);
    for (const auto& r : rows) WarningType_list[r.Id] = r.T_name;
    return true;
}

void Set_WarningType_LoaderTiming(std::chrono::milliseconds first_delay,
                                  std::chrono::milliseconds period) {
    first_delay_ms = first_delay.count();
    period_ms = period.count();
}

void Read_WarningType_All() {
    SleepSince(std::chrono::steady_clock::now(), first_delay_ms);
    logs::Println("=========== 初始化报警规则 =========");
    for (;;) {
        Refresh_WarningType();
        SleepSince(std::chrono::steady_clock::now(), period_ms);
    }
}

}  // namespace Warning
