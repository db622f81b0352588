// The JSON form of a record in a cache: one object whose keys are the record's field names in
// field order (integers as numbers, single-precision numbers in shortest round-trip form, text
// as strings, date-times as RFC 3339 with nanoseconds). The walk over the fields comes from the
// record's descriptor (R::Meta()), so a record needs no codec of its own. Pure functions; safe
// from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/JsonWriter.h"
#include "lib/Time.h"

namespace cache {

namespace detail {

// One member of the top-level object of a cached value, as parsed. Numbers keep their text so
// that a single-precision field reads the decimal text directly (no double rounding).
struct JsonEntry {
    enum class Type { Null, Bool, Integer, Unsigned, Float, String, Composite };
    std::string key;
    Type type = Type::Null;
    std::int64_t integer = 0;
    std::uint64_t unsign = 0;
    std::string text;  // the string's value, or the number's text for Float
};

// Parses a JSON object into its top-level members (nested objects and arrays become Composite).
// Returns false when the text is not valid JSON or not an object; a literal null gives true and
// no members. Never throws.
bool ParseFlatObject(std::string_view json, std::vector<JsonEntry>& out);

// Each returns false (leaving out unchanged) when the member does not hold a value of that kind.
// A null member decodes to nothing and succeeds.
bool DecodeEntry(const JsonEntry& e, std::int64_t& out);
bool DecodeEntry(const JsonEntry& e, float& out);
bool DecodeEntry(const JsonEntry& e, std::string& out);
bool DecodeEntry(const JsonEntry& e, lib::Time& out);

// The text of the error for a float that JSON cannot carry (NaN, +Inf, -Inf).
std::string UnsupportedFloat(float f);

}  // namespace detail

// Encodes rec as its cache value. A non-finite single-precision field cannot be encoded: the
// result is then empty and *err (when given) holds the reason.
template <class R>
std::string Encode(const R& rec, std::string* err = nullptr) {
    lib::JsonWriter w;
    w.BeginObject();
    for (const auto& f : R::Meta().fields) {
        w.Key(f.name);
        bool ok = std::visit(
            [&](auto m) {
                using V = std::decay_t<decltype(rec.*m)>;
                const V& v = rec.*m;
                if constexpr (std::is_same_v<V, std::int64_t>) {
                    w.Int(v);
                } else if constexpr (std::is_same_v<V, float>) {
                    if (!std::isfinite(v)) {
                        if (err) *err = detail::UnsupportedFloat(v);
                        return false;
                    }
                    w.Float32(v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    w.String(v);
                } else {
                    w.String(v.RFC3339Nano());
                }
                return true;
            },
            f.member);
        if (!ok) return std::string();
    }
    w.EndObject();
    if (err) err->clear();
    return w.Take();
}

// Decodes a cache value into out, matching keys to field names exactly; keys that name no field
// are ignored and fields without a key are left as they are (REQUIRES out to start zero when a
// miss must read as zero). Returns true when the text is a JSON object and every member that
// names a field decoded; a member that does not decode leaves its field unchanged and the other
// fields still decode. Never throws.
template <class R>
bool Decode(std::string_view json, R& out) {
    std::vector<detail::JsonEntry> entries;
    if (!detail::ParseFlatObject(json, entries)) return false;
    bool all = true;
    for (const auto& f : R::Meta().fields) {
        // The last member wins when a key repeats, as with most JSON readers.
        const detail::JsonEntry* found = nullptr;
        for (const auto& e : entries) {
            if (e.key == f.name) found = &e;
        }
        if (!found) continue;
        std::visit([&](auto m) { all = detail::DecodeEntry(*found, out.*m) && all; }, f.member);
    }
    return all;
}

}  // namespace cache
