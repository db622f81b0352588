// A TCP forwarder on a loopback port of its own, for tests that need a server to become
// unreachable and come back without stopping the shared server: Cut() closes every forwarded
// connection and refuses new ones (accepted, then closed at once, as a server going down looks
// to its clients), Restore() forwards again. One thread polls every socket. Cut and Restore may
// be called from any thread; the object must outlive its clients' use of the port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class TcpProxy {
  public:
    // Forwards 127.0.0.1:port() to 127.0.0.1:target_port.
    explicit TcpProxy(int target_port) : target_port_(target_port) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 64) != 0) {
            throw std::runtime_error("TcpProxy: cannot listen");
        }
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (pipe(wake_) != 0) throw std::runtime_error("TcpProxy: pipe");
        thread_ = std::thread([this] { Loop(); });
    }
    ~TcpProxy() {
        stop_ = true;
        Wake();
        thread_.join();
        for (auto& p : pairs_) CloseRaw(p);
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    // Returns once every forwarded connection is closed.
    void Cut() {
        down_ = true;
        const unsigned want = ++requested_;
        Wake();
        while (applied_.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Restore() {
        down_ = false;
        Wake();
    }

  private:
    struct Pair {
        int client = -1, server = -1;
    };

    void Wake() {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
    }

    static void CloseRaw(Pair& p) {
        if (p.client >= 0) close(p.client);
        if (p.server >= 0) close(p.server);
        p.client = p.server = -1;
    }

    int ConnectTarget() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Copies what is readable from one side to the other; false when the pair is done.
    static bool Pump(int from, int to) {
        char buf[16384];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
            if (w <= 0) return false;
            off += w;
        }
        return true;
    }

    void Loop() {
        while (!stop_) {
            const unsigned requested = requested_.load();
            if (down_) {
                for (auto& p : pairs_) CloseRaw(p);
                pairs_.clear();
            }
            applied_ = requested;
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 200) < 0) continue;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                (void)!read(wake_[0], drain, sizeof drain);
            }
            if (fds[1].revents & POLLIN) {
                const int c = accept(listen_fd_, nullptr, nullptr);
                if (c >= 0) {
                    const int s = down_ ? -1 : ConnectTarget();
                    if (s < 0) {
                        close(c);
                    } else {
                        pairs_.push_back({c, s});
                    }
                }
            }
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                Pair p = pairs_[i];
                const pollfd& pc = fds[2 + 2 * i];
                const pollfd& ps = fds[3 + 2 * i];
                bool ok = true;
                if (pc.revents & (POLLIN | POLLHUP | POLLERR)) ok = Pump(p.client, p.server);
                if (ok && (ps.revents & (POLLIN | POLLHUP | POLLERR)))
                    ok = Pump(p.server, p.client);
                if (ok) {
                    kept.push_back(p);
                } else {
                    CloseRaw(p);
                }
            }
            pairs_ = std::move(kept);
        }
    }

    const int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> down_{false};
    std::atomic<unsigned> requested_{0}, applied_{0};  // Cut()'s handshake with the loop
    std::vector<Pair> pairs_;                          // the loop thread's alone
    std::thread thread_;
};

}  // namespace test_support
