// Command type 97: restarts (task "1") or shuts down (anything else) the device.
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"

namespace MqttServer {

void Set_RestartShutdown(std::string sn, std::string task) {
    if (CommandTarget("Set_RestartShutdown", sn)) {
        Set_DeviceRestart3(std::move(sn), std::move(task));
    }
}

void Set_DeviceRestart3(std::string sn, std::string task) {
    SendControl(sn, 97, [&](lib::JsonWriter& w) { w.Key("task").Int(task == "1" ? 1 : 0); });
}

}  // namespace MqttServer
