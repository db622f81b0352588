// The in-flight command map and its sweeper. A command is entered with its budget; every sweep
// after the first publishes it again, until an answer carrying its mid clears it or its budget
// is spent. The map lives in memory only.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "MqttServer/MqttServer.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace MqttServer {

namespace {

// DeviceMqttMapAdd gives each entry a generation of its own, so that the sweeper counts an
// attempt only on the entry it swept, never on one entered under the same key while it published.
struct Slot {
    DeviceMqttMap_Struct entry;
    std::uint64_t generation = 0;
};

std::mutex lock;  // guards DeviceMqttMap and next_generation, and nothing else
std::unordered_map<std::string, Slot> DeviceMqttMap;
std::uint64_t next_generation = 0;

// The slot under key and whether there is one.
std::pair<Slot, bool> GetSlot(const std::string& key) {
    std::lock_guard<std::mutex> g(lock);
    auto it = DeviceMqttMap.find(key);
    if (it == DeviceMqttMap.end()) return {Slot{}, false};
    return {it->second, true};
}

// The sweeper runs on a thread of its own; its waits end early only when it is stopped.
std::mutex sweeper_lock;
std::condition_variable sweeper_cv;
bool sweeper_stop = false;

// False when the sweeper was stopped during the wait.
bool SweeperWait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(sweeper_lock);
    return !sweeper_cv.wait_for(g, d, [] { return sweeper_stop; });
}

}  // namespace

void StopSweeper() {
    {
        std::lock_guard<std::mutex> g(sweeper_lock);
        sweeper_stop = true;
    }
    sweeper_cv.notify_all();
}

void DeviceMqttMapAdd(const std::string& key, const DeviceMqttMap_Struct& entry) {
    {
        std::lock_guard<std::mutex> g(lock);
        DeviceMqttMap[key] = Slot{entry, ++next_generation};
    }
    logs::Println("DeviceMqttMapAdd:", key, " T_sn：", entry.T_sn, " T_data：", entry.T_data,
                  " T_num：", entry.T_num, " T_tonum：", entry.T_tonum);
}

std::pair<DeviceMqttMap_Struct, bool> DeviceMqttMapGet(const std::string& key) {
    auto [slot, found] = GetSlot(key);
    return {std::move(slot.entry), found};
}

bool DeviceMqttMapDel(const std::string& key) {
    std::lock_guard<std::mutex> g(lock);
    return DeviceMqttMap.erase(key) > 0;
}

std::vector<std::pair<std::string, DeviceMqttMap_Struct>> DeviceMqttMapEntries() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::pair<std::string, DeviceMqttMap_Struct>> out;
    out.reserve(DeviceMqttMap.size());
    for (const auto& [key, slot] : DeviceMqttMap) out.emplace_back(key, slot.entry);
    return out;
}

void DeviceMqttMap_sweep(void (*publish)(const std::string& sn, const std::string& text)) {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> g(lock);
        keys.reserve(DeviceMqttMap.size());
        for (const auto& kv : DeviceMqttMap) keys.push_back(kv.first);
    }
    for (const auto& key : keys) {
        auto [slot, found] = GetSlot(key);
        const DeviceMqttMap_Struct& entry = slot.entry;
        if (!found) {
            logs::Println("DeviceMqttMapGet:", key, " !!不存在，跳过！！ ");
            continue;
        }
        logs::Println("DeviceMqttMap:", key, " T_sn：", entry.T_sn, " T_data：", entry.T_data,
                      " T_num：", entry.T_num, " T_tonum：", entry.T_tonum);
        // Its sender published it already: the first sweep only counts it.
        if (entry.T_tonum > 0) {
            publish(entry.T_sn, entry.T_data);
            metrics::CommandRepeated();
        }
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = DeviceMqttMap.find(key);
            if (it != DeviceMqttMap.end() && it->second.generation == slot.generation) {
                DeviceMqttMap_Struct& e = it->second.entry;
                e.T_tonum++;
                if (e.T_tonum >= e.T_num) {
                    DeviceMqttMap.erase(it);
                    metrics::CommandGivenUp();
                }
            }
        }
        if (!SweeperWait(kSweepEntryWait)) return;
    }
}

void DeviceMqttMap_go() {
    logs::Println("=====================DeviceMqttMap_go GO===============");
    if (!SweeperWait(kSweepStartWait)) return;
    while (true) {
        DeviceMqttMap_sweep();
        if (!SweeperWait(kSweepPassWait)) return;
    }
}

}  // namespace MqttServer
