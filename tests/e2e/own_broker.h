// A mosquitto of a test's own, on a free loopback port, with the client events plugin and its
// default limits: for tests that count exactly what the service sees, or that would flood the
// shared broker. Not safe to share between threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "gateway_fixture.h"

namespace e2e {

// True when something accepts TCP connections on the loopback port.
inline bool Listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class OwnBroker {
  public:
    OwnBroker() : port_(stack_env::FreePort()) {
        char tmpl[] = "/tmp/gw_own_broker_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // Running as root, mosquitto would drop to its own user, which cannot read this folder.
        const passwd* me = getpwuid(geteuid());
        std::ofstream(dir_ / "mosquitto.conf")
            << "user " << (me ? me->pw_name : "root") << "\nlistener " << port_
            << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest file "
            << (dir_ / "mosquitto.log").string()
            << "\nplugin " BROKER_EVENTS_PLUGIN "\nplugin_opt_accept_all_logins true\n";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("mosquitto", "mosquitto", "-c", (dir_ / "mosquitto.conf").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!Eventually([&] { return Listening(port_); }, std::chrono::seconds(10),
                        std::chrono::milliseconds(20))) {
            Stop();
            throw std::runtime_error("mosquitto did not start");
        }
    }
    ~OwnBroker() { Stop(); }
    OwnBroker(const OwnBroker&) = delete;
    OwnBroker& operator=(const OwnBroker&) = delete;
    int port() const { return port_; }

  private:
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace e2e
