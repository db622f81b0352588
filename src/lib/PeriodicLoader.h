// The timing of a background loader: a wait before its first run, then a run every period, both
// changeable while a wait is in progress (tests shorten them). Thread-safe: SetTiming may be called
// from any thread while another thread is inside Run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace lib {

class PeriodicLoader {
  public:
    constexpr PeriodicLoader(std::chrono::milliseconds first_delay,
                             std::chrono::milliseconds period)
        : first_delay_ms_(first_delay.count()), period_ms_(period.count()) {}

    PeriodicLoader(const PeriodicLoader&) = delete;
    PeriodicLoader& operator=(const PeriodicLoader&) = delete;

    // Replaces both waits. A wait already begun follows the new value within a fraction of a
    // second, counted from when that wait began.
    void SetTiming(std::chrono::milliseconds first_delay, std::chrono::milliseconds period);

    // Waits the first delay, calls on_start once, then calls load and waits the period, forever.
    // Never returns. REQUIRES: on_start and load are callable; at most one Run per loader.
    void Run(const std::function<void()>& on_start, const std::function<void()>& load);

  private:
    std::atomic<std::int64_t> first_delay_ms_;
    std::atomic<std::int64_t> period_ms_;
};

}  // namespace lib
