// Parsing side of the cache value codec: a SAX pass over the value that keeps only the members of
// the top-level object, and the per-kind conversions that follow the rules of the cache values
// (integers must be whole numbers in range, single-precision numbers are read from their text,
// date-times are RFC 3339 strings, null leaves a field as it is).
#include "cache/codec.h"

#include <cfloat>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cache::detail {

namespace {

using json = nlohmann::json;

class FlatObjectSax {
  public:
    explicit FlatObjectSax(std::vector<JsonEntry>& out) : out_(out) {}

    bool null() {
        if (depth_ == 0) return true;  // a null value: nothing to decode
        return Add(JsonEntry::Type::Null);
    }
    bool boolean(bool) { return depth_ > 0 && Add(JsonEntry::Type::Bool); }
    bool number_integer(json::number_integer_t v) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            JsonEntry e = Entry(JsonEntry::Type::Integer);
            e.integer = v;
            out_.push_back(std::move(e));
        }
        return true;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            JsonEntry e = Entry(JsonEntry::Type::Unsigned);
            e.unsign = v;
            out_.push_back(std::move(e));
        }
        return true;
    }
    bool number_float(json::number_float_t, const json::string_t& text) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            JsonEntry e = Entry(JsonEntry::Type::Float);
            e.text = text;
            out_.push_back(std::move(e));
        }
        return true;
    }
    bool string(json::string_t& s) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            JsonEntry e = Entry(JsonEntry::Type::String);
            e.text = std::move(s);
            out_.push_back(std::move(e));
        }
        return true;
    }
    bool binary(json::binary_t&) { return depth_ > 0; }
    bool start_object(std::size_t) {
        if (depth_ == 1) Add(JsonEntry::Type::Composite);
        ++depth_;
        return true;
    }
    bool key(json::string_t& k) {
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) return false;  // a cached record is never an array
        if (depth_ == 1) Add(JsonEntry::Type::Composite);
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    bool Add(JsonEntry::Type t) {
        if (depth_ == 1) out_.push_back(Entry(t));
        return true;
    }
    JsonEntry Entry(JsonEntry::Type t) const {
        JsonEntry e;
        e.key = key_;
        e.type = t;
        return e;
    }

    std::vector<JsonEntry>& out_;
    int depth_ = 0;
    std::string key_;
};

}  // namespace

bool ParseFlatObject(std::string_view text, std::vector<JsonEntry>& out) {
    out.clear();
    FlatObjectSax sax(out);
    try {
        return json::sax_parse(text.begin(), text.end(), &sax);
    } catch (...) {
        out.clear();
        return false;
    }
}

bool DecodeEntry(const JsonEntry& e, std::int64_t& out) {
    switch (e.type) {
        case JsonEntry::Type::Null:
            return true;
        case JsonEntry::Type::Integer:
            out = e.integer;
            return true;
        case JsonEntry::Type::Unsigned:
            if (e.unsign > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return false;
            }
            out = static_cast<std::int64_t>(e.unsign);
            return true;
        default:
            return false;  // fractions, exponents, texts: not an integer
    }
}

bool DecodeEntry(const JsonEntry& e, float& out) {
    switch (e.type) {
        case JsonEntry::Type::Null:
            return true;
        case JsonEntry::Type::Integer:
            out = static_cast<float>(e.integer);
            return true;
        case JsonEntry::Type::Unsigned:
            out = static_cast<float>(e.unsign);
            return true;
        case JsonEntry::Type::Float: {
            // Read the decimal text straight to single precision: going through double first
            // could round twice.
            const char* b = e.text.data();
            const char* end = b + e.text.size();
            float f = 0;
            auto [p, ec] = std::from_chars(b, end, f);
            if (ec == std::errc() && p == end) {
                out = f;
                return true;
            }
            if (ec != std::errc::result_out_of_range) return false;
            double d = 0;
            std::from_chars(b, end, d);
            if (!(std::fabs(d) <= FLT_MAX)) return false;  // beyond single precision
            out = static_cast<float>(d);                   // underflow: zero or subnormal
            return true;
        }
        default:
            return false;
    }
}

bool DecodeEntry(const JsonEntry& e, std::string& out) {
    if (e.type == JsonEntry::Type::Null) return true;
    if (e.type != JsonEntry::Type::String) return false;
    out = e.text;
    return true;
}

bool DecodeEntry(const JsonEntry& e, lib::Time& out) {
    if (e.type == JsonEntry::Type::Null) return true;
    if (e.type != JsonEntry::Type::String) return false;
    auto t = lib::Time::ParseRFC3339(e.text);
    if (!t) return false;
    out = *t;
    return true;
}

std::string UnsupportedFloat(float f) {
    const char* v = std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf";
    return fmt::format("json: unsupported value: {}", v);
}

}  // namespace cache::detail
