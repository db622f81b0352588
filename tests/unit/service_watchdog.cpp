// The systemd watchdog pings come from the task executor: while its workers are all stuck the
// pings stop (so systemd restarts the process), and they come back when the workers do.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "MqttServer/task_executor.h"
#include "logs/LogPrintln.h"
#include "service/systemd_notify.h"

namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 100; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// WATCHDOG=1 datagrams received on a socket standing in for systemd's.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind");
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    // Pings that arrived since the last call.
    int Pings() {
        int n = 0;
        char buf[512];
        ssize_t len;
        while ((len = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            n += std::string(buf, static_cast<std::size_t>(len)) == "WATCHDOG=1";
        }
        return n;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(Watchdog, PingsStopWhileTheExecutorIsStuck) {
    const std::string dir = fmt::format("/tmp/gw_watchdog_{}", getpid());
    std::filesystem::create_directories(dir);
    logs::Init(dir + "/logs");
    MqttServer::StartExecutor(2);
    NotifySocket notify(dir + "/notify");

    // Without systemd's variables: nothing.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service::StartWatchdog(), 0ms);

    setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "100000", 1);
    ASSERT_EQ(service::StartWatchdog(), 50ms);
    int pings = 0;
    EXPECT_TRUE(Eventually([&] { return (pings += notify.Pings()) >= 3; }));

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
    notify.Pings();  // sent before the workers got stuck
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(notify.Pings(), 0);

    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    pings = 0;
    EXPECT_TRUE(Eventually([&] { return (pings += notify.Pings()) >= 3; }));

    MqttServer::StopExecutor();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    std::filesystem::remove_all(dir);
}

}  // namespace
