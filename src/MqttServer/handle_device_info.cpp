// Device message type 13: device information. Routed here already; handled once its message
// handling is built (until then the message is only marked, written back and cleared by the
// router).
#include "MqttServer/V3MqttHandle.h"

namespace MqttServer {

void handle_device_info(Device::Device&, const Ms2m_Project&, const std::string&) {}

}  // namespace MqttServer
