// Loose-value conversions and the small text utilities.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/MinuteToDataTime.h"
#include "lib/Value.h"
#include "lib/lib.h"

namespace {

using lib::Value;
// The saturation bounds that out-of-range text and doubles convert to.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Builds a Value from parsed JSON so the table can cover JSON kinds too.
Value Json(const char* text) {
    return Value::FromJson(nlohmann::json::parse(text));
}

// One row of expected results for the same value under each converter.
struct ConversionCase {
    const char* name;
    Value value;
    std::int64_t as_int;
    float as_float;
    std::string as_string;
};

// Text parses as an integer only when it is an optional sign and digits, but as a float also with
// a fraction or exponent; doubles truncate toward zero (12.9 to 12, -12.9 to -12) and saturate, an
// unsigned 64-bit high bit wraps to -1, booleans give 0, and a float 23.1 prints the digits of its
// widened double.
TEST(Conversions, TableOfKinds) {
    const std::vector<ConversionCase> cases = {
        {"absent", Value(), 0, 0.0f, ""},
        {"json null", Json("null"), 0, 0.0f, ""},
        {"text integer", Value("12"), 12, 12.0f, "12"},
        {"text fraction", Value("12.5"), 0, 12.5f, "12.5"},
        {"text leading blank", Value(" 12"), 0, 0.0f, " 12"},
        {"text plus sign", Value("+7"), 7, 7.0f, "+7"},
        {"text minus", Value("-42"), -42, -42.0f, "-42"},
        {"text sign only", Value("-"), 0, 0.0f, "-"},
        {"text empty", Value(""), 0, 0.0f, ""},
        {"text not a number", Value("abc"), 0, 0.0f, "abc"},
        {"text exponent", Value("1.5e2"), 0, 150.0f, "1.5e2"},
        {"text above int64", Value("99999999999999999999"), kMax, 1e20f, "99999999999999999999"},
        {"text below int64", Value("-99999999999999999999"), kMin, -1e20f, "-99999999999999999999"},
        {"text int64 min", Value("-9223372036854775808"), kMin, -9.22337203685e18f,
         "-9223372036854775808"},
        {"text one above int64 min", Value("-9223372036854775807"), kMin + 1, -9.22337203685e18f,
         "-9223372036854775807"},
        {"text int64 max", Value("9223372036854775807"), kMax, 9.22337203685e18f,
         "9223372036854775807"},
        {"text infinity", Value("inf"), 0, 0.0f, "inf"},
        {"text nan", Value("NaN"), 0, 0.0f, "NaN"},
        {"text beyond float", Value("1e39"), 0, 0.0f, "1e39"},
        {"bytes", Value(lib::Bytes{{'3', '4'}}), 34, 34.0f, "34"},
        {"int", Value(-5), -5, -5.0f, "-5"},
        {"unsigned 32", Value(4000000000u), 4000000000, 4e9f, "4000000000"},
        {"unsigned 64 high bit", Value(18446744073709551615ull), -1, 1.8446744e19f,
         "18446744073709551615"},
        {"float 23.1", Value(23.1f), 23, 23.1f, "23.100000381469727"},
        {"double 23.1", Value(23.1), 23, 23.1f, "23.1"},
        {"double 12.9", Value(12.9), 12, 12.9f, "12.9"},
        {"double -12.9", Value(-12.9), -12, -12.9f, "-12.9"},
        {"double 1e21", Value(1e21), kMax, 1e21f, "1000000000000000000000"},
        {"double -1e30", Value(-1e30), kMin, -1e30f, "-1000000000000000000000000000000"},
        {"double tiny", Value(1e-7), 0, 0.0f, "0.0000001"},
        {"double NaN", Value(std::nan("")), 0, 0.0f, "NaN"},
        {"double beyond float", Value(1e300), kMax, 0.0f, "1" + std::string(300, '0')},
        {"json number", Json("23.456"), 23, 23.46f, "23.456"},
        {"json integer", Json("7"), 7, 7.0f, "7"},
        {"bool true", Value(true), 0, 0.0f, "true"},
        {"bool false", Json("false"), 0, 0.0f, "false"},
        {"object", Json(R"({"b":1,"a":"x<y"})"), 0, 0.0f, R"({"a":"x\u003cy","b":1})"},
        {"array", Json("[1,2.5,null]"), 0, 0.0f, "[1,2.5,null]"},
        {"composite number", Value(lib::Composite{nlohmann::json(12.0)}), 12, 12.0f, "12"},
    };
    // To_int and To_int64 are expected to agree on every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::To_int(c.value), c.as_int);
        EXPECT_EQ(lib::To_int64(c.value), c.as_int);
        EXPECT_EQ(lib::To_float32(c.value), c.as_float);
        EXPECT_EQ(lib::To_string(c.value), c.as_string);
    }
}

// Rounding is done on the exact binary value: 23.125 is exact and ties to even, 0.375 too.
TEST(Conversions, Float32RoundsToTwoDecimals) {
    // 23.456 rounds to 23.46 and 0.375 rounds up to 0.38, but 23.125 ties to the even 23.12; float
    // max must come through unchanged.
    const struct {
        Value in;
        float want;
    } cases[] = {
        {Value(23.456), 23.46f},
        {Value(23.125), 23.12f},
        {Value(0.375), 0.38f},
        {Value(23.455f), 23.45f},  // the float nearest 23.455 lies below it
        {Value("-0.125"), -0.12f},
        {Value(12.344999f), 12.34f},
        {Value(25.3f), 25.3f},
        {Value(std::numeric_limits<float>::max()), std::numeric_limits<float>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(lib::To_string(c.in));
        EXPECT_EQ(lib::To_float32(c.in), c.want);
    }
}

// Very small and very large values are spelled out in full digits; infinity is written "+Inf".
TEST(FormatDoubleNoExp, NeverExponent) {
    const struct {
        double in;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.5, "-0.5"},
        {100, "100"},
        {1e-7, "0.0000001"},
        {1.5e-10, "0.00000000015"},
        {123456789012345680000.0, "123456789012345680000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::FormatDoubleNoExp(c.in), c.want);
}

// Nonzero parts are written largest first, each but the last unit followed by a space, so 172800 +
// 120 gives two parts and keeps a trailing space; 0 and negative input give an empty text.
TEST(MinuteToDataTime, Parts) {
    const struct {
        std::int64_t in;
        const char* want;
    } cases[] = {
        {59, "59秒"},
        {60, "1分钟 "},
        {3600, "1小时 "},
        {86400, "1天 "},
        {90061, "1天 1小时 1分钟 1秒"},
        {172800 + 120, "2天 2分钟 "},
        {0, ""},
        {-90061, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::MinuteToDataTime(c.in), c.want) << c.in;
}

// When the text has more than n code points, n - 3 of them are kept and "..." is appended: 11
// characters with n = 10 keep 7, and "abcd" with n = 3 keeps none.
TEST(Limit_len, CountsCodePoints) {
    const std::string long_text = "冷链温湿度监测平台报警通知";  // 13 characters, under 20
    const struct {
        std::string in;
        int n;
        std::string want;
    } cases[] = {
        {"一二三四五六七八九十十一", 10, "一二三四五六七..."},
        {"一二三四五六七八九十", 10, "一二三四五六七八九十"},
        {long_text, 20, long_text},
        {"abcdefghijk", 10, "abcdefg..."},
        // Each invalid byte is one character and survives as is.
        {"\xff\xfe"
         "abcdefghi",
         10,
         "\xff\xfe"
         "abcde..."},
        {"\xff\xfe"
         "abcdefgh",
         10,
         "\xff\xfe"
         "abcdefgh"},
        {"温度\xe6\xb8", 4, "温度\xe6\xb8"},  // truncated sequence: two invalid bytes
        {"abcd", 3, "..."},
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::Limit_len(c.in, c.n), c.want) << c.in;
}

// Two lowercase hex digits per byte, so the expected encodings can be compared as readable text.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The conversion is all or nothing: any character it cannot encode leaves the byte output empty
// and the error text non-empty.
TEST(Utf8ToGbk, EncodesOrFailsWhole) {
    const struct {
        std::string in;
        std::string want_hex;
        bool ok;
    } cases[] = {
        {"未知公司", "ceb4d6aab9abcbbe", true},
        {"A1冷链", "4131c0e4c1b4", true},
        {"", "", true},
        {"公司😀", "", false},         // no GBK code for an emoji
        {"公司\xff", "", false},      // invalid byte
        {"\xc0\xaf", "", false},      // overlong "/"
        {"\xed\xa0\x80", "", false},  // surrogate
        {"公\xe5\x8f", "", false},    // truncated sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto [bytes, err] = lib::Utf8ToGbk(c.in);
        EXPECT_EQ(Hex(bytes), c.want_hex);
        EXPECT_EQ(err.empty(), c.ok) << err;
    }
}

namespace names {
// FuncName, called from here, must report the enclosing class and member.
struct Holder {
    std::string Member() const { return lib::FuncName(); }
};
// The expected name carries no template arguments.
template <class T>
std::string Templated(T) {
    return lib::FuncName();
}
// The expected name carries no parameter list.
std::string Free(int, const std::vector<int>&) {
    return lib::FuncName();
}
}  // namespace names

// Names are fully qualified, with the unnamed namespace shown as "{anonymous}".
TEST(FuncName, QualifiedNameOfCaller) {
    EXPECT_EQ(names::Free(1, {}), "{anonymous}::names::Free");
    EXPECT_EQ(names::Holder().Member(), "{anonymous}::names::Holder::Member");
    EXPECT_EQ(names::Templated(std::pair<int, int>{}), "{anonymous}::names::Templated");
}

}  // namespace
