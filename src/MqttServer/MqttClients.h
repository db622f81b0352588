// Device presence: the broker's client connect and disconnect events ($SYS topics). Events of
// one device are handled one after another in arrival order, those of different devices side by
// side. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

namespace MqttServer {

// How long after a connect the parameter writes still waiting for the device are pushed.
inline constexpr std::chrono::milliseconds kPendingPushDelay{10000};

// Queues a broker event for handling after the earlier events of the same device (the serial of
// the topic's client id). Call it from the receiving thread, in arrival order. False when the
// inbound bound was reached and the event was dropped (the caller logs it).
bool PostBrokerEvent(const std::string& topic, const std::string& payload, bool connected);

// A client connected (topic $SYS/brokers/<broker>/clients/<client id>/connected).
void MessageConnected(const std::string& topic, const std::string& payload);

// A client disconnected (topic $SYS/brokers/<broker>/clients/<client id>/disconnected).
void MessageDisconnected(const std::string& topic, const std::string& payload);

}  // namespace MqttServer
