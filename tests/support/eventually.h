// Waiting in tests for something another thread or process brings about. Header-only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls every step until check() holds or timeout passes; true when it held. check() is asked
// once more at the deadline, so a result that came during the last sleep counts.
inline bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace test_support
