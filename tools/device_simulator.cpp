// Device simulator: connects to the broker as one or more data loggers, sends real-time and
// recorded readings with fresh mids and current times (and, when asked, alarms of sensor 1 above
// its upper limit and device events), and prints everything the gateway sends them on /pub/<sn>.
// With --register it first registers its devices, sensors, parameter rows and readings tables in
// MySQL, as the platform's other services would.
//
//   device_simulator --broker 127.0.0.1:21883 --sn SIM0001,SIM0002 [--sensors 2]
//       [--realtime 1] [--recorded 3] [--alarm 0] [--event KIND] [--interval-ms 1000]
//       [--dut-offset 0] [--listen 3] [--register --mysql-host 127.0.0.1 --mysql-port 3306
//       --mysql-user U --mysql-db D]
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
                 "  [--realtime N] [--recorded N] [--alarm N] [--event KIND] [--interval-ms MS]\n"
                 "  [--dut-offset S] [--listen S]\n"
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
        {"--sensors", "1"},        {"--realtime", "1"},   {"--recorded", "1"},
        {"--alarm", "0"},          {"--event", "0"},      {"--listen", "3"},
        {"--interval-ms", "1000"}, {"--dut-offset", "0"}, {"--mysql-host", "127.0.0.1"},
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
    const auto alarms = ToInt(opt["--alarm"], "--alarm");
    const auto event = ToInt(opt["--event"], "--event");  // 15 start, 16 print, 17 end, 0 none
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

    // Readings of every sensor (types 0, 1), an over-temperature alarm of sensor 1 that began
    // ten minutes ago (type 2), or the event of kind `event` (type 12).
    auto send = [&](sim::DeviceClient& d, std::int64_t type) {
        const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
        std::string text;
        if (type == 2 || type == 12) {
            lib::JsonWriter w;
            w.BeginObject().Key("type").Int(type).Key("mid").Int(mid);
            w.Key("dut").Int(now + dut_offset).Key("data").BeginArray().BeginObject();
            if (type == 2) {
                w.Key("tp").Int(1).Key("id").Int(1).Key("t").Double(9.5).Key("h").Double(56);
            } else {
                w.Key("tp").Int(event).Key("msg").String("sim event");
            }
            w.Key("ut").Int(now).Key("fut").Int(now - 600).EndObject().EndArray().EndObject();
            text = w.Take();
        } else {
            std::vector<sim::Reading> readings;
            for (int id = 1; id <= sensors; ++id) {
                readings.push_back({id, 4.0 + id * 0.35, 55.0 + id, "sim site", now});
            }
            text = sim::ReadingsMessage(type, mid, readings, now + dut_offset);
        }
        if (auto e = d.Send(text); !e.empty()) {
            std::fprintf(stderr, "send %s: %s\n", d.sn().c_str(), e.c_str());
        } else {
            std::printf("-> /sub/%s %s\n", d.sn().c_str(), text.c_str());
        }
        std::fflush(stdout);
    };
    const std::int64_t rounds =
        std::max<std::int64_t>({realtime, recorded, alarms, event != 0 ? 1 : 0});
    for (std::int64_t i = 0; i < rounds; ++i) {
        for (auto& d : devices) {
            if (i == 0 && event != 0) send(*d, 12);
            if (i < realtime) send(*d, 0);
            if (i < recorded) send(*d, 1);
            if (i < alarms) send(*d, 2);
        }
        if (i + 1 < rounds) std::this_thread::sleep_for(interval);
    }
    std::this_thread::sleep_for(listen);
    return 0;
}
