// Device message type 98: the time request. Routed here already; handled once its message handling
// is built (until then the message is only marked, written back and cleared by the router).
#include "MqttServer/V3MqttHandle.h"

namespace MqttServer {

void handle_time_request(Device::Device&, const Ms2m_Project&, const std::string&) {}

}  // namespace MqttServer
