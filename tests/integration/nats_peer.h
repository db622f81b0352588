// Test helpers for the NATS interface: a nats-server of a test's own (for tests that need the
// server to go away, or a bus nobody else answers on), and a peer service on a connection of its
// own that publishes, requests, and records and answers what arrives on a subject by a script.
// A Peer is safe to use from several threads; a ServerProcess is not.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "stack_env.h"

namespace nats_test {

using namespace std::chrono_literals;

// nats-server on 127.0.0.1:port, started by the constructor; killed with the object.
class ServerProcess {
  public:
    explicit ServerProcess(int port = stack_env::FreePort()) : port_(port) { Start(); }
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

    // Starts the server (same port) and waits until it accepts clients.
    void Start() {
        if (pid_ > 0) return;
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            const std::string port = std::to_string(port_);
            execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", port.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            natsConnection* nc = nullptr;
            natsOptions* o = nullptr;
            natsOptions_Create(&o);
            natsOptions_SetURL(o, Url().c_str());
            natsOptions_SetAllowReconnect(o, false);
            const natsStatus st = natsConnection_Connect(&nc, o);
            natsOptions_Destroy(o);
            if (st == NATS_OK) {
                natsConnection_Destroy(nc);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("nats-server did not come up on " + Url());
    }

    // Stops the server and waits until it is gone.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// What a served subject does with the n-th request (the last entry repeats).
struct Answer {
    std::optional<std::string> reply;  // nothing: stay silent
    std::chrono::milliseconds delay{0};
};
inline Answer Reply(std::string text, std::chrono::milliseconds delay = 0ms) {
    return Answer{std::move(text), delay};
}
inline Answer Silence() {
    return Answer{};
}

struct Arrival {
    std::string data;
    std::chrono::steady_clock::time_point at;
};

class Peer {
  public:
    // Connects to url; reconnects without limit, 50 ms apart, when the server goes away.
    explicit Peer(const std::string& url) {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        natsOptions_SetURL(o, url.c_str());
        natsOptions_SetMaxReconnect(o, -1);
        natsOptions_SetReconnectWait(o, 50);
        natsOptions_SetReconnectJitter(o, 10, 10);
        const natsStatus st = natsConnection_Connect(&nc_, o);
        natsOptions_Destroy(o);
        if (st != NATS_OK)
            throw std::runtime_error("peer connect: " + std::string(natsStatus_GetText(st)));
    }
    ~Peer() {
        for (auto& s : served_) natsSubscription_Unsubscribe(s->sub);
        // Callbacks may still be running on the delivery threads: wait until each is done.
        for (auto& s : served_) {
            std::unique_lock<std::mutex> g(s->mu);
            s->cv.wait_for(g, 30s, [&] { return s->complete; });
        }
        for (auto& s : served_) natsSubscription_Destroy(s->sub);
        natsConnection_Destroy(nc_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    natsConnection* conn() const { return nc_; }

    // Records every message on subject and answers it by script (empty script: no answers).
    void Serve(const std::string& subject, std::vector<Answer> script = {}) {
        auto s = std::make_unique<Served>();
        s->script = std::move(script);
        Served* raw = s.get();
        if (natsConnection_Subscribe(&raw->sub, nc_, subject.c_str(), OnMessage, raw) != NATS_OK)
            throw std::runtime_error("peer subscribe " + subject);
        natsSubscription_SetOnCompleteCB(raw->sub, OnComplete, raw);
        natsConnection_FlushTimeout(nc_, 5000);
        std::lock_guard<std::mutex> g(mu_);
        by_subject_[subject] = raw;
        served_.push_back(std::move(s));
    }
    // Replaces the script of a served subject and forgets what arrived so far.
    void Rescript(const std::string& subject, std::vector<Answer> script) {
        Served* s = Find(subject);
        std::lock_guard<std::mutex> g(s->mu);
        s->script = std::move(script);
        s->arrivals.clear();
    }
    std::vector<Arrival> Arrivals(const std::string& subject) {
        Served* s = Find(subject);
        std::lock_guard<std::mutex> g(s->mu);
        return s->arrivals;
    }
    // Waits until n messages arrived on subject.
    bool WaitArrivals(const std::string& subject, std::size_t n,
                      std::chrono::milliseconds timeout) {
        Served* s = Find(subject);
        std::unique_lock<std::mutex> g(s->mu);
        return s->cv.wait_for(g, timeout, [&] { return s->arrivals.size() >= n; });
    }

    void Publish(const std::string& subject, const std::string& data) {
        natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
        natsConnection_FlushTimeout(nc_, 5000);
    }
    // The reply, or nothing after timeout.
    std::optional<std::string> Request(const std::string& subject, const std::string& data,
                                       std::chrono::milliseconds timeout) {
        natsMsg* m = nullptr;
        if (natsConnection_Request(&m, nc_, subject.c_str(), data.data(),
                                   static_cast<int>(data.size()), timeout.count()) != NATS_OK)
            return std::nullopt;
        std::string out(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
        natsMsg_Destroy(m);
        return out;
    }

  private:
    struct Served {
        natsSubscription* sub = nullptr;
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Answer> script;
        std::vector<Arrival> arrivals;
        bool complete = false;
    };

    Served* Find(const std::string& subject) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = by_subject_.find(subject);
        if (it == by_subject_.end()) throw std::runtime_error("not served: " + subject);
        return it->second;
    }

    static void OnMessage(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
        auto* s = static_cast<Served*>(closure);
        Answer a;
        {
            std::lock_guard<std::mutex> g(s->mu);
            const std::size_t n = s->arrivals.size();
            s->arrivals.push_back({std::string(natsMsg_GetData(m),
                                               static_cast<std::size_t>(natsMsg_GetDataLength(m))),
                                   std::chrono::steady_clock::now()});
            if (!s->script.empty()) a = s->script[std::min(n, s->script.size() - 1)];
        }
        s->cv.notify_all();
        if (a.reply && natsMsg_GetReply(m) != nullptr) {
            std::this_thread::sleep_for(a.delay);
            natsConnection_Publish(nc, natsMsg_GetReply(m), a.reply->data(),
                                   static_cast<int>(a.reply->size()));
        }
        natsMsg_Destroy(m);
    }
    static void OnComplete(void* closure) {
        auto* s = static_cast<Served*>(closure);
        {
            std::lock_guard<std::mutex> g(s->mu);
            s->complete = true;
        }
        s->cv.notify_all();
    }

    natsConnection* nc_ = nullptr;
    std::mutex mu_;
    std::map<std::string, Served*> by_subject_;
    std::vector<std::unique_ptr<Served>> served_;
};

}  // namespace nats_test
