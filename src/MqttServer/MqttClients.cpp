// Device presence from the broker's client events. The events are received and routed here
// already; what they change in the device records comes with the presence handling.
#include "MqttServer/MqttClients.h"

namespace MqttServer {

void MessageConnected(const std::string&, const std::string&) {}

void MessageDisconnected(const std::string&, const std::string&) {}

}  // namespace MqttServer
