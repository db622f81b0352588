// The forward of real-time device messages to the platform's real-time data consumer
// (NATS subject "Mqtt_DeviceReal"). Safe to call from any thread.
#pragma once

#include <string>

namespace NatsServer {

// Forwards the raw device message, unchanged. Returns nothing; failures are logged.
void Mqtt_DeviceReal(const std::string& payload);

}  // namespace NatsServer
