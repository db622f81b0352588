// Device simulator: connects to the broker as one or more data loggers, sends real-time and
// recorded readings with fresh mids and current times, and prints everything the gateway sends
// them on /pub/<sn>. With --register it first registers its devices, sensors, parameter rows and
// readings tables in MySQL, as the platform's other services would.
//
//   device_simulator --broker 127.0.0.1:21883 --sn SIM0001,SIM0002 [--sensors 2]
//       [--realtime 1] [--recorded 3] [--interval-ms 1000] [--dut-offset 0] [--listen 3]
//       [--register --mysql-host 127.0.0.1 --mysql-port 3306 --mysql-user U --mysql-db D]
//       [--verbose]
//
// The MySQL password is read from the environment variable MYSQL_PASSWORD (or given with
// --mysql-password), so that it does not show in the process list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logs/LogPrintln.h"
#include "sim_lib.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: device_simulator --broker HOST:PORT --sn SN[,SN...] [--sensors N]\n"
                 "  [--realtime N] [--recorded N] [--interval-ms MS] [--dut-offset S] "
                 "[--listen S]\n"
                 "  [--register --mysql-host H --mysql-port P --mysql-user U --mysql-db D\n"
                 "   [--mysql-password PW | env MYSQL_PASSWORD]]\n");
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::int64_t ToInt(const std::string& s, const char* flag) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0') {
        std::fprintf(stderr, "%s: not a number: %s\n", flag, s.c_str());
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{
        {"--sensors", "1"},
        {"--realtime", "1"},
        {"--recorded", "1"},
        {"--listen", "3"},
        {"--interval-ms", "1000"},
        {"--dut-offset", "0"},
        {"--mysql-host", "127.0.0.1"},
        {"--mysql-port", "3306"},
    };
    bool do_register = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--register") {
            do_register = true;
        } else if (a == "--verbose") {
            opt[a] = "1";
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            opt[a] = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    if (!opt.count("--broker") || !opt.count("--sn")) {
        Usage();
        return 2;
    }
    const auto sns = Split(opt["--sn"], ',');
    const int sensors = static_cast<int>(ToInt(opt["--sensors"], "--sensors"));
    const auto realtime = ToInt(opt["--realtime"], "--realtime");
    const auto recorded = ToInt(opt["--recorded"], "--recorded");
    const auto interval = std::chrono::milliseconds(ToInt(opt["--interval-ms"], "--interval-ms"));
    const auto dut_offset = ToInt(opt["--dut-offset"], "--dut-offset");
    const auto listen = std::chrono::seconds(ToInt(opt["--listen"], "--listen"));

    if (do_register) {
        // With --verbose the mapper's statements go to standard output; log files are not opened.
        logs::Test = opt.count("--verbose") > 0;
        std::string password = opt.count("--mysql-password") ? opt["--mysql-password"] : "";
        if (password.empty()) {
            if (const char* env = std::getenv("MYSQL_PASSWORD")) password = env;
        }
        auto err = orm::RegisterDataBase("default", opt["--mysql-user"], password,
                                         opt["--mysql-host"] + ":" + opt["--mysql-port"],
                                         opt["--mysql-db"], 2, 4);
        if (err) {
            std::fprintf(stderr, "mysql: %s\n", err.str().c_str());
            return 1;
        }
        if (auto e = sim::SyncDeviceTables(); !e.empty()) {
            std::fprintf(stderr, "table sync: %s\n", e.c_str());
            return 1;
        }
        for (const auto& sn : sns) {
            if (auto e = sim::RegisterDevice(sn, sensors); !e.empty()) {
                std::fprintf(stderr, "register %s: %s\n", sn.c_str(), e.c_str());
                return 1;
            }
            std::printf("registered %s with %d sensor(s)\n", sn.c_str(), sensors);
        }
    }

    std::vector<std::unique_ptr<sim::DeviceClient>> devices;
    for (const auto& sn : sns) {
        auto d = std::make_unique<sim::DeviceClient>(opt["--broker"], sn);
        d->OnMessage([sn](const sim::Received& r) {
            std::printf("<- /pub/%s %s\n", sn.c_str(), r.text.c_str());
            std::fflush(stdout);
        });
        if (auto e = d->Connect(); !e.empty()) {
            std::fprintf(stderr, "connect %s: %s\n", sn.c_str(), e.c_str());
            return 1;
        }
        devices.push_back(std::move(d));
    }

    auto send = [&](sim::DeviceClient& d, std::int64_t type) {
        const std::int64_t now = sim::NowUnix();
        std::vector<sim::Reading> readings;
        for (int id = 1; id <= sensors; ++id) {
            readings.push_back({id, 4.0 + id * 0.35, 55.0 + id, "sim site", now});
        }
        const std::string text =
            sim::ReadingsMessage(type, sim::FreshMid(), readings, now + dut_offset);
        if (auto e = d.Send(text); !e.empty()) {
            std::fprintf(stderr, "send %s: %s\n", d.sn().c_str(), e.c_str());
        } else {
            std::printf("-> /sub/%s %s\n", d.sn().c_str(), text.c_str());
        }
        std::fflush(stdout);
    };
    const std::int64_t rounds = std::max(realtime, recorded);
    for (std::int64_t i = 0; i < rounds; ++i) {
        for (auto& d : devices) {
            if (i < realtime) send(*d, 0);
            if (i < recorded) send(*d, 1);
        }
        if (i + 1 < rounds) std::this_thread::sleep_for(interval);
    }
    std::this_thread::sleep_for(listen);
    return 0;
}
