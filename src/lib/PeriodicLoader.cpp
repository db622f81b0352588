// Wait-and-repeat timing shared by the background loaders.
#include "lib/PeriodicLoader.h"

#include <algorithm>
#include <thread>

namespace lib {

namespace {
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
}  // namespace

void PeriodicLoader::SetTiming(std::chrono::milliseconds first_delay,
                               std::chrono::milliseconds period) {
    first_delay_ms_ = first_delay.count();
    period_ms_ = period.count();
}

void PeriodicLoader::Run(const std::function<void()>& on_start, const std::function<void()>& load) {
    SleepSince(std::chrono::steady_clock::now(), first_delay_ms_);
    on_start();
    for (;;) {
        load();
        SleepSince(std::chrono::steady_clock::now(), period_ms_);
    }
}

}  // namespace lib
