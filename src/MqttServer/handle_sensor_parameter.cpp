// Device message type 5: sensor parameters. Routed here already; handled once its message handling
// is built (until then the message is only marked, written back and cleared by the router).
#include "MqttServer/V3MqttHandle.h"

namespace MqttServer {

void handle_sensor_parameter(Device::Device&, const Ms2m_Project&, const std::string&) {}

}  // namespace MqttServer
