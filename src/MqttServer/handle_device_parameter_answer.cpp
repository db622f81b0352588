// Device message type 4: the answer to a device-parameter write. Routed here already; handled once
// its message handling is built (until then the message is only marked, written back and cleared by
// the router).
#include "MqttServer/V3MqttHandle.h"

namespace MqttServer {

void handle_device_parameter_answer(Device::Device&, const Ms2m_Project&, const std::string&) {}

}  // namespace MqttServer
