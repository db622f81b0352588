// A datagram socket standing in for systemd's notification socket ($NOTIFY_SOCKET): the service's
// READY=1 and WATCHDOG=1 reports arrive here. Header-only. Not safe to share between threads.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

class NotifySocket {
  public:
    // Binds a socket at path (which must not exist); the file is removed with the object.
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) close(fd_);
            throw std::runtime_error("bind notify socket " + path_);
        }
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // Every message received so far.
    const std::vector<std::string>& Messages() {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            messages_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return messages_;
    }
    // Messages so far that contain needle.
    int Count(const std::string& needle) {
        int n = 0;
        for (const auto& m : Messages()) n += m.find(needle) != std::string::npos;
        return n;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

}  // namespace test_support
