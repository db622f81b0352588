// The service's orderly stop on SIGTERM or SIGINT. The signals are blocked in every thread and
// taken by one thread of this module; the first starts the stop:
//
//   1. no device message is taken from the broker any more (those that arrive are dropped
//      unanswered, and the device resends them), the device and event filters are unsubscribed
//      and pending commands are no longer repeated; the NATS subjects take no new request;
//   2. the tasks already queued or running (messages, alarms, NATS requests) are finished, for at
//      most conf::MqttServer_StopTimeout seconds from the signal; what is left then is logged on
//      the error channel and abandoned, so that a stuck store or a silent notification service
//      cannot hold the stop past the service manager's own time-out;
//   3. the broker and NATS connections are closed cleanly, the HTTP server stops, the log
//      channels are flushed and the process exits with status 0.
//
// A second signal during the stop ends the process at once with status 128 + its number.
#pragma once

#include <functional>

namespace MqttServer {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards.
// REQUIRES: called at the top of main, before any thread of the service starts.
void BlockStopSignals();

// Starts the thread that waits for the signals and carries out the stop; stop_http ends the HTTP
// server's listening (it must not wait for it). The stop ends the process itself. REQUIRES
// BlockStopSignals, conf:: and logs:: initialised; call once.
void WatchStopSignals(std::function<void()> stop_http);

// For the main thread once the HTTP server has returned: when a stop is under way, waits for it
// to end the process; returns at once otherwise.
void AwaitStop();

}  // namespace MqttServer
