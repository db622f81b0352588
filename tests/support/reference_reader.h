// The reference reading of a cached record: nlohmann's strict SAX parser, with the top-level
// members taken as the single-pass reader hands them out (key, type, number text or string).
// The unit test and the fuzzing harness hold the single-pass reader to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/codec.h"

namespace reference_reader {

using cache::detail::JsonEntry;
using json = nlohmann::json;

// A member as compared: the parsed entry with its views copied out.
struct Member {
    std::string key;
    JsonEntry::Type type;
    std::int64_t integer;
    std::uint64_t unsign;
    std::string text;
    bool operator==(const Member&) const = default;
};

// The reference: the former SAX pass over nlohmann's strict parser.
class ReferenceSax {
  public:
    explicit ReferenceSax(std::vector<Member>& out) : out_(out) {}
    bool null() { return depth_ == 0 || Add(JsonEntry::Type::Null); }
    bool boolean(bool) { return depth_ > 0 && Add(JsonEntry::Type::Bool); }
    bool number_integer(json::number_integer_t v) {
        return depth_ > 0 && Add(JsonEntry::Type::Integer, v);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return depth_ > 0 && Add(JsonEntry::Type::Unsigned, 0, v);
    }
    bool number_float(json::number_float_t, const json::string_t& s) {
        return depth_ > 0 && Add(JsonEntry::Type::Float, 0, 0, s);
    }
    bool string(json::string_t& s) { return depth_ > 0 && Add(JsonEntry::Type::String, 0, 0, s); }
    bool binary(json::binary_t&) { return depth_ > 0; }
    bool start_object(std::size_t) {
        Add(JsonEntry::Type::Composite);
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
        if (depth_ == 0) return false;
        Add(JsonEntry::Type::Composite);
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
    bool Add(JsonEntry::Type t, std::int64_t i = 0, std::uint64_t u = 0, std::string s = "") {
        if (depth_ == 1) out_.push_back(Member{key_, t, i, u, std::move(s)});
        return true;
    }
    std::vector<Member>& out_;
    int depth_ = 0;
    std::string key_;
};

inline bool ReferenceParse(std::string_view text, std::vector<Member>& out) {
    out.clear();
    ReferenceSax sax(out);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &sax);
    } catch (...) {
        ok = false;
    }
    if (!ok) out.clear();
    return ok;
}

}  // namespace reference_reader
