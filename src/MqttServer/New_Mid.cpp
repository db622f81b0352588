// The message ids of the service's own commands.
#include <mutex>
#include <random>

#include "MqttServer/V3MqttControllers.h"
#include "lib/Time.h"

namespace MqttServer {

std::int64_t New_Mid() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    int d;
    {
        std::lock_guard<std::mutex> g(m);
        d = digit(gen);
    }
    return (lib::Now().Unix() - 1600000000) * 10 + d;
}

}  // namespace MqttServer
