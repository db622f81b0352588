// The JSON form of a record in a cache: one object whose keys are the record's field names in
// field order (integers as numbers, single-precision numbers in shortest round-trip form, text
// as strings, date-times as RFC 3339 with nanoseconds). The walk over the fields comes from the
// record's descriptor (R::Meta()), so a record needs no codec of its own. Pure functions; safe
// from any thread.
#pragma once

#include <cmath>
#include <cstddef>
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
// that a single-precision field reads the decimal text directly (no double rounding). The views
// point into the parsed text, or into FlatObject::unescaped for strings that had escapes.
struct JsonEntry {
    enum class Type { Null, Bool, Integer, Unsigned, Float, String, Composite };
    std::string_view key;
    Type type = Type::Null;
    std::int64_t integer = 0;
    std::uint64_t unsign = 0;
    std::string_view text;  // the string's value, or the number's text for Float
};

// The members of a parsed object. Not copyable or movable: views may point into `unescaped`.
// Reusing one object across parses keeps its capacity.
struct FlatObject {
    std::vector<JsonEntry> members;
    std::string unescaped;  // backing bytes of keys and strings that had escapes

    FlatObject() = default;
    FlatObject(const FlatObject&) = delete;
    FlatObject& operator=(const FlatObject&) = delete;
};

// Parses a JSON text (RFC 8259, strict) that should be an object into its top-level members, in
// order and duplicates included; nested objects and arrays are validated and become Composite.
// Returns false (out.members empty) when the text is not valid JSON or not an object; a literal
// null gives true and no members. The members are valid while json and out are unchanged.
// Never throws.
bool ParseFlatObject(std::string_view json, FlatObject& out);

// This thread's reusable FlatObject (trimmed when a large value left it big). REQUIRES the
// previous user on this thread to be done with it.
FlatObject& ThreadFlatObject();

// Each returns false (leaving out unchanged) when the member does not hold a value of that kind.
// A null member decodes to nothing and succeeds.
bool DecodeEntry(const JsonEntry& e, std::int64_t& out);
bool DecodeEntry(const JsonEntry& e, float& out);
bool DecodeEntry(const JsonEntry& e, std::string& out);
bool DecodeEntry(const JsonEntry& e, lib::Time& out);

// The text of the error for a float that JSON cannot carry (NaN, +Inf, -Inf).
std::string UnsupportedFloat(float f);

// One flag per field of a record: which fields a member has already been decoded into.
class FieldMarks {
  public:
    explicit FieldMarks(std::size_t n) {
        if (n > sizeof(small_) * 8) {
            big_.resize((n + 63) / 64);
            words_ = big_.data();
        }
    }
    FieldMarks(const FieldMarks&) = delete;
    FieldMarks& operator=(const FieldMarks&) = delete;

    // Sets the flag of field i; returns whether it was already set.
    bool TestAndSet(std::size_t i) {
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        const bool was = (words_[i / 64] & bit) != 0;
        words_[i / 64] |= bit;
        return was;
    }

  private:
    std::uint64_t small_[2] = {0, 0};
    std::vector<std::uint64_t> big_;
    std::uint64_t* words_ = small_;
};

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
// miss must read as zero). The last member wins when a key repeats, as with most JSON readers.
// Returns true when the text is a JSON object and every member that names a field decoded; a
// member that does not decode leaves its field unchanged and the other fields still decode.
// Never throws.
template <class R>
bool Decode(std::string_view json, R& out) {
    detail::FlatObject& obj = detail::ThreadFlatObject();
    if (!detail::ParseFlatObject(json, obj)) return false;
    const auto& fields = R::Meta().fields;
    const std::size_t nf = fields.size();
    const auto& members = obj.members;
    // Walking the members backwards meets the last of a repeated key first; the marks skip the
    // earlier ones. Members nearly always come in field order, so the field before the one
    // matched last is tried first.
    detail::FieldMarks done(nf);
    bool all = true;
    std::size_t next = nf;  // field expected for the member looked at next
    for (std::size_t j = members.size(); j-- > 0;) {
        const detail::JsonEntry& e = members[j];
        std::size_t k = next < nf ? next : j;
        if (k >= nf || fields[k].name != e.key) {
            k = 0;
            while (k < nf && fields[k].name != e.key) ++k;
            if (k == nf) continue;  // names no field
        }
        next = k - 1;  // wraps past field 0 to "none expected"
        if (done.TestAndSet(k)) continue;
        std::visit([&](auto m) { all = detail::DecodeEntry(e, out.*m) && all; }, fields[k].member);
    }
    return all;
}

}  // namespace cache
