// The in-flight command map and its sweeper. A command is entered with its budget; every sweep
// after the first publishes it again, until an answer carrying its mid clears it or its budget
// is spent. The map lives in memory only.
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "MqttServer/MqttServer.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

namespace {

std::mutex lock;  // guards DeviceMqttMap, and nothing else
std::unordered_map<std::string, DeviceMqttMap_Struct> DeviceMqttMap;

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
        DeviceMqttMap[key] = entry;
    }
    logs::Println("DeviceMqttMapAdd:", key, " T_sn：", entry.T_sn, " T_data：", entry.T_data,
                  " T_num：", entry.T_num, " T_tonum：", entry.T_tonum);
}

std::pair<DeviceMqttMap_Struct, bool> DeviceMqttMapGet(const std::string& key) {
    std::lock_guard<std::mutex> g(lock);
    auto it = DeviceMqttMap.find(key);
    if (it == DeviceMqttMap.end()) return {DeviceMqttMap_Struct{}, false};
    return {it->second, true};
}

void DeviceMqttMapDel(const std::string& key) {
    std::lock_guard<std::mutex> g(lock);
    DeviceMqttMap.erase(key);
}

void DeviceMqttMap_sweep() {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> g(lock);
        keys.reserve(DeviceMqttMap.size());
        for (const auto& kv : DeviceMqttMap) keys.push_back(kv.first);
    }
    for (const auto& key : keys) {
        auto [entry, found] = DeviceMqttMapGet(key);
        if (!found) {
            logs::Println("DeviceMqttMapGet:", key, " !!不存在，跳过！！ ");
            continue;
        }
        logs::Println("DeviceMqttMap:", key, " T_sn：", entry.T_sn, " T_data：", entry.T_data,
                      " T_num：", entry.T_num, " T_tonum：", entry.T_tonum);
        // Its sender published it already: the first sweep only counts it.
        if (entry.T_tonum > 0) Mqtt_publish(entry.T_sn, entry.T_data);
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = DeviceMqttMap.find(key);
            if (it != DeviceMqttMap.end()) {
                it->second.T_tonum++;
                if (it->second.T_tonum >= it->second.T_num) DeviceMqttMap.erase(it);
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
