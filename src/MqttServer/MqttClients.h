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

// The payload of a connect or disconnect event, as the broker plugin writes it.
struct ClientEvent {
    std::string Clientid;
    std::string Username;
    std::string Ipaddress;
    std::string Reason;
};

// Decodes an event payload: a JSON object whose keys are matched without regard to case, the
// exact one preferred; a missing or null key reads as empty text, any other type is undecodable.
// The error text, empty on success.
std::string DecodeEvent(const std::string& payload, ClientEvent& out);
// The serial of a client id: up to its first "_", or all of it.
std::string SerialOf(const std::string& client_id);
// Whether the username names the device's backup link.
bool BackupLink(const std::string& username);
// The log text of a disconnect reason; empty for a reason not known.
std::string ReasonText(const std::string& reason);
// The device an event topic ($SYS/brokers/<node>/clients/<client id>/<event>) is about: the client
// id's serial; the whole topic when it names no client.
std::string EventSerial(const std::string& topic);

// A client connected (topic $SYS/brokers/<broker>/clients/<client id>/connected).
void MessageConnected(const std::string& topic, const std::string& payload);

// A client disconnected (topic $SYS/brokers/<broker>/clients/<client id>/disconnected).
void MessageDisconnected(const std::string& topic, const std::string& payload);

}  // namespace MqttServer
