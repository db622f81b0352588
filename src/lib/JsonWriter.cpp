// The compact JSON writer. Escaping and number forms follow the rules shared with the platform's
// other services, so that texts and cached records read the same whichever service wrote them.
#include "lib/JsonWriter.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lib/number_text.h"
#include "lib/utf8.h"

namespace lib {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

template <class I>
void AppendInteger(std::string& out, I i) {
    // 24 bytes hold any 64-bit integer: the longest, INT64_MIN and UINT64_MAX, take 20 characters
    // each.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

}  // namespace

// ASCII bytes are handled one at a time. Anything from 0x80 up is decoded as UTF-8, and a valid
// sequence is copied as its raw bytes. '<', '>' and '&' are escaped, so the text can sit inside an
// HTML script block.
void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    AppendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        AppendUnicodeEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const utf8::Rune r = utf8::Decode(s, i);
        // U+2028 and U+2029 are escaped because JavaScript treats them as line ends inside
        // strings. A sequence that does not decode is written as an escape, not as raw bytes.
        if (!r.valid || r.cp == 0x2028 || r.cp == 0x2029) {
            AppendUnicodeEscape(out, r.cp);
        } else {
            out.append(s, i, r.width);
        }
        i += r.width;
    }
    out += '"';
}

// need_comma_ is true when the last thing written at this level was a complete value. Begin* and
// Key clear it, and End* and every value set it. Nesting is not checked, so callers must pair
// Begin/End calls and follow each Key with a value. Example: BeginObject, Key("a"), Int(1),
// Key("b"), Int(2), EndObject gives {"a":1,"b":2}.
void JsonWriter::Separate() {
    if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
    Separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    Separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    Separate();
    AppendJsonString(out_, key);
    out_ += ':';
    need_comma_ = false;  // the value follows the colon directly
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
    Separate();
    AppendJsonString(out_, s);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t i) {
    Separate();
    AppendInteger(out_, i);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t u) {
    Separate();
    AppendInteger(out_, u);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Float32(float f) {
    // JSON has no NaN or infinity, so these are written as null. Null does its own Separate, so
    // the comma rule still holds.
    if (!std::isfinite(f)) return Null();
    Separate();
    number_text::AppendJson(out_, f);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Double(double d) {
    if (!std::isfinite(d)) return Null();
    Separate();
    number_text::AppendJson(out_, d);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
    Separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Null() {
    Separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

// The text is inserted unchecked. It must be exactly one complete JSON value, or the output stops
// being valid JSON.
JsonWriter& JsonWriter::Raw(std::string_view json) {
    Separate();
    out_ += json;
    need_comma_ = true;
    return *this;
}

// Walks the nlohmann value recursively, so the output follows the writer's escaping rules rather
// than nlohmann's own dump. Object keys come out in the order j.items() yields them.
JsonWriter& JsonWriter::Json(const nlohmann::json& j) {
    using Type = nlohmann::json::value_t;
    switch (j.type()) {
        case Type::object:
            BeginObject();
            for (const auto& [key, value] : j.items()) {
                Key(key);
                Json(value);
            }
            return EndObject();
        case Type::array:
            BeginArray();
            for (const auto& value : j) Json(value);
            return EndArray();
        case Type::string:
            return String(j.get_ref<const std::string&>());
        case Type::boolean:
            return Bool(j.get<bool>());
        case Type::number_integer:
            return Int(j.get<std::int64_t>());
        case Type::number_unsigned:
            return Uint(j.get<std::uint64_t>());
        case Type::number_float:
            return Double(j.get<double>());
        // Binary bytes are written as a JSON string and go through AppendJsonString, so byte
        // sequences that are not valid UTF-8 are escaped.
        case Type::binary: {
            const auto& bin = j.get_binary();
            return String(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
        }
        // discarded, nlohmann's marker for a value a parser callback rejected, is written as null
        // like null itself.
        case Type::null:
        case Type::discarded:
        default:
            return Null();
    }
}

}  // namespace lib
