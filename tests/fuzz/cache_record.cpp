// Fuzzes the cached-record parser: every text must read exactly as nlohmann's strict SAX reader
// reads it (same accept or reject, the same top-level members in the same order, the number texts
// and string values alike), as the unit test checks over its table; then the text is decoded into
// the records the message path reads from the cache. A difference aborts with both readings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/codec.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"

namespace {

using cache::detail::JsonEntry;
using json = nlohmann::json;

struct Member {
    std::string key;
    JsonEntry::Type type;
    std::int64_t integer;
    std::uint64_t unsign;
    std::string text;
    bool operator==(const Member&) const = default;
};

// The reference: the strict reader's events, members taken at depth 1 only.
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

bool ReferenceParse(std::string_view text, std::vector<Member>& out) {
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

void Print(const char* who, bool ok, const std::vector<Member>& members) {
    std::fprintf(stderr, "%s: %s, %zu members\n", who, ok ? "accepted" : "rejected",
                 members.size());
    for (const auto& m : members) {
        std::fprintf(stderr, "  [%s] type %d int %lld uint %llu text [%s]\n", m.key.c_str(),
                     static_cast<int>(m.type), static_cast<long long>(m.integer),
                     static_cast<unsigned long long>(m.unsign), m.text.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<Member> want;
    const bool want_ok = ReferenceParse(text, want);
    std::vector<Member> got;
    bool got_ok = false;
    {
        cache::detail::FlatObject& obj = cache::detail::ThreadFlatObject();
        got_ok = cache::detail::ParseFlatObject(text, obj);
        for (const auto& e : obj.members) {
            got.push_back(
                Member{std::string(e.key), e.type, e.integer, e.unsign, std::string(e.text)});
        }
    }
    if (want_ok != got_ok || (got_ok && want != got) || (got_ok && !json::accept(text))) {
        Print("nlohmann", want_ok, want);
        Print("codec", got_ok, got);
        __builtin_trap();
    }

    Device::Device device;
    (void)cache::Decode(text, device);
    Device::DeviceSensor sensor;
    (void)cache::Decode(text, sensor);
    Device::DeviceSensorParameter param;
    (void)cache::Decode(text, param);
    return 0;
}
