// The loose-value conversions: one fixed set of rules by which every handler turns device JSON
// values into integers, single-precision numbers and texts. They never fail and never log: a
// value that cannot be converted gives 0 or the empty text.
#include "lib/Value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "lib/JsonWriter.h"
#include "lib/number_text.h"

namespace lib {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view AsText(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data.data()), b.data.size()};
}

std::string CompositeText(const Composite& c) {
    return JsonWriter().Json(c.json).Take();
}

// An optional sign, then digits only; saturates at the 64-bit limits.
std::int64_t ParseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    // Accumulate toward the sign so that the most negative value is reachable.
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        if (negative) {
            if (v < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                v = std::numeric_limits<std::int64_t>::min();
            } else {
                v = v * 10 - digit;
            }
        } else {
            if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                v = std::numeric_limits<std::int64_t>::max();
            } else {
                v = v * 10 + digit;
            }
        }
    }
    return v;
}

// Truncation toward zero; NaN gives 0 and out-of-range values the nearest 64-bit limit.
std::int64_t Truncate(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// The nearest single-precision value; 0 for NaN and for values that would round to infinity
// (from the midpoint between the largest float and 2^128 up).
float Narrow(double d) {
    if (!(std::fabs(d) < 0x1.ffffffp127)) return 0.0f;
    return static_cast<float>(d);
}

// A decimal floating-point number (optional sign, digits, point, exponent) taking the whole
// text, narrowed to single precision. Texts spelling infinity or NaN, and numbers beyond the
// single-precision range, give 0: the result is always finite.
float ParseFloat(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return 0;
    }
    if (s.empty()) return 0;
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
    return Narrow(d);
}

// Two decimals, rounding the exact binary value (ties to even), then back to single precision.
float RoundTwoDecimals(float f) {
    char buf[128];
    auto res =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(f), std::chars_format::fixed, 2);
    if (res.ec != std::errc()) return f;
    double d = 0;
    std::from_chars(buf, res.ptr, d);
    return static_cast<float>(d);
}

}  // namespace

Value Value::FromJson(const nlohmann::json& j) {
    using Type = nlohmann::json::value_t;
    switch (j.type()) {
        case Type::string:
            return Value(j.get<std::string>());
        case Type::boolean:
            return Value(j.get<bool>());
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float:
            return Value(j.get<double>());
        case Type::object:
        case Type::array:
            return Value(Composite{j});
        case Type::binary: {
            const auto& bin = j.get_binary();
            return Value(Bytes{std::vector<std::uint8_t>(bin.begin(), bin.end())});
        }
        case Type::null:
        case Type::discarded:
        default:
            return Value();
    }
}

std::int64_t To_int(const Value& v) {
    return std::visit(Overloaded{
                          [](std::monostate) -> std::int64_t { return 0; },
                          [](const std::string& s) { return ParseInt(s); },
                          [](const Bytes& b) { return ParseInt(AsText(b)); },
                          [](bool) -> std::int64_t { return 0; },
                          [](std::int64_t i) { return i; },
                          [](std::uint64_t u) { return static_cast<std::int64_t>(u); },
                          [](float f) { return Truncate(f); },
                          [](double d) { return Truncate(d); },
                          [](const Composite& c) { return ParseInt(CompositeText(c)); },
                      },
                      v.get());
}

std::int64_t To_int64(const Value& v) {
    return To_int(v);
}

float To_float32(const Value& v) {
    if (v.IsNull()) return 0;
    const float f = std::visit(Overloaded{
                                   [](std::monostate) { return 0.0f; },
                                   [](const std::string& s) { return ParseFloat(s); },
                                   [](const Bytes& b) { return ParseFloat(AsText(b)); },
                                   [](bool) { return 0.0f; },
                                   [](std::int64_t i) { return static_cast<float>(i); },
                                   [](std::uint64_t u) { return static_cast<float>(u); },
                                   [](float x) { return std::isfinite(x) ? x : 0.0f; },
                                   [](double d) { return Narrow(d); },
                                   [](const Composite& c) { return ParseFloat(CompositeText(c)); },
                               },
                               v.get());
    return RoundTwoDecimals(f);
}

std::string To_string(const Value& v) {
    return std::visit(Overloaded{
                          [](std::monostate) { return std::string(); },
                          [](const std::string& s) { return s; },
                          [](const Bytes& b) { return std::string(AsText(b)); },
                          [](bool b) { return std::string(b ? "true" : "false"); },
                          [](std::int64_t i) { return std::to_string(i); },
                          [](std::uint64_t u) { return std::to_string(u); },
                          [](float f) { return FormatDoubleNoExp(static_cast<double>(f)); },
                          [](double d) { return FormatDoubleNoExp(d); },
                          [](const Composite& c) { return CompositeText(c); },
                      },
                      v.get());
}

std::string FormatDoubleNoExp(double d) {
    std::string out;
    number_text::AppendPlain(out, d);
    return out;
}

}  // namespace lib
