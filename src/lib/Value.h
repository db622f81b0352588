// The loose value: what device JSON (and the service's own code) hands to the conversion
// helpers. Device JSON decodes to null, text, boolean, double, object or array: every JSON
// number becomes a double. Values are plain data; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib {

struct Bytes {
    std::vector<std::uint8_t> data;
};

// An object or array (or any other record), kept as its JSON.
struct Composite {
    nlohmann::json json;
};

class Value {
  public:
    using Variant = std::variant<std::monostate, std::string, Bytes, bool, std::int64_t,
                                 std::uint64_t, float, double, Composite>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    // Unsigned types of 8 to 32 bits keep their value; only 64-bit ones are kept apart.
    Value(unsigned int u) : v_(std::int64_t{u}) {}
    Value(unsigned long u) : v_(std::uint64_t{u}) {}
    Value(unsigned long long u) : v_(std::uint64_t{u}) {}
    Value(float f) : v_(f) {}
    Value(double d) : v_(d) {}
    Value(Composite c) : v_(std::move(c)) {}

    // From decoded device JSON: numbers always become doubles.
    static Value FromJson(const nlohmann::json& j);

    const Variant& get() const { return v_; }
    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

  private:
    Variant v_;
};

// The conversions never fail and never log. Text is read as an integer only when it is an
// optional "+" or "-" followed by digits, saturating at the 64-bit limits; floating-point values
// are truncated toward zero, saturating at the limits, NaN giving 0; an unsigned 64-bit value
// keeps its bit pattern; booleans, objects and arrays give 0. To_int and To_int64 are the same.
std::int64_t To_int(const Value& v);
std::int64_t To_int64(const Value& v);
// The value as single precision, rounded to two decimals on its exact binary value (ties to
// even): 23.456 -> 23.46, 23.125 -> 23.12. Absent gives 0. The result is always finite: NaN,
// infinities (also spelled as text) and values beyond the single-precision range give 0.
float To_float32(const Value& v);
// Text as is, integers in decimal, floating-point values in shortest round-trip form without
// exponent (single precision widened first: 23.1f -> "23.100000381469727"), booleans as
// "true"/"false", objects and arrays as compact JSON (see JsonWriter::Json), absent as "".
std::string To_string(const Value& v);

// Shortest decimal text that reads back to the same double, never in exponent form
// (1e21 -> "1000000000000000000000"); NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FormatDoubleNoExp(double d);

}  // namespace lib
