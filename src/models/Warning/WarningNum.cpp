// The notice counters in `redis_WarningNum`: repeat marks of alarm messages, per-channel send
// counters with their interval, and per-administrator marks. A failed read counts as no entry and
// a failed write is ignored, so a Redis outage never stops a notice, it only loosens the limits.
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "models/Warning/Warning.h"

namespace Warning {

cache::CachePtr redis_WarningNum;

namespace {

// Whole-text decimal integer with an optional sign; false when the text is not one.
bool ParseInt(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::int64_t IntOrZero(std::string_view s) {
    std::int64_t v = 0;
    return ParseInt(s, v) ? v : 0;
}

std::vector<std::string> SplitBar(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = s.find('|', start);
        if (bar == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, bar - start));
        start = bar + 1;
    }
}

std::string ShowParts(const std::vector<std::string>& parts) {
    return fmt::format("[{}]", fmt::join(parts, " "));
}

std::optional<std::string> Get(const std::string& key) {
    if (!redis_WarningNum) return std::nullopt;
    return redis_WarningNum->Get(key);
}

// The store refuses a lifetime below 1 s; such a write is skipped rather than sent.
void SetEx(const std::string& key, const std::string& value, std::int64_t ttl) {
    if (redis_WarningNum && ttl > 0) redis_WarningNum->SetEx(key, value, ttl);
}

// Writes the mark unless one exists: true when written, or when the store could not be asked
// (a failed read counts as no entry).
bool MarkFirst(const std::string& key, const std::string& value, std::int64_t ttl) {
    if (!redis_WarningNum) return true;
    return redis_WarningNum->SetNx(key, value, ttl).value_or(true);
}

}  // namespace

bool Redis_Warning_Repeat_T_sn_Msid(const std::string& key) {
    return !MarkFirst(key, "", kRepeatMarkTTL);
}

void Del_Warning_Repeat_T_sn_Msid(const std::string& key) {
    if (!redis_WarningNum) return;
    if (auto err = redis_WarningNum->Del(key); !err.empty()) {
        logs::PrintlnError("Del_Warning_Repeat_T_sn_Msid", key, err);
    }
}

std::pair<std::int64_t, std::int64_t> Redis_Warning_Num(const std::string& key) {
    auto value = Get(key);
    if (!value) return {0, 0};
    auto parts = SplitBar(*value);
    if (parts.size() != 2) return {0, 0};
    logs::Println("value_str_list:", ShowParts(parts));
    return {IntOrZero(parts[0]), IntOrZero(parts[1]) - lib::Now().Unix()};
}

std::pair<std::int64_t, std::int64_t> Redis_Warning_Num_W(const std::string& key,
                                                          const std::string& interval) {
    std::int64_t cut = 0;
    if (!ParseInt(interval, cut)) {
        logs::PrintlnError("Redis_Warning_Num err:",
                           fmt::format("parsing \"{}\": invalid syntax", interval));
        cut = 0;
    }
    const std::int64_t now = lib::Now().Unix();

    if (auto value = Get(key)) {
        auto parts = SplitBar(*value);
        logs::Println("value_str_list:", ShowParts(parts));
        if (parts.size() == 2) {
            std::int64_t count = IntOrZero(parts[0]) + 1;
            std::int64_t left = IntOrZero(parts[1]) - now;
            // The interval keeps its first end: the lifetime is what is left of it.
            SetEx(key, fmt::format("{}|{}", count, parts[1]), left);
            logs::Println("Redis_Warning_Num KEY:", key, "->", count, "  还剩时间 ->", left);
            return {count, left};
        }
    }

    // With an interval of 0 nothing is kept, so every send starts a new interval.
    SetEx(key, fmt::format("1|{}", now + cut), cut);
    logs::Println("Redis_Warning_Num NewKEY:", key, " cut:", cut);
    return {1, cut};
}

bool Redis_WarningToAdmin_Num(const std::string& key) {
    return MarkFirst(key, "1", kAdminMarkTTL);
}

}  // namespace Warning
