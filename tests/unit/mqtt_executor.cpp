// The gateway's task executor: the bound on inbound messages, the catch-all task boundary, and
// the slow lane that keeps tasks waiting on slow peers off the workers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "MqttServer/task_executor.h"
#include "eventually.h"
#include "logs/LogPrintln.h"

namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& check) {
    return test_support::Eventually(check, 10s, 50ms);
}

class Executor : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        log_dir_ = fmt::format("/tmp/gw_executor_{}", getpid());
        logs::Init(log_dir_);
        MqttServer::StartExecutor(2);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(log_dir_); }
    static std::string ErrorLog() {
        logs::Flush();
        std::ifstream in(log_dir_ + "/logxE/logx.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string log_dir_;
};
std::string Executor::log_dir_;

TEST_F(Executor, InboundMessagesAreBoundedInCountAndBytes) {
    // Hold both workers, so that everything posted now waits.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> held{0}, ran{0};
    const auto hold = [&] {
        held++;
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return release; });
        ran++;
    };
    ASSERT_TRUE(MqttServer::PostInbound(1, hold));
    ASSERT_TRUE(MqttServer::PostInbound(1, hold));
    ASSERT_TRUE(Eventually([&] { return held == 2; }));

    // Bytes: a payload that would pass the byte bound is dropped, a small one is not.
    EXPECT_FALSE(MqttServer::PostInbound(MqttServer::kMaxQueuedBytes, [&] { ran++; }));
    // Count: up to the bound, then dropped.
    std::size_t accepted = 0;
    while (MqttServer::PostInbound(1, [&] { ran++; })) {
        ++accepted;
        ASSERT_LE(accepted, MqttServer::kMaxQueuedMessages);
    }
    EXPECT_EQ(accepted + 2, MqttServer::kMaxQueuedMessages);
    EXPECT_EQ(MqttServer::InboundPending(), MqttServer::kMaxQueuedMessages);

    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // Everything accepted runs, and the budget comes back.
    ASSERT_TRUE(Eventually([&] { return MqttServer::InboundPending() == 0; }));
    EXPECT_EQ(ran.load(), static_cast<int>(accepted + 2));
    EXPECT_TRUE(MqttServer::PostInbound(1, [] {}));
}

TEST_F(Executor, AThrowingTaskIsLoggedAndTheWorkersGoOn) {
    MqttServer::Post("handler_x", [] { throw std::runtime_error("bad input 42"); });
    MqttServer::PostInbound(1, [] { throw 7; });
    ASSERT_TRUE(Eventually([] {
        const std::string log = ErrorLog();
        return log.find("handler_x task failed: bad input 42") != std::string::npos &&
               log.find("MqttServer task failed: unknown exception") != std::string::npos;
    }));
    std::atomic<bool> later{false};
    MqttServer::PostAfter(10ms, "later", [&] { later = true; });
    EXPECT_TRUE(Eventually([&] { return later.load(); }));
}

// Every slow-lane thread held (as by a silent notification service) leaves the workers free:
// an inbound message still runs at once, and the held tasks finish once released.
TEST_F(Executor, TasksHeldOnTheSlowLaneHoldNoWorker) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> held{0}, finished{0};
    std::atomic<bool> marked_slow{true};
    for (std::size_t i = 0; i < MqttServer::kSlowLaneThreads + 10; ++i) {
        ASSERT_TRUE(MqttServer::PostInbound(
            1,
            [&] {
                if (!MqttServer::OnSlowLane()) marked_slow = false;
                ++held;
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return release; });
                ++finished;
            },
            true));
    }
    ASSERT_TRUE(Eventually([&] { return held.load() == int(MqttServer::kSlowLaneThreads); }));
    std::atomic<bool> ran{false}, on_worker{false};
    ASSERT_TRUE(MqttServer::PostInbound(1, [&] {
        on_worker = !MqttServer::OnSlowLane();
        ran = true;
    }));
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_TRUE(on_worker);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(
        Eventually([&] { return finished.load() == int(MqttServer::kSlowLaneThreads) + 10; }));
    EXPECT_TRUE(marked_slow);
}

// The stop's drain: queued tasks of both lanes, and the tasks they post meanwhile, are finished;
// a task still running at the deadline is reported, not waited for; a timer not yet due and a
// task posted after the drain never run. Last in this file: the pools stay stopped.
TEST_F(Executor, DrainFinishesQueuedTasksAndLeavesTheStuckAtTheDeadline) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> stuck_started{false}, timer_ran{false}, late_ran{false};
    std::atomic<int> done{0};
    MqttServer::PostSlow("stuck", [&] {
        stuck_started = true;
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return release; });
    });
    ASSERT_TRUE(Eventually([&] { return stuck_started.load(); }));
    std::function<void(int)> chain = [&](int left) {
        std::this_thread::sleep_for(20ms);
        ++done;
        if (left > 0) MqttServer::Post("chain", [&chain, left] { chain(left - 1); });
    };
    MqttServer::Post("chain", [&] { chain(4); });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(MqttServer::PostInbound(
            1,
            [&] {
                std::this_thread::sleep_for(10ms);
                ++done;
            },
            i % 2 == 0));
    }
    MqttServer::PostAfter(60s, "later", [&] { timer_ran = true; });

    const auto left = MqttServer::DrainExecutor(std::chrono::steady_clock::now() + 3s);
    EXPECT_EQ(done.load(), 25);
    EXPECT_EQ(left.running, 1u);
    EXPECT_EQ(left.queued, 0u);

    MqttServer::Post("late", [&] { late_ran = true; });
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(late_ran);
    EXPECT_FALSE(timer_ran);
}

}  // namespace
