// The message ids of the service's own commands: (Unix seconds - 1,600,000,000) * 10 + a digit.
// A device's answer is matched to its command by serial and mid alone, so two commands to one
// device must never share an id: each second hands out its ten digits at random without
// repeating one, and past ten a second (or after the clock stepped back) the id after the largest
// handed out, which no later second's digits reuse.
#include <limits>
#include <mutex>
#include <random>

#include "MqttServer/V3MqttControllers.h"
#include "lib/Time.h"

namespace MqttServer {

namespace {

constexpr std::int64_t kMidEpoch = 1600000000;

std::mutex mid_lock;  // guards everything below
std::mt19937 mid_gen{std::random_device{}()};
std::int64_t mid_second = std::numeric_limits<std::int64_t>::min();
unsigned mid_used = 0;  // digits handed out in mid_second, one bit each
std::int64_t mid_largest = std::numeric_limits<std::int64_t>::min();
// The largest id handed out before mid_second began: an earlier second's overflow (or a second
// the clock stepped back from) may have used this second's ids up to it.
std::int64_t mid_floor = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::int64_t New_Mid_At(std::int64_t unix_seconds) {
    std::lock_guard<std::mutex> g(mid_lock);
    if (unix_seconds != mid_second) {
        mid_second = unix_seconds;
        mid_used = 0;
        mid_floor = mid_largest;
    }
    const std::int64_t base = (unix_seconds - kMidEpoch) * 10;
    int free[10];
    int n = 0;
    for (int d = 0; d < 10; ++d) {
        if (!(mid_used & (1u << d)) && base + d > mid_floor) free[n++] = d;
    }
    std::int64_t id;
    if (n > 0) {
        const int d = free[std::uniform_int_distribution<int>(0, n - 1)(mid_gen)];
        mid_used |= 1u << d;
        id = base + d;
    } else {
        id = mid_largest + 1;
    }
    if (id > mid_largest) mid_largest = id;
    return id;
}

std::int64_t New_Mid() {
    return New_Mid_At(lib::Now().Unix());
}

}  // namespace MqttServer
