// What the metrics add to one device message: the calls a stored and answered reading makes (the
// receipt time, the receipt scope, received, answered with its latency, and the link states of
// one MySQL statement and three Redis round trips), timed off (before Start) and on, on 1 and 2
// threads at once (the counters are shared, so threads contend for their cache lines). Prints
// nanoseconds per message and milliseconds per 1,000 messages.
//
//   metrics_cost [--messages N] [--address 127.0.0.1:PORT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

void OneMessage() {
    const auto received = metrics::Now();
    metrics::Receipt receipt(received);
    metrics::Received(1);
    metrics::LinkUp(metrics::Link::redis, true);
    metrics::LinkUp(metrics::Link::mysql, true);
    metrics::LinkUp(metrics::Link::redis, true);
    metrics::LinkUp(metrics::Link::redis, true);
    metrics::Answered(1);
}

// Nanoseconds of thread time per message, the threads' mean.
double PerMessage(long messages, int threads) {
    std::vector<double> ns(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            timespec a{}, b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            for (long i = 0; i < messages; ++i) OneMessage();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            const double spent = static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 +
                                 static_cast<double>(b.tv_nsec - a.tv_nsec);
            ns[static_cast<std::size_t>(t)] = spent / static_cast<double>(messages);
        });
    }
    for (auto& w : workers) w.join();
    double sum = 0;
    for (double v : ns) sum += v;
    return sum / threads;
}

void Report(const char* mode, long messages) {
    for (int threads : {1, 2}) {
        // Three runs; the spread says how far the machine's other load moves the figure.
        double lo = 1e18, hi = 0;
        for (int run = 0; run < 3; ++run) {
            const double v = PerMessage(messages, threads);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        std::printf(
            "metrics %-3s %d thread%s: %7.1f-%7.1f ns per message = %.4f-%.4f ms CPU per "
            "1,000 messages\n",
            mode, threads, threads == 1 ? " " : "s", lo, hi, lo / 1000, hi / 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long messages = 2000000;
    std::string address = "127.0.0.1:28199";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--messages") {
            messages = std::strtol(argv[i + 1], nullptr, 10);
        } else if (flag == "--address") {
            address = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: metrics_cost [--messages N] [--address HOST:PORT]\n");
            return 2;
        }
    }
    logs::Init("/tmp/metrics_cost_logs");
    Report("off", messages);
    std::string error;
    if (!metrics::Start(address, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Report("on", messages);
    return 0;
}
