// Command type 14: tells the device to fetch and install a firmware file of a version.
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"

namespace MqttServer {

void Up_ProductUpgrade(std::string sn, std::string version, std::string file) {
    if (CommandTarget("Up_ProductUpgrade", sn)) {
        Up_DeviceProductUpgrade(std::move(sn), std::move(version), std::move(file));
    }
}

void Up_DeviceProductUpgrade(std::string sn, std::string version, std::string file) {
    SendControl(sn, 14, [&](lib::JsonWriter& w) {
        w.Key("bin").String(file).Key("version").String(version);
    });
}

}  // namespace MqttServer
