// The systemd watchdog pings come from the task executor: while its workers are all stuck the
// pings stop (so systemd restarts the process), and they come back when the workers do.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "MqttServer/task_executor.h"
#include "eventually.h"
#include "logs/LogPrintln.h"
#include "notify_socket.h"
#include "service/systemd_notify.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& check) {
    return test_support::Eventually(check, 5s, 50ms);
}

TEST(Watchdog, PingsStopWhileTheExecutorIsStuck) {
    const temp_dir::Unique scratch("gw_watchdog_");
    const std::string dir = scratch.path().string();
    logs::Init(dir + "/logs");
    MqttServer::StartExecutor(2);
    test_support::NotifySocket notify(dir + "/notify");

    // Without systemd's variables: nothing.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service::StartWatchdog(), 0ms);

    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "100000", 1);
    ASSERT_EQ(service::StartWatchdog(), 50ms);
    EXPECT_TRUE(Eventually([&] { return notify.Count("WATCHDOG=1") >= 3; }));

    // Both workers stuck.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> stuck{0};
    for (int i = 0; i < 2; ++i) {
        MqttServer::Post("stuck", [&] {
            stuck++;
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return release; });
        });
    }
    ASSERT_TRUE(Eventually([&] { return stuck == 2; }));
    const int before = notify.Count("WATCHDOG=1");  // sent before the workers got stuck
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(notify.Count("WATCHDOG=1"), before);

    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(Eventually([&] { return notify.Count("WATCHDOG=1") >= before + 3; }));

    MqttServer::StopExecutor();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
}

}  // namespace
