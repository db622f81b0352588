// The steps every device command shares: the entry point's lookup and online test, and the
// in-flight entry made before a repeated command is published. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/JsonWriter.h"
#include "models/Device/Device.h"

namespace MqttServer {

// Budgets of repeated commands: the sweeps an entry takes part in.
inline constexpr std::int64_t kReadWriteBudget = 10;  // parameter reads and writes
inline constexpr std::int64_t kControlBudget = 30;    // task, restart, upgrade

// True when either link of the device is up.
bool Online(const Device::Device& d);

// The entry point's checks: the device is known and online. Otherwise one log line, "<entry>
// 没有该设备：<sn>", "<entry> 设备不在线：<sn>" or, when the lookup failed, "<entry> 设备查询失败：
// <sn> <error>" on the error channel, and false: nothing is to be sent.
bool CommandTarget(std::string_view entry, const std::string& sn);

// Enters text in the in-flight map under "<sn>-<mid>" with the budget, then publishes it.
void EnterAndPublish(const std::string& sn, std::int64_t mid, const std::string& text,
                     std::int64_t budget);

// The task, restart and upgrade commands: {"type":type,"mid":M,"data":{...}} with the keys data
// writes (in ascending byte order), logged as "<sn>==> <text>", entered with kControlBudget and
// published.
void SendControl(const std::string& sn, std::int64_t type,
                 const std::function<void(lib::JsonWriter&)>& data);

}  // namespace MqttServer
