// The NATS interface of the service: the one connection of the process and the nine subjects
// this instance serves on it, each an operation name followed directly by MqttServer_id
// (Read_DeviceParameter, Read_DeviceSensorParameter, Get_Device_Realtime, Pu_DeviceParameter,
// Pu_DeviceParameter_Sensor, Set_DeviceTask, Set_RestartShutdown, Up_ProductUpgrade,
// AddWarning). Only AddWarning answers; the others are one-way commands to devices.
//
// Each subscription has a delivery thread of its own that hands its requests over one at a
// time, in arrival order: a slow handler (a sensor-parameter read waits 4 s, an alarm hand-in
// waits for the notification services) holds up its own subject only.
//
// The connection never gives up on a lost link: it reconnects without limit, restoring the
// subscriptions, and logs each loss and recovery. (The client's default gives up after 60
// attempts, about two minutes, after which nothing would be served or sent again until a restart
// while the process looked healthy.)
//
// Everything here is safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

#include <nats/nats.h>

namespace Nats {

// How the connection is opened and kept.
struct LinkSettings {
    std::chrono::milliseconds start_delay{3000};  // NatsInit's wait before connecting
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds reconnect_wait{2000};
    std::chrono::milliseconds reconnect_jitter{100};  // upper bound of a random extra wait
    int max_reconnect = -1;                           // -1: no limit
    std::chrono::milliseconds ping_interval{120000};
    int max_pings_out = 2;  // unanswered pings after which the link counts as lost
};

// Test setting: replaces the settings NatsInit uses. REQUIRES NatsInit not started yet.
void SetLinkSettingsForTests(const LinkSettings& s);

// The start-up task: waits, connects to NatsServer_Url ("nats://" is added unless the value
// names its scheme) and subscribes the nine subjects, then returns; the connection lives as long
// as the process. A failed first connection logs "nats 连接失败！" and ends the process with the
// error on standard error (exit status 1): the first connection is not retried. A subject whose
// subscription fails is logged on the error channel and not served. REQUIRES conf:: and logs::
// initialised; call once.
void NatsInit();

// The connection opened by NatsInit, or null before it has connected. Closed only by Close.
natsConnection* Conn();

// The stop, in three steps. StopSubjects: the server is told to send no more requests to the
// served subjects, and those already delivered are still handled, in order, for at most timeout;
// NatsInit subscribes nothing once it has run. WaitSubjects: waits until they are handled or
// deadline passes; the number of subjects whose requests were not all handled. Close: sends
// what is queued (up to timeout) and closes the connection; requests to the notification
// services fail from then on. Close also ends the link's recovery; its close is logged on the
// general channel, not as an error.
void StopSubjects(std::chrono::milliseconds timeout);
int WaitSubjects(std::chrono::steady_clock::time_point deadline);
void Close(std::chrono::milliseconds timeout);

// Opens a connection to url with the settings s, logging each loss and recovery of the link.
// The connection is the caller's (natsConnection_Destroy). For NatsInit, and for tests that
// compare settings.
natsStatus Connect(const std::string& url, const LinkSettings& s, natsConnection** out);

// The address the client is given for a NatsServer_Url value.
std::string ServerUrl(const std::string& setting);

}  // namespace Nats
