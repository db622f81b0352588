// Whether the broker session is up, for the service's readiness report. Safe from any thread.
#pragma once

namespace MqttServer {

// True while the current client is connected to the broker.
bool SessionUp();

}  // namespace MqttServer
