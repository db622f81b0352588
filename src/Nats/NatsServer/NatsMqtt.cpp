// The real-time forward. The device gateway already calls it for every real-time message; the
// publication itself comes with the NATS connection.
#include "Nats/NatsServer/NatsMqtt.h"

namespace NatsServer {

void Mqtt_DeviceReal(const std::string&) {}

}  // namespace NatsServer
