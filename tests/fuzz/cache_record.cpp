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

#include "../support/reference_reader.h"
#include "cache/codec.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"

namespace {

using cache::detail::JsonEntry;
using json = nlohmann::json;

using reference_reader::Member;
using reference_reader::ReferenceParse;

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
