// The service's reports to systemd (Type=notify): READY=1 once the broker session, NATS, MySQL
// and Redis are connected and the HTTP server listens, and WATCHDOG=1 from the task executor, so
// that a stalled executor stops the pings and systemd restarts the process. Without systemd
// (NOTIFY_SOCKET unset) nothing is done.
//
// Thread safety: call StartSystemdNotify once, from start-up.
#pragma once

#include <chrono>

#include <httplib.h>

namespace service {

// Starts the watchdog pings (only when systemd asked for them, WATCHDOG_USEC) and a thread that
// sends READY=1 once everything is up. server must live as long as the process. REQUIRES the task
// executor, the database registration and the caches to be set up (start-up steps 4 and 5).
void StartSystemdNotify(const httplib::Server& server);

// The watchdog part alone: when NOTIFY_SOCKET and WATCHDOG_USEC are set, sends WATCHDOG=1 at
// half that interval from a task of the executor (MqttServer::PostAfter). Returns the interval,
// zero when systemd asked for no pings. Called by StartSystemdNotify; call at most once.
std::chrono::milliseconds StartWatchdog();

}  // namespace service
