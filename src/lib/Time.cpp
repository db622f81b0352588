// The service's date-time value: conversions between nanosecond instants, local wall-clock text
// and RFC 3339 text. Local time goes through localtime_r/mktime, which are thread-safe.
#include "lib/Time.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace lib {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor division and the matching non-negative remainder (instants before 1970 are negative).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so the quotient is lowered by one when there is a
    // remainder and the signs differ: -1 / 1000000000 gives 0, corrected to -1.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// From the remainder, not a - FloorDiv(a, b) * b: that product overflows at the range's lower end.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    // The remainder takes the dividend's sign, so b is added when the signs differ: -1 %
    // 1000000000 is -1, returned as 999999999.
    return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that a leap day falls at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of a March-based year: March 1 gives 0, January 1 gives 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The offset makes 1970-01-01 map to 0: that date gives era 4, yoe 369, doy 306, so era *
    // 146097 + doe is exactly 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(int y) {
    // 1900 is not a leap year; 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, because kDays is indexed by m - 1; ScanCivil checks the month before it
    // calls this.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// seconds * 1e9 + nanos, or nothing when it leaves the representable range (years 1678..2262).
std::optional<std::int64_t> CombineNanos(std::int64_t seconds, std::int64_t nanos) {
    std::int64_t ns = 0;
    // The builtins report overflow instead of wrapping, so years outside the range fail rather
    // than giving a wrong instant.
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns)) return std::nullopt;
    if (__builtin_add_overflow(ns, nanos, &ns)) return std::nullopt;
    return ns;
}

// A small cursor over fixed-layout text.
struct Scanner {
    std::string_view s;
    std::size_t pos = 0;

    // Reads exactly n digits. On failure neither pos nor out changes.
    bool Digits(std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        out = v;
        return true;
    }
    bool Literal(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // An optional "." or "," followed by one to nine digits, as nanoseconds.
    bool Fraction(std::int64_t& nanos) {
        // Text without a fraction is accepted as zero nanoseconds.
        nanos = 0;
        if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
        ++pos;
        std::size_t start = pos;
        // The first digit counts in tenths of a second: ".5" gives 500000000, ".000000001" gives
        // 1.
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // A tenth digit would be finer than a nanosecond, so the text is rejected.
            if (pos - start >= 9) return false;
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A separator with no digits after it, as in "12:00:00.", is rejected.
        return pos > start;
    }
    bool AtEnd() const { return pos == s.size(); }
};

struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
};

// "YYYY-MM-DD" sep "hh:mm:ss" [fraction], with range checks.
bool ScanCivil(Scanner& sc, char sep, Civil& c) {
    // && evaluates left to right, so parsing stops at the first mismatch. Each field is read in
    // order from the same cursor.
    if (!(sc.Digits(4, c.year) && sc.Literal('-') && sc.Digits(2, c.month) && sc.Literal('-') &&
          sc.Digits(2, c.day) && sc.Literal(sep) && sc.Digits(2, c.hour) && sc.Literal(':') &&
          sc.Digits(2, c.minute) && sc.Literal(':') && sc.Digits(2, c.second) &&
          sc.Fraction(c.nanos)))
        return false;
    // The Digits fields cannot be negative, so only upper bounds are checked for the time. A
    // second of 60 is rejected.
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= DaysInMonth(c.year, c.month) &&
           c.hour < 24 && c.minute < 60 && c.second < 60;
}

std::string FormatLocal(const Time& t, bool rfc3339) {
    const std::int64_t ns = t.UnixNano();
    // Floor division keeps the fraction non-negative before 1970: -1 ns gives second -1 and
    // fraction 999999999.
    const std::time_t secs = static_cast<std::time_t>(FloorDiv(ns, kNanosPerSecond));
    const std::int64_t frac = FloorMod(ns, kNanosPerSecond);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, rfc3339 ? 'T' : ' ', tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    if (!rfc3339) return out;
    if (frac != 0) {
        char fbuf[16];
        // Zero-padded to nine digits, then trailing zeros are removed: 500000000 becomes ".5". A
        // nonzero fraction keeps a digit, so the '.' stays.
        std::snprintf(fbuf, sizeof fbuf, ".%09lld", static_cast<long long>(frac));
        std::string f(fbuf);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    // tm_gmtoff is the local offset east of UTC in seconds; an offset of zero is written as 'Z'.
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        // For example, -19800 becomes "-05:30".
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
    Time t;
    // Out-of-range instants saturate at the ends of the nanosecond range rather than wrapping.
    auto ns = CombineNanos(seconds, nanos);
    if (ns) {
        t.ns_ = *ns;
    } else {
        t.ns_ = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
    }
    // Set even at the saturated ends, so a result of FromUnix is never the zero time.
    t.set_ = true;
    return t;
}

Time Time::FromUnixNano(std::int64_t nanos) {
    Time t;
    // Zero nanoseconds gives 1970-01-01, not the zero time, because set_ is true.
    t.ns_ = nanos;
    t.set_ = true;
    return t;
}

std::int64_t Time::Unix() const {
    return set_ ? FloorDiv(ns_, kNanosPerSecond) : 0;
}

std::int64_t Time::UnixNano() const {
    return set_ ? ns_ : 0;
}

std::string Time::Local19() const {
    // The same text that ParseLocal turns back into the zero time.
    if (!set_) return "0001-01-01 00:00:00";
    return FormatLocal(*this, false);
}

std::string Time::RFC3339Nano() const {
    if (!set_) return "0001-01-01T00:00:00Z";
    return FormatLocal(*this, true);
}

std::optional<Time> Time::ParseRFC3339(std::string_view text) {
    Scanner sc{text};
    Civil c;
    if (!ScanCivil(sc, 'T', c)) return std::nullopt;
    std::int64_t offset = 0;
    if (!sc.Literal('Z')) {
        int sign = 0;
        if (sc.Literal('+')) {
            sign = 1;
        } else if (sc.Literal('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        int oh = 0, om = 0;
        if (!(sc.Digits(2, oh) && sc.Literal(':') && sc.Digits(2, om)) || oh >= 24 || om >= 60)
            return std::nullopt;
        // The offset is subtracted from the wall time: "10:00:00+08:00" is 02:00:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!sc.AtEnd()) return std::nullopt;
    const std::int64_t days =
        DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    const std::int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset;
    // The zero time is year 1 at UTC; every other instant must fit the nanosecond range.
    if (secs == DaysFromCivil(1, 1, 1) * 86400 && c.nanos == 0) return Time{};
    auto ns = CombineNanos(secs, c.nanos);
    if (!ns) return std::nullopt;
    return FromUnixNano(*ns);
}

std::optional<Time> Time::ParseLocal(std::string_view text) {
    Scanner sc{text};
    Civil c;
    if (!ScanCivil(sc, ' ', c) || !sc.AtEnd()) return std::nullopt;
    // The check is made on the text's fields before mktime, so it does not depend on the local
    // zone.
    if (c.year == 1 && c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 &&
        c.second == 0 && c.nanos == 0)
        return Time{};
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // -1 lets mktime decide whether daylight saving time applies at that wall time.
    tm.tm_isdst = -1;
    // errno is cleared so that a value left over from an earlier call cannot make a valid -1
    // result look like a failure.
    errno = 0;
    const std::time_t secs = mktime(&tm);
    // -1 is also a valid instant (1969-12-31 23:59:59 UTC); the fields tell the two apart.
    if (secs == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    auto ns = CombineNanos(static_cast<std::int64_t>(secs), c.nanos);
    if (!ns) return std::nullopt;
    return FromUnixNano(*ns);
}

Time Now() {
    // The real-time clock, which can be set or stepped, so successive readings need not increase.
    const auto now = std::chrono::system_clock::now();
    return Time::FromUnixNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

}  // namespace lib
