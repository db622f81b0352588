// Command type 11: starts (task "start") or stops (anything else) the device's monitoring task.
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"

namespace MqttServer {

void Set_DeviceTask(std::string sn, std::string task) {
    if (CommandTarget("Set_DeviceTask", sn)) Set_DeviceTask3(std::move(sn), std::move(task));
}

void Set_DeviceTask3(std::string sn, std::string task) {
    SendControl(sn, 11, [&](lib::JsonWriter& w) { w.Key("task").Int(task == "start" ? 1 : 0); });
}

}  // namespace MqttServer
