// The gateway's task executor on a standalone asio thread pool.
#include "MqttServer/task_executor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace MqttServer {

namespace {

std::once_flag pool_once;
std::unique_ptr<asio::thread_pool> pool;
std::unique_ptr<asio::thread_pool> slow_pool;
thread_local bool on_slow_lane = false;
std::atomic<std::size_t> inbound_count{0};
std::atomic<std::size_t> inbound_bytes{0};
// Counted without a lock on the message path; the stop polls them. One count for queued and
// running together, so that a task posting another is never seen as none at all.
std::atomic<std::size_t> tasks_live{0};
std::atomic<std::size_t> tasks_running{0};
constexpr std::chrono::milliseconds kDrainPoll{10};

asio::thread_pool& Pool() {
    StartExecutor(2);
    return *pool;
}

asio::thread_pool& SlowPool() {
    StartExecutor(2);
    return *slow_pool;
}

// Runs fn marked as on the slow lane.
void RunSlow(const std::string& label, const std::function<void()>& fn) {
    on_slow_lane = true;
    RunGuarded(label, fn);
    on_slow_lane = false;
}

// Posts fn to p, counted as queued until it starts and as running until it ends.
template <class Fn>
void PostCounted(asio::thread_pool& p, Fn fn) {
    tasks_live.fetch_add(1);
    asio::post(p, [fn = std::move(fn)]() mutable {
        tasks_running.fetch_add(1);
        fn();
        tasks_running.fetch_sub(1);
        tasks_live.fetch_sub(1);
    });
}

// Gives the inbound budget back when the message's task ends, also when it is dropped unrun.
struct InboundSlot {
    std::size_t bytes;
    explicit InboundSlot(std::size_t b) : bytes(b) {}
    InboundSlot(const InboundSlot&) = delete;
    InboundSlot& operator=(const InboundSlot&) = delete;
    ~InboundSlot() {
        inbound_bytes.fetch_sub(bytes);
        inbound_count.fetch_sub(1);
    }
};

}  // namespace

void StartExecutor(std::size_t threads) {
    std::call_once(pool_once, [&] {
        pool = std::make_unique<asio::thread_pool>(std::max<std::size_t>(threads, 2));
        slow_pool = std::make_unique<asio::thread_pool>(kSlowLaneThreads);
        metrics::WatchInboundQueue(InboundPending);
    });
}

void RunGuarded(const std::string& label, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logs::PrintlnError(label, "task failed:", e.what());
    } catch (...) {
        logs::PrintlnError(label, "task failed: unknown exception");
    }
}

void Post(std::string label, std::function<void()> fn) {
    PostCounted(Pool(), [label = std::move(label), fn = std::move(fn)] { RunGuarded(label, fn); });
}

void PostAfter(std::chrono::milliseconds delay, std::string label, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(Pool().get_executor(), delay);
    timer->async_wait(
        [timer, label = std::move(label), fn = std::move(fn)](const std::error_code& ec) {
            if (ec) return;
            tasks_live.fetch_add(1);
            tasks_running.fetch_add(1);
            RunGuarded(label, fn);
            tasks_running.fetch_sub(1);
            tasks_live.fetch_sub(1);
        });
}

std::shared_ptr<void> ReserveInbound(std::size_t bytes) {
    // Reserve first, then check, so that concurrent callers cannot both slip past the bound.
    const std::size_t count = inbound_count.fetch_add(1) + 1;
    const std::size_t total = inbound_bytes.fetch_add(bytes) + bytes;
    auto slot = std::make_shared<InboundSlot>(bytes);
    if (count > kMaxQueuedMessages || total > kMaxQueuedBytes) return nullptr;
    return slot;
}

bool PostInbound(std::size_t bytes, std::function<void()> fn, bool slow) {
    auto slot = ReserveInbound(bytes);
    if (!slot) return false;
    if (slow) {
        PostCounted(SlowPool(),
                    [slot = std::move(slot), fn = std::move(fn)] { RunSlow("MqttServer", fn); });
    } else {
        PostCounted(Pool(),
                    [slot = std::move(slot), fn = std::move(fn)] { RunGuarded("MqttServer", fn); });
    }
    return true;
}

void PostSlow(std::string label, std::function<void()> fn) {
    PostCounted(SlowPool(), [label = std::move(label), fn = std::move(fn)] { RunSlow(label, fn); });
}

bool OnSlowLane() {
    return on_slow_lane;
}

std::size_t InboundPending() {
    return inbound_count.load();
}

void StopExecutor() {
    for (asio::thread_pool* p : {&Pool(), &SlowPool()}) {
        p->stop();
        p->join();
    }
}

TaskCount Tasks() {
    const std::size_t live = tasks_live.load();
    const std::size_t running = std::min(tasks_running.load(), live);
    return TaskCount{live - running, running};
}

TaskCount DrainExecutor(std::chrono::steady_clock::time_point deadline) {
    while (tasks_live.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kDrainPoll);
    }
    // Nothing queued starts after this; a task still running is left to the process's end.
    for (asio::thread_pool* p : {&Pool(), &SlowPool()}) p->stop();
    return Tasks();
}

}  // namespace MqttServer
