// A complete server stack of a test's own (MariaDB, Redis, NATS, mosquitto with the client
// events plugin), started by scripts/stack.sh in a temporary folder on free loopback ports, for
// tests that stop and start servers: the shared stack is never touched. The constructor points
// stack_env at it; the destructor stops every server and removes the folder. Not safe to share
// between threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "own_broker.h"
#include "stack_env.h"

namespace e2e {

class OwnStack {
  public:
    using Clock = std::chrono::steady_clock;

    OwnStack() {
        char tmpl[] = "/tmp/gw_own_stack_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::set<int> taken;
        for (int* port : {&mysql_port_, &redis_port_, &nats_port_, &mqtt_port_}) {
            *port = LowFreePort(taken);
        }
        if (!Run("start mysql redis nats mosquitto")) {
            Run("stop mosquitto nats redis mysql");
            throw std::runtime_error("the stack of the test did not start; see " +
                                     (dir_ / "log").string());
        }
        stack_env::Use(stack_env::ReadEnv((dir_ / "env").string()));
    }
    ~OwnStack() {
        Run("stop mosquitto nats redis mysql");
        std::error_code ec;
        if (!std::getenv("KEEP_E2E_DIR")) std::filesystem::remove_all(dir_, ec);
    }
    OwnStack(const OwnStack&) = delete;
    OwnStack& operator=(const OwnStack&) = delete;

    // server: mysql, redis, nats or mosquitto. Start waits until the server answers; Stop until
    // its process is gone. True on success. `changed`, when given, is set to the moment the
    // server's port began (Start) or ceased (Stop) to accept connections.
    bool Stop(const std::string& server, Clock::time_point* changed = nullptr) {
        return Watch(server, false, changed, "stop " + server);
    }
    bool Start(const std::string& server, Clock::time_point* changed = nullptr) {
        return Watch(server, true, changed, "start " + server);
    }

    int mqtt_port() const { return mqtt_port_; }
    int nats_port() const { return nats_port_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    int Port(const std::string& server) const {
        if (server == "mysql") return mysql_port_;
        if (server == "redis") return redis_port_;
        if (server == "nats") return nats_port_;
        return mqtt_port_;
    }

    // Runs the script while a thread polls the server's port for the change.
    bool Watch(const std::string& server, bool up, Clock::time_point* changed,
               const std::string& args) {
        std::atomic<bool> done{false};
        std::optional<Clock::time_point> seen;
        std::thread poll([&] {
            while (!seen) {
                if (Listening(Port(server)) == up) {
                    seen = Clock::now();
                } else if (done) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
        const bool ok = Run(args);
        done = true;
        poll.join();
        if (changed) *changed = seen.value_or(Clock::now());
        return ok;
    }

    // A free port below the kernel's ephemeral range, so that no outgoing connection takes it
    // while its server is stopped.
    static int LowFreePort(std::set<int>& taken) {
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> pick(20000, 32000);
        for (int tries = 0; tries < 1000; ++tries) {
            const int port = pick(rng);
            if (taken.count(port)) continue;
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (free) {
                taken.insert(port);
                return port;
            }
        }
        throw std::runtime_error("no free port");
    }

    bool Run(const std::string& args) const {
        const std::string cmd = fmt::format(
            "STACK_DIR='{}' STACK_MYSQL_PORT={} STACK_REDIS_PORT={} STACK_NATS_PORT={} "
            "STACK_MQTT_PORT={} STACK_BROKER_PLUGIN='{}' bash '{}/scripts/stack.sh' {} "
            ">>'{}/stack.out' 2>&1",
            dir_.string(), mysql_port_, redis_port_, nats_port_, mqtt_port_, BROKER_EVENTS_PLUGIN,
            SOURCE_DIR, args, dir_.string());
        return std::system(cmd.c_str()) == 0;
    }

    std::filesystem::path dir_;
    int mysql_port_ = 0, redis_port_ = 0, nats_port_ = 0, mqtt_port_ = 0;
};

}  // namespace e2e
