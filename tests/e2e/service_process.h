// The service binary as end-to-end tests run it: a temporary working directory holding
// conf/app.conf and a copy of views/, the binary started there with its standard output in a
// file, and readers for that output and for the log channels it writes under logs/. The process
// is killed when the object goes away. Not safe to share between threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "eventually.h"
#include "read_file.h"

namespace e2e {

using test_support::Eventually;
using test_support::ReadFile;

class ServiceProcess {
  public:
    // REQUIRES conf_text to be a complete configuration (stack_env::ServiceConf).
    explicit ServiceProcess(const std::string& conf_text) {
        char tmpl[] = "/tmp/gw_e2e_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ / "conf");
        std::ofstream(dir_ / "conf" / "app.conf") << conf_text;
        std::filesystem::copy(std::filesystem::path(SOURCE_DIR) / "views", dir_ / "views",
                              std::filesystem::copy_options::recursive);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl(SERVICE_BINARY, SERVICE_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!std::getenv("KEEP_E2E_DIR")) std::filesystem::remove_all(dir_, ec);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Waits up to timeout for the process to end; its wait status, or nullopt while it runs on.
    // The process is reaped: Running() is false from then on.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        std::optional<int> status;
        Eventually(
            [&] {
                int st = 0;
                if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return false;
                pid_ = -1;
                status = st;
                return true;
            },
            timeout, std::chrono::milliseconds(20));
        return status;
    }

    // True while the process has not exited.
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
    // channel: "logx", "logxE", "Mqtt", "Data" or "Orm". The service writes a record within
    // 100 ms of logging it, so a look at the log of a process not yet reaped waits out that much
    // first and sees everything logged before the call.
    std::string Log(const std::string& channel) const {
        if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return ReadFile(dir_ / "logs" / channel / "logx.log");
    }

    bool WaitStdout(const std::string& needle, std::chrono::milliseconds timeout) const {
        return Eventually([&] { return Stdout().find(needle) != std::string::npos; }, timeout);
    }
    bool WaitLog(const std::string& channel, const std::string& needle,
                 std::chrono::milliseconds timeout) const {
        return Eventually([&] { return Log(channel).find(needle) != std::string::npos; }, timeout);
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace e2e
