// Processes the benchmark starts (the service binary, a broker of its own) and the figures it
// reads about any process from /proc: CPU time (utime + stime) and peak resident memory
// (VmHWM). A ChildProcess stops and reaps its process when it goes away; it is not meant to be
// shared between threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// CPU seconds the process has used so far (user + system), or a negative value when it cannot
// be read.
inline double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!pid || !std::getline(in, text)) return -1;
    // The command name may hold blanks: fields are counted after its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/<pid>/status in KiB, or -1.
inline std::int64_t ProcessStatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (pid && std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream v(line.substr(key.size() + 1));
            std::int64_t kib = -1;
            v >> kib;
            return kib;
        }
    }
    return -1;
}

// The pid named by a pid file, 0 when there is none or the process is gone.
inline pid_t PidFromFile(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return 0;
    return static_cast<pid_t>(pid);
}

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Stop(); }

    // Starts argv[0] (a path) with the working directory cwd and standard output and error
    // appended to output_file. False and err when it cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& output_file, std::string& err) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) {
            err = "cannot open " + output_file;
            return false;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            close(out);
            err = "fork failed";
            return false;
        }
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            dup2(out, 1);
            dup2(out, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out);
        pid_ = pid;
        return true;
    }

    pid_t pid() const { return pid_; }

    // True while the process runs (it is reaped here when it has ended).
    bool Alive() {
        if (!pid_) return false;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = status;
            pid_ = 0;
            return false;
        }
        return true;
    }

    int exit_status() const { return exit_status_; }

    // SIGTERM, then SIGKILL after grace; reaps the process. Nothing when it is not running.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
        if (!Alive()) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (Alive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &exit_status_, 0);
            pid_ = 0;
        }
    }

  private:
    pid_t pid_ = 0;
    int exit_status_ = 0;
};

}  // namespace bench
