// Provisional channel writer (no rotation yet).
#include "logs/LogPrintln.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace logs {

std::atomic<bool> Test{false};

namespace {
struct Sink {
    std::mutex mu;
    std::FILE* f = nullptr;
};
Sink sinks[5];

std::string Stamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:03} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}
}  // namespace

void Init(const std::string& base_dir) {
    const char* dirs[5] = {"logx", "logxE", "Mqtt", "Data", "Orm"};
    for (int i = 0; i < 5; i++) {
        auto dir = std::filesystem::path(base_dir) / dirs[i];
        std::filesystem::create_directories(dir);
        sinks[i].f = std::fopen((dir / "logx.log").c_str(), "a");
    }
}

void Write(Channel channel, std::string_view text) {
    Sink& s = sinks[static_cast<int>(channel)];
    std::string line = Stamp();
    line += channel == Channel::Error ? "[E]  " : channel == Channel::Orm ? " " : "[I]  ";
    line += text;
    line += '\n';
    if (Test) std::fwrite(line.data(), 1, line.size(), stdout);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.f) {
        std::fwrite(line.data(), 1, line.size(), s.f);
        std::fflush(s.f);
    }
}

void PrintlnMqtt(std::string_view text) { Write(Channel::Mqtt, text); }
void PrintlnData(std::string_view text) { Write(Channel::Data, text); }
void OrmPrint(std::string_view line) { Write(Channel::Orm, line); }

}  // namespace logs
