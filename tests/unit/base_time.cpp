// The date-time value: local and RFC 3339 text in several time zones, round trips, the zero time.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/Time.h"

namespace {

using lib::Time;

// Runs a test under a POSIX TZ rule (no zone database needed) and restores the previous one.
class TimeZone {
  public:
    // Copies the old TZ before calling setenv, because later changes to the environment may
    // overwrite the text that getenv points to. Calling tzset makes the C library's local-time
    // conversions read the new rule.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Puts the saved rule back, or removes TZ when none was set, so that the system default
    // applies again instead of an empty rule. Calling tzset again lets later tests see the
    // restored zone.
    ~TimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty when TZ was unset on entry.
    std::optional<std::string> old_;
};

// POSIX offsets carry the opposite sign, so CST-8 is eight hours ahead of UTC, as the +08:00 texts
// below show. The New York rule adds daylight time from the second Sunday of March to the first
// Sunday of November.
constexpr const char* kChina = "CST-8";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

TEST(Time, FormatsAndParsesBack) {
    const struct {
        const char* tz;
        std::int64_t seconds, nanos;
        const char* local19;
        const char* rfc3339;
    } cases[] = {
        {kChina, 1709618829, 42'000'000, "2024-03-05 14:07:09", "2024-03-05T14:07:09.042+08:00"},
        {kChina, 1709618829, 0, "2024-03-05 14:07:09", "2024-03-05T14:07:09+08:00"},
        {kChina, 1709618829, 1, "2024-03-05 14:07:09", "2024-03-05T14:07:09.000000001+08:00"},
        {"UTC0", 1709618829, 123'456'789, "2024-03-05 06:07:09", "2024-03-05T06:07:09.123456789Z"},
        {"UTC0", 0, 0, "1970-01-01 00:00:00", "1970-01-01T00:00:00Z"},
        {"UTC0", -1, 999'999'999, "1969-12-31 23:59:59", "1969-12-31T23:59:59.999999999Z"},
        {kNewYork, 1719849600, 500'000'000, "2024-07-01 12:00:00", "2024-07-01T12:00:00.5-04:00"},
        {kNewYork, 1704124800, 0, "2024-01-01 11:00:00", "2024-01-01T11:00:00-05:00"},
        {"IST-5:30", 1709618829, 0, "2024-03-05 11:37:09", "2024-03-05T11:37:09+05:30"},
    };
    // The zone is set and restored inside each pass, so every case runs under its own rule only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        TimeZone zone(c.tz);
        const Time t = Time::FromUnix(c.seconds, c.nanos);
        EXPECT_FALSE(t.IsZero());
        EXPECT_EQ(t.Unix(), c.seconds);
        // Nanoseconds before the epoch count down. For the case of -1 s and 999999999 ns,
        // -1000000000 + 999999999 = -1, one nanosecond before 1970.
        EXPECT_EQ(t.UnixNano(), c.seconds * 1'000'000'000 + c.nanos);
        EXPECT_EQ(t.Local19(), c.local19);
        EXPECT_EQ(t.RFC3339Nano(), c.rfc3339);
        EXPECT_EQ(Time::ParseRFC3339(c.rfc3339), t);
        // Local19 holds whole seconds only, so parsing it back under the same zone gives the
        // instant without its fraction.
        EXPECT_EQ(Time::ParseLocal(c.local19), Time::FromUnix(c.seconds));
    }
}

// A hostile time (a device's ut, a peer's timestamp) saturates at an end of the nanosecond
// range, and the ends format like any other instant.
TEST(Time, SaturatedEndsFormat) {
    // The second case also lies below the range and lands on the same low end as the first, not on
    // the zero time.
    TimeZone zone("UTC0");
    const struct {
        Time t;
        const char* local19;
        const char* rfc3339;
    } cases[] = {
        {Time::FromUnix(-99'999'999'999), "1677-09-21 00:12:43", "1677-09-21T00:12:43.145224192Z"},
        {Time::FromUnix(-62'135'596'800, 999'999'999), "1677-09-21 00:12:43",
         "1677-09-21T00:12:43.145224192Z"},
        {Time::FromUnix(99'999'999'999), "2262-04-11 23:47:16", "2262-04-11T23:47:16.854775807Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        EXPECT_EQ(c.t.Local19(), c.local19);
        EXPECT_EQ(c.t.RFC3339Nano(), c.rfc3339);
    }
}

TEST(Time, ZeroTimeIsDistinctFromEpoch) {
    TimeZone zone(kChina);
    // A default-built Time is the zero time. Its Unix() is 0 like the epoch's, but IsZero and
    // equality tell the two apart, and it prints as UTC even under the China rule.
    const Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.Unix(), 0);
    EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(zero.Local19(), "0001-01-01 00:00:00");
    EXPECT_EQ(Time::ParseRFC3339("0001-01-01T00:00:00Z"), zero);
    EXPECT_EQ(Time::ParseLocal("0001-01-01 00:00:00"), zero);

    const Time epoch = Time::FromUnix(0);
    EXPECT_FALSE(epoch.IsZero());
    EXPECT_NE(epoch, zero);
    EXPECT_EQ(epoch.RFC3339Nano(), "1970-01-01T08:00:00+08:00");
    EXPECT_EQ(Time::ParseRFC3339("1970-01-01T00:00:00Z"), epoch);
}

// All three texts name one instant: 06:07:09Z, 14:07:09+08:00 and 01:07:09-05:00. The fractions
// .5, .500 and .500000000 are the same value.
TEST(Time, ParsesOffsetsAndFractions) {
    const Time want = Time::FromUnix(1709618829, 500'000'000);
    for (const char* text : {"2024-03-05T06:07:09.5Z", "2024-03-05T14:07:09.500+08:00",
                             "2024-03-05T01:07:09.500000000-05:00"}) {
        EXPECT_EQ(Time::ParseRFC3339(text), want) << text;
    }
    TimeZone zone(kChina);
    EXPECT_EQ(Time::ParseLocal("2024-03-05 14:07:09.5"), want);
}

// RFC 3339 text must carry a full zero-padded date and time, and an hh:mm offset or Z. The
// calendar values must be real, any fraction has one to nine digits, and nothing may follow.
TEST(Time, RejectsMalformedText) {
    for (const char* text : {
             "", "2024-03-05", "2024-03-05T14:07:09", "2024-03-05 14:07:09Z",
             "2024-03-05T14:07:09+0800", "2024-03-05T14:07:09+08", "2024-02-30T00:00:00Z",
             "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z",
             "2024-03-05T14:60:00Z", "2024-03-05T14:07:60Z", "2024-03-05T14:07:09.Z",
             "2024-03-05T14:07:09.1234567890Z", "2024-03-05T14:07:09Zjunk", "24-03-05T14:07:09Z",
             "2024-3-5T14:07:09Z",
             "9999-12-31T23:59:59Z",  // beyond the nanosecond range
         }) {
        EXPECT_EQ(Time::ParseRFC3339(text), std::nullopt) << text;
    }
    TimeZone zone(kChina);
    // Local text takes a space, not T, between date and time, needs whole hh:mm:ss, allows no
    // trailing characters and refuses year 0000.
    for (const char* text :
         {"", "2024-03-05T14:07:09", "2024-03-05 14:07", "2024-02-30 00:00:00",
          "2024-03-05 14:07:09 ", "2024-03-05 14:07:60", "0000-00-00 00:00:00"}) {
        EXPECT_EQ(Time::ParseLocal(text), std::nullopt) << text;
    }
}

TEST(Time, LeapDayAndDaylightSaving) {
    TimeZone zone(kNewYork);
    // New York moves to daylight saving time at 02:00 on 2024-03-10: the offset follows the date.
    const auto before = Time::ParseLocal("2024-03-10 01:30:00");
    const auto after = Time::ParseLocal("2024-03-10 03:30:00");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->RFC3339Nano(), "2024-03-10T01:30:00-05:00");
    EXPECT_EQ(after->RFC3339Nano(), "2024-03-10T03:30:00-04:00");
    // The two wall times are two hours apart, but 01:30 EST is 06:30Z and 03:30 EDT is 07:30Z, so
    // only one hour passes.
    EXPECT_EQ(after->Unix() - before->Unix(), 3600);
    EXPECT_EQ(Time::ParseRFC3339("2024-02-29T23:59:59-05:00")->Local19(), "2024-02-29 23:59:59");
}

TEST(Time, NowFollowsSystemClock) {
    // The same clock on both sides: time() reads a coarse clock that can lag behind by a tick.
    auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t before = seconds();
    const Time now = lib::Now();
    const std::int64_t after = seconds();
    EXPECT_FALSE(now.IsZero());
    // Now is compared in whole seconds, so it must fall between the two readings of the same
    // clock.
    EXPECT_GE(now.Unix(), before);
    EXPECT_LE(now.Unix(), after);
}

}  // namespace
