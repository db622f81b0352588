// Alarm type names: the `warning_type` table and the in-memory map the loader keeps from it.
#include "models/Warning/WarningType.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/PeriodicLoader.h"
#include "logs/LogPrintln.h"

namespace Warning {

namespace {
// The first load waits for start-up to register the database; tests may change both waits.
constinit lib::PeriodicLoader loader(std::chrono::seconds(1), std::chrono::hours(1));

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
    loader.SetTiming(first_delay, period);
}

void Read_WarningType_All() {
    loader.Run([] { logs::Println("=========== 初始化报警规则 ========="); },
               [] { Refresh_WarningType(); });
}

}  // namespace Warning
