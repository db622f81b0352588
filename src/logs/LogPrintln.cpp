// The five log channels over rotating files.
#include "logs/LogPrintln.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "logs/FileLogWriter.h"

namespace logs {

// When set, every Println copy is also echoed to standard output, and OrmPrint sends its line to
// standard error instead of the Orm file.
std::atomic<bool> Test{false};

namespace {

// Constructed at static initialisation, so the shared midnight timer they start outlives them.
FileLogWriter channels[5];

// Indexed by the Channel value. Init opens <base_dir>/<dir>/logx.log for each entry, so every
// channel rotates and prunes its own "logx" files inside its own directory.
constexpr const char* kDirs[5] = {"logx", "logxE", "Mqtt", "Data", "Orm"};
// The Orm tag is a single space because OrmPrint's text already starts with its own "[ORM]" marker
// and second.
constexpr const char* kTags[5] = {"[I]  ", "[E]  ", "[I]  ", "[I]  ", " "};

// Null means the system clock. Stamp and OrmPrint both read it through StampNow.
std::atomic<StampClock> stamp_clock{nullptr};

std::chrono::system_clock::time_point StampNow() {
    const StampClock clock = stamp_clock.load(std::memory_order_relaxed);
    return clock ? clock() : std::chrono::system_clock::now();
}

// REQUIRES a Channel value from 0 to 4, the size of channels.
FileLogWriter& Of(Channel c) {
    return channels[static_cast<int>(c)];
}

// "YYYY/MM/DD HH:MM:SS" of the local time t. Formatted once per second and thread: every record
// carries it, and localtime_r with formatting costs more than the rest of a record.
std::string_view LocalSecond(std::time_t t) {
    // -1 forces the first call on each thread to format. text holds the 19 characters plus one
    // spare byte, and format_to_n writes no terminator.
    thread_local std::time_t cached = -1;
    thread_local char text[20];
    if (t != cached) {
        std::tm tm{};
        localtime_r(&t, &tm);
        fmt::format_to_n(text, sizeof text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02}",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
        cached = t;
    }
    return {text, 19};
}

void Echo(std::string_view text) {
    if (!Test) return;
    std::string out(text);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

bool IsVerb(char c) {
    return std::string_view("vsdfgeqtxXcbopTEGU").find(c) != std::string_view::npos;
}

}  // namespace

void SetStampClockForTests(StampClock clock) {
    stamp_clock.store(clock, std::memory_order_relaxed);
}

// ms_total 1234567 gives second 1234 and ms 567, so the text ends in ".567 ". ms 7 is padded to
// "007".
std::string Stamp() {
    const auto ms_total =
        std::chrono::duration_cast<std::chrono::milliseconds>(StampNow().time_since_epoch())
            .count();
    const auto ms = static_cast<int>(ms_total % 1000);
    std::string out(LocalSecond(static_cast<std::time_t>(ms_total / 1000)));
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += ' ';
    return out;
}

// A channel whose Open fails is reported and drops its records until a later Open succeeds. The
// other channels still open.
void Init(const std::string& base_dir) {
    for (int i = 0; i < 5; i++) {
        auto path = std::filesystem::path(base_dir) / kDirs[i] / "logx.log";
        std::string err = channels[i].Open(path.string());
        if (!err.empty()) std::fprintf(stderr, "logs.BeeLogger.SetLogger: %s\n", err.c_str());
    }
}

void Flush() {
    for (auto& c : channels) c.Flush();
}

// Stamp, tag, text and line feed form one Write, so a rotation can never split the line.
void Write(Channel channel, std::string_view text) {
    std::string line = Stamp();
    line += kTags[static_cast<int>(channel)];
    line += text;
    line += '\n';
    Of(channel).Write(line);
}

// Each directive with a known verb takes the next value in order. Values left over are appended,
// each after a space. A directive with no value left, or an unknown verb, is copied literally:
// Render("a %5.2f b %d", {"1.50"}) gives "a 1.50 b %d". Trailing CR and LF characters are removed.
std::string Render(std::string_view text, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %[flags][width][.precision]verb; anything else is a literal '%'.
        std::size_t j = i + 1;
        while (j < text.size() && std::string_view("+-# 0").find(text[j]) != std::string_view::npos)
            ++j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j < text.size() && text[j] == '.') {
            ++j;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        }
        if (j < text.size() && IsVerb(text[j]) && next < values.size()) {
            out += values[next++];
            i = j;
            continue;
        }
        out += c;
    }
    for (; next < values.size(); ++next) {
        out += ' ';
        out += values[next];
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

namespace detail {

void PrintlnText(std::string_view text) {
    Echo(text);
    Write(Channel::General, text);
}

// Echoed once but written twice, so an error also shows in the General file.
void PrintlnErrorText(std::string_view text) {
    Echo(text);
    Write(Channel::Error, text);
    Write(Channel::General, text);
}

}  // namespace detail

void PrintlnMqtt(std::string_view text) {
    Echo(text);
    Write(Channel::Mqtt, text);
}

void PrintlnData(std::string_view text) {
    Echo(text);
    Write(Channel::Data, text);
}

void OrmPrint(std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::time_t now = std::chrono::system_clock::to_time_t(StampNow());
    std::string text = "[ORM]";
    text += LocalSecond(now);
    text += ' ';
    text += line;
    // In test mode the line is written to standard error and never queued to a file.
    if (Test) {
        // Not routed to the channel: the mapper's output stays on the console.
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    Write(Channel::Orm, text);
}

}  // namespace logs
