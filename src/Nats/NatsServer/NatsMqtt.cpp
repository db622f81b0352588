// The real-time forward. Called by the handlers of device messages 0 (real-time readings) and 100
// (battery and signal); while the link is down the client buffers what is published.
#include "Nats/NatsServer/NatsMqtt.h"

#include <nats/nats.h>

#include "Nats/Nats.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"

namespace NatsServer {

void Mqtt_DeviceReal(const std::string& payload) {
    logs::Println("Nats =>", lib::FuncName(), payload);
    natsConnection* nc = Nats::Conn();
    if (nc == nullptr) return;
    natsConnection_Publish(nc, "Mqtt_DeviceReal", payload.data(), static_cast<int>(payload.size()));
}

}  // namespace NatsServer
