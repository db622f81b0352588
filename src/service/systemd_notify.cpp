// Readiness and watchdog reports to systemd.
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "MqttServer/MqttServer.h"
#include "MqttServer/session_state.h"
#include "MqttServer/task_executor.h"
#include "Nats/Nats.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "orm/orm.h"

namespace service {

namespace {

constexpr std::chrono::milliseconds kReadyPoll{250};

bool NatsUp() {
    natsConnection* nc = Nats::Conn();
    return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

bool MysqlUp() {
    std::vector<orm::Row> rows;
    return !orm::RawQuery("SELECT 1", {}, rows);
}

bool RedisUp() {
    // TTL answers -3 only when Redis could not be asked.
    return MqttServer::redisCache_Mid && MqttServer::redisCache_Mid->Ttl("ready") != -3;
}

// Pings at half the interval systemd waits, as sd_watchdog_enabled(3) advises. Posted through
// the executor rather than a thread of its own: if the workers stall, the pings stop.
void WatchdogPing(std::chrono::milliseconds every) {
    sd_notify(0, "WATCHDOG=1");
    MqttServer::PostAfter(every, "watchdog", [every] { WatchdogPing(every); });
}

}  // namespace

std::chrono::milliseconds StartWatchdog() {
    std::uint64_t usec = 0;
    if (std::getenv("NOTIFY_SOCKET") == nullptr || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::chrono::milliseconds(0);
    const auto every = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2)),
        std::chrono::milliseconds(1));
    WatchdogPing(every);
    return every;
}

void StartSystemdNotify(const httplib::Server& server) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
    StartWatchdog();

    std::thread([&server] {
        // MQTT first: it is the slowest to come up and the check costs nothing.
        while (!(MqttServer::SessionUp() && NatsUp() && server.is_running() && RedisUp() &&
                 MysqlUp())) {
            std::this_thread::sleep_for(kReadyPoll);
        }
        sd_notifyf(0, "READY=1\nSTATUS=serving on HTTP port %lld",
                   static_cast<long long>(conf::HTTPPort));
        logs::Println("MqttServer", "systemd: READY=1");
    }).detach();
}

}  // namespace service
