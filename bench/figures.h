// The figures of one load phase, computed from the message log: messages and readings answered
// per second, reply latency percentiles, and the CPU time that each process of the set-up (the
// service, the broker, MySQL, Redis, the load client itself) spent per 1,000 messages.
// Plain functions over copies of the data; safe to call from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "child_process.h"
#include "load_client.h"

namespace bench {

// CPU seconds of a set of named processes at one moment.
class CpuMeter {
  public:
    void Watch(const std::string& name, pid_t pid) {
        if (pid > 0) pids_[name] = pid;
    }
    std::map<std::string, double> Sample() const {
        std::map<std::string, double> out;
        for (const auto& [name, pid] : pids_) out[name] = ProcessCpuSeconds(pid);
        return out;
    }

  private:
    std::map<std::string, pid_t> pids_;
};

struct PhaseFigures {
    std::string name;
    std::int64_t sent = 0;        // messages with readings
    std::int64_t answered = 0;    // answered with status 1 (their readings count as stored)
    std::int64_t bad_status = 0;  // answered with another status
    std::int64_t unanswered = 0;  // no answer at all
    std::int64_t late = 0;        // answered only after the closed loop's reply time-out
    double seconds = 0;           // first send to last answer
    double messages_per_s = 0, readings_per_s = 0;
    double offered_per_s = 0;    // open loop: the rate asked for
    double max_send_lag_ms = 0;  // open loop: worst delay of a send behind its schedule
    double p50_ms = 0, p90_ms = 0, p99_ms = 0, max_ms = 0;
    std::map<std::string, double> cpu_ms_per_1k;  // per process
};

// The value below which a fraction q of the sorted values lie (nearest rank).
inline double Percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * double(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline PhaseFigures Summarize(const std::string& name, int phase,
                              const std::vector<SentMessage>& log, int readings_per_message,
                              Clock::time_point started,
                              const std::map<std::string, double>& cpu_before,
                              const std::map<std::string, double>& cpu_after) {
    PhaseFigures f;
    f.name = name;
    std::vector<double> latencies;
    Clock::time_point last = started;
    for (const SentMessage& s : log) {
        if (s.phase != phase || s.k < 0) continue;
        ++f.sent;
        if (s.status == kNoReply || s.status == kTimedOut) {
            ++f.unanswered;
            continue;
        }
        if (s.late) ++f.late;
        if (s.status == 1) {
            ++f.answered;
        } else {
            ++f.bad_status;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(s.answered - s.sent).count());
        last = std::max(last, s.answered);
    }
    std::sort(latencies.begin(), latencies.end());
    f.p50_ms = Percentile(latencies, 0.50);
    f.p90_ms = Percentile(latencies, 0.90);
    f.p99_ms = Percentile(latencies, 0.99);
    f.max_ms = latencies.empty() ? 0 : latencies.back();
    f.seconds = std::chrono::duration<double>(last - started).count();
    if (f.seconds > 0) {
        f.messages_per_s = double(f.answered) / f.seconds;
        f.readings_per_s = double(f.answered * readings_per_message) / f.seconds;
    }
    const double handled = double(f.answered + f.bad_status);
    for (const auto& [proc, after] : cpu_after) {
        auto before = cpu_before.find(proc);
        if (before == cpu_before.end() || before->second < 0 || after < 0 || handled == 0) continue;
        f.cpu_ms_per_1k[proc] = (after - before->second) * 1000.0 / handled * 1000.0;
    }
    return f;
}

}  // namespace bench
