// The gateway's one task executor: a fixed pool of worker threads on which every inbound MQTT
// message, every delayed step (timers, never sleeping workers) and every short task of the
// gateway runs. Each task runs inside a boundary that catches and logs anything it throws, so bad
// input can never end the process. All functions are safe to call from any thread.
//
// Inbound messages are bounded: at most kMaxQueuedMessages messages or kMaxQueuedBytes payload
// bytes may wait or run at once. Past the bound a message is dropped with an error log line
// rather than letting a burst (or a hanging store) grow memory without limit; the MQTT client's
// own thread only enqueues, so a slow handler never stops it from receiving.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace MqttServer {

inline constexpr std::size_t kMaxQueuedMessages = 100000;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// Threads of the slow lane: the tasks that may wait minutes on the notification services
// (alarms, events and presence events, which notify before they are done) run there, so that a
// silent notification service holds none of the workers that store readings.
inline constexpr std::size_t kSlowLaneThreads = 64;

// Starts the pool with `threads` workers (at least 2). Later calls do nothing. Every function
// below starts the pool with 2 workers when it was not started yet.
void StartExecutor(std::size_t threads);

// Runs fn on the pool. label names the task in the log line of a failure.
void Post(std::string label, std::function<void()> fn);

// Runs fn on the pool once delay has passed (an asio timer; no worker waits meanwhile).
void PostAfter(std::chrono::milliseconds delay, std::string label, std::function<void()> fn);

// Runs fn for one inbound message of `bytes` bytes unless the inbound bound is reached; false
// when the message was dropped (the caller logs it). With slow set it runs on the slow lane.
bool PostInbound(std::size_t bytes, std::function<void()> fn, bool slow = false);

// Takes one message of `bytes` bytes from the inbound bound until the returned handle goes;
// null when the bound is reached (the caller drops the message and logs it). For inbound work
// that waits somewhere of its own before it is posted (a device's broker events).
std::shared_ptr<void> ReserveInbound(std::size_t bytes);

// Runs fn on the slow lane (started with the executor).
void PostSlow(std::string label, std::function<void()> fn);

// True on a thread of the slow lane.
bool OnSlowLane();

// Inbound messages waiting or running now; for tests and tools.
std::size_t InboundPending();

// Stops the pool: pending tasks and timers are dropped, running tasks are waited for. For tests
// and tools only; the service stops through DrainExecutor.
void StopExecutor();

// Tasks of both lanes that were posted and have not ended. Timers count once they fire.
struct TaskCount {
    std::size_t queued = 0;
    std::size_t running = 0;
};
TaskCount Tasks();

// The service's stop: waits until every queued and running task of both lanes has ended (tasks
// they post meanwhile included) or deadline passes, then stops both pools. Timers not yet due are
// dropped: what they do (clearing a pending command, a delayed push or read-back) is repeated by
// the device or by the next start. Returns what was left at the deadline; tasks still running
// then are abandoned, not waited for. REQUIRES no new outside work be posted (the caller stops
// the inbound side first); call once.
TaskCount DrainExecutor(std::chrono::steady_clock::time_point deadline);

// Runs fn inside the catch-all boundary of a task (for threads the pool does not own).
void RunGuarded(const std::string& label, const std::function<void()>& fn);

}  // namespace MqttServer
