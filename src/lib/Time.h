// A date-time as the service stores and sends it: an instant in nanoseconds since the Unix
// epoch, or the zero time (never set). The zero time is distinct from 1970-01-01, which is a
// legitimate reading time. Values are plain data and safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

class Time {
  public:
    Time() = default;  // the zero time

    // Instants outside the nanosecond range (years 1678 to 2262) saturate at its ends.
    static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
    static Time FromUnixNano(std::int64_t nanos);

    bool IsZero() const { return !set_; }
    std::int64_t Unix() const;      // whole seconds, floor; 0 for the zero time
    std::int64_t UnixNano() const;  // 0 for the zero time

    // "YYYY-MM-DD hh:mm:ss" in the process's local time zone (the layout of stored date-times);
    // the zero time is "0001-01-01 00:00:00".
    std::string Local19() const;
    // RFC 3339 with nanoseconds (trailing zeros dropped) and the local UTC offset, as cached
    // record values carry it; the zero time is "0001-01-01T00:00:00Z".
    std::string RFC3339Nano() const;
    // Parses RFC 3339 text (any offset, optional fraction); "0001-01-01T00:00:00Z" gives the
    // zero time. Nothing on malformed text, out-of-range fields, or an instant outside the
    // nanosecond range.
    static std::optional<Time> ParseRFC3339(std::string_view text);
    // Parses "YYYY-MM-DD hh:mm:ss" (optionally with a fraction) as local time;
    // "0001-01-01 00:00:00" gives the zero time, as Local19 writes it. Nothing on malformed text.
    static std::optional<Time> ParseLocal(std::string_view text);

    friend bool operator==(const Time&, const Time&) = default;

  private:
    std::int64_t ns_ = 0;
    bool set_ = false;
};

// The one clock of the service (the system's real-time clock).
Time Now();

}  // namespace lib
