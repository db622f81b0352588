// The one compact JSON writer for everything sent to devices, peers and caches: no white space,
// keys in the order written, "<" ">" "&" escaped as \u003c \u003e \u0026, floats in shortest
// round-trip form. Not safe to share between threads; each message builds its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
    // Shortest text that reads back to the same 32-bit value; exponent form below 1e-6 and from
    // 1e21 up in magnitude. REQUIRES a finite value (see Finite()).
    JsonWriter& Float32(float f);
    JsonWriter& Double(double d);
    JsonWriter& Bool(bool b);
    JsonWriter& Null();
    // Inserts already-encoded JSON as one value.
    JsonWriter& Raw(std::string_view json);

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
