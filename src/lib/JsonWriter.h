// The one compact JSON writer for everything sent to devices, peers and caches: no white space,
// keys in the order written, "<" ">" "&" escaped as \u003c \u003e \u0026, floats in shortest
// round-trip form. Not safe to share between threads; each message builds its own.
//
// Text escaping: \" \\ \n \r \t \b \f, other control characters as \u00XX, "<" ">" "&" as
// \u003c \u003e \u0026, and U+2028/U+2029 as \u2028 \u2029 (they end lines in JavaScript).
// Other UTF-8 passes through unchanged; each byte that is not valid UTF-8 becomes \ufffd, so the
// output is always valid JSON. The caller is responsible for well-formed nesting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lib {

class JsonWriter {
  public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view s);
    JsonWriter& Int(std::int64_t i);
    JsonWriter& Uint(std::uint64_t u);
    // Shortest text that reads back to the same 32-bit value; exponent form below 1e-6 and from
    // 1e21 up in magnitude ("1e-7", "1e+21"). REQUIRES a finite value; a NaN or infinity is
    // written as null so that the output stays valid JSON.
    JsonWriter& Float32(float f);
    // As Float32, with double precision.
    JsonWriter& Double(double d);
    JsonWriter& Bool(bool b);
    JsonWriter& Null();
    // Inserts already-encoded JSON as one value.
    JsonWriter& Raw(std::string_view json);
    // Writes a parsed JSON value under this writer's rules: object keys in ascending byte order,
    // integers in decimal, other numbers as Double, text escaped as above.
    JsonWriter& Json(const nlohmann::json& j);

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

  private:
    void Separate();
    std::string out_;
    bool need_comma_ = false;
};

// Appends s as a JSON string literal (with quotes) under the writer's escaping rules.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace lib
