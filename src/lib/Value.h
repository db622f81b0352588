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

std::int64_t To_int(const Value& v);
std::int64_t To_int64(const Value& v);
float To_float32(const Value& v);
std::string To_string(const Value& v);

// Shortest decimal text that reads back to the same double, never in exponent form.
std::string FormatDoubleNoExp(double d);

}  // namespace lib
