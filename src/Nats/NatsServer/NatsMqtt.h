// The forward of raw device messages to the platform's real-time data consumer (NATS subject
// "Mqtt_DeviceReal"). Safe to call from any thread.
#pragma once

#include <string>

namespace NatsServer {

// Publishes the device message unchanged, with no reply subject. Nothing is returned: a message
// that cannot be published (no connection yet, client buffer full) is dropped.
void Mqtt_DeviceReal(const std::string& payload);

}  // namespace NatsServer
