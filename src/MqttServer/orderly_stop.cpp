// The stop sequence and the thread that takes the stop signals.
#include "MqttServer/orderly_stop.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "MqttServer/MqttServer.h"
#include "MqttServer/task_executor.h"
#include "Nats/Nats.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

namespace {

// How long the closing of each connection may take once the tasks are done or abandoned.
constexpr std::chrono::milliseconds kCloseWait{1000};
// A longer setting would only overflow the deadline; a day is past any service manager's wait.
constexpr std::int64_t kStopTimeoutMax = 86400;

std::atomic<bool> stop_begun{false};

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

const char* SignalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal";
}

[[noreturn]] void EndProcess(int code) {
    logs::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads still run (abandoned tasks among them): no static destructors under their feet.
    std::_Exit(code);
}

// Runs fn on a thread of its own and waits for it up to `wait`: a closing connection whose
// library blocks must not hold the stop. False when it did not end in time.
bool Bounded(std::chrono::milliseconds wait, std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([done, fn = std::move(fn)] {
        RunGuarded("MqttServer", fn);
        done->set_value();
    }).detach();
    return ended.wait_for(wait) == std::future_status::ready;
}

void Stop(int sig, const std::function<void()>& stop_http) {
    const auto began = std::chrono::steady_clock::now();
    const std::int64_t bound_s = std::min(conf::MqttServer_StopTimeout, kStopTimeoutMax);
    const auto deadline = began + std::chrono::seconds(bound_s);
    logs::Println("MqttServer", " ======= 项目停止 ========", SignalName(sig),
                  fmt::format("最长等待 {} s", bound_s));

    // 1. Nothing new comes in.
    StopReceiving();
    Nats::StopSubjects(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - began));

    // 2. What came in is finished, within the bound. NATS requests first: their handlers may
    // still hand work to the executor.
    const int subjects_left = Nats::WaitSubjects(deadline);
    const TaskCount left = DrainExecutor(deadline);
    if (left.queued + left.running > 0 || subjects_left > 0) {
        logs::PrintlnError(
            "MqttServer",
            fmt::format("停止超时，放弃未完成的任务: {} (运行中 {}，排队 {})，"
                        "未处理完的 NATS 主题: {}",
                        left.queued + left.running, left.running, left.queued, subjects_left));
    } else {
        logs::Println("MqttServer", "停止: 任务已全部完成");
    }
    if (const std::size_t dropped = DroppedAtStop(); dropped > 0) {
        logs::Println("MqttServer", "停止后收到的消息未处理:", dropped);
    }
    // Pending commands live in memory only: said, so that they can be sent again.
    for (const auto& [key, entry] : DeviceMqttMapEntries()) {
        logs::Println("MqttServer", "停止时命令未获应答:", key, entry.T_data);
    }

    // 3. Connections closed, HTTP ended, logs flushed.
    const auto mqtt_clean = std::make_shared<std::atomic<bool>>(false);
    bool clean = Bounded(kCloseWait + std::chrono::milliseconds(100),
                         [mqtt_clean] { *mqtt_clean = Disconnect(kCloseWait); }) &&
                 *mqtt_clean;
    clean = Bounded(kCloseWait + std::chrono::milliseconds(100), [] { Nats::Close(kCloseWait); }) &&
            clean;
    if (!clean) logs::PrintlnError("MqttServer", "停止: 连接未能正常关闭");
    if (stop_http) stop_http();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    logs::Println("MqttServer", " ======= 项目已停止 ========", fmt::format("{} ms", took.count()));
    EndProcess(0);
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::function<void()> stop_http) {
    std::thread([stop_http = std::move(stop_http)] {
        const sigset_t set = StopSignals();
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (!stop_begun.exchange(true)) {
                std::thread([sig, stop_http] { Stop(sig, stop_http); }).detach();
                continue;
            }
            logs::PrintlnError("MqttServer", "停止中再次收到信号，立即退出", SignalName(sig));
            EndProcess(128 + sig);
        }
    }).detach();
}

void AwaitStop() {
    while (stop_begun.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace MqttServer
