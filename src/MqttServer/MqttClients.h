// Device presence: the broker's client connect and disconnect events ($SYS topics), each handled
// on a task of its own. Safe to call from any thread.
#pragma once

#include <string>

namespace MqttServer {

// A client connected (topic $SYS/brokers/<broker>/clients/<client id>/connected).
void MessageConnected(const std::string& topic, const std::string& payload);

// A client disconnected (topic $SYS/brokers/<broker>/clients/<client id>/disconnected).
void MessageDisconnected(const std::string& topic, const std::string& payload);

}  // namespace MqttServer
