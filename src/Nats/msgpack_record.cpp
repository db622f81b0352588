// The value readers of the MessagePack record decoder.
#include "Nats/msgpack_record.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Nats::detail {

namespace {

// Peers send one flat record; a few levels leave room for values of keys we skip. The counts
// bound what the parser allocates for a container before its elements have arrived.
constexpr std::size_t kMaxDepth = 8;
// Caps the element count taken from the payload size, so a large payload cannot request more than
// 65536 array elements or 32768 map pairs.
constexpr std::size_t kMaxElements = 65536;

// The instant Go writes for its zero time.
constexpr std::int64_t kGoZeroTimeUnix = -62135596800;

// Reads n bytes as an unsigned big-endian number; n must be at most 8. For example, 00 00 01 00
// gives 256.
std::uint64_t BigEndian(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

// Used in error texts; an extension also shows its type code, such as "extension -1".
std::string TypeName(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL:
            return "nil";
        case msgpack::type::BOOLEAN:
            return "boolean";
        case msgpack::type::POSITIVE_INTEGER:
        case msgpack::type::NEGATIVE_INTEGER:
            return "integer";
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            return "float";
        case msgpack::type::STR:
            return "string";
        case msgpack::type::BIN:
            return "binary";
        case msgpack::type::ARRAY:
            return "array";
        case msgpack::type::MAP:
            return "map";
        case msgpack::type::EXT:
            return "extension " + std::to_string(o.via.ext.type());
    }
    return "unknown";
}

// Returns the error text, or an empty string with out holding the one parsed object. The handle
// owns the memory that views from KeyText point into.
std::string Unpack(std::string_view payload, msgpack::object_handle& out) {
    if (payload.empty()) return "msgpack: empty payload";
    // Every element takes at least a byte of the payload (a map pair two), so a count beyond that
    // is refused at its header: the parser allocates a container's room before its elements, and
    // a few bytes must not make it allocate megabytes.
    const std::size_t elements = std::min(kMaxElements, payload.size());
    // The limits are, in order: array elements, map pairs, string, binary and extension bytes,
    // then nesting depth. For a 10-byte payload that is 10, 5, 10, 10, 10 and 8. The max keeps a
    // 1-byte payload's map limit at 1 rather than 0.
    const msgpack::unpack_limit limit(elements, std::max<std::size_t>(elements / 2, 1),
                                      payload.size(), payload.size(), payload.size(), kMaxDepth);
    // Moved by unpack to the end of the first object, which is how trailing bytes are found.
    std::size_t offset = 0;
    try {
        out = msgpack::unpack(payload.data(), payload.size(), offset, nullptr, nullptr, limit);
    } catch (const std::exception& e) {
        return std::string("msgpack: ") + e.what();
    }
    // Two records sent back to back are refused, not read as the first one.
    if (offset != payload.size())
        return "msgpack: " + std::to_string(payload.size() - offset) + " bytes after the record";
    return "";
}

// The view points into the unpacked object and is valid only while its object_handle lives.
bool KeyText(const msgpack::object& o, std::string_view& out) {
    if (o.type == msgpack::type::STR) {
        out = {o.via.str.ptr, o.via.str.size};
        return true;
    }
    if (o.type == msgpack::type::BIN) {
        out = {o.via.bin.ptr, o.via.bin.size};
        return true;
    }
    return false;
}

// nil gives 0. A positive value above the int64 maximum, such as 2^63, is refused, not wrapped;
// negative values are taken as they are.
std::string ReadValue(const msgpack::object& o, std::int64_t& out) {
    switch (o.type) {
        case msgpack::type::NIL:
            out = 0;
            return "";
        case msgpack::type::POSITIVE_INTEGER:
            if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return "integer out of range";
            out = static_cast<std::int64_t>(o.via.u64);
            return "";
        case msgpack::type::NEGATIVE_INTEGER:
            out = o.via.i64;
            return "";
        default:
            return TypeName(o) + " where an integer belongs";
    }
}

// Integers are converted with rounding; 16777217, for example, becomes 16777216.
std::string ReadValue(const msgpack::object& o, float& out) {
    switch (o.type) {
        case msgpack::type::NIL:
            out = 0;
            return "";
        case msgpack::type::POSITIVE_INTEGER:
            out = static_cast<float>(o.via.u64);
            return "";
        case msgpack::type::NEGATIVE_INTEGER:
            out = static_cast<float>(o.via.i64);
            return "";
        case msgpack::type::FLOAT32:
            out = static_cast<float>(o.via.f64);  // held as the double of the float: exact
            return "";
        case msgpack::type::FLOAT64:
            // A finite double beyond the float range would turn into an infinity.
            if (std::isfinite(o.via.f64) &&
                std::fabs(o.via.f64) > std::numeric_limits<float>::max())
                return "float out of range";
            // A double inside the float range is rounded to the nearest float. NaN and infinities
            // skip the range check and stay NaN or infinite.
            out = static_cast<float>(o.via.f64);
            return "";
        default:
            return TypeName(o) + " where a float belongs";
    }
}

// Binary is taken as text bytes unchanged; nil gives an empty string.
std::string ReadValue(const msgpack::object& o, std::string& out) {
    switch (o.type) {
        case msgpack::type::NIL:
            out.clear();
            return "";
        case msgpack::type::STR:
            out.assign(o.via.str.ptr, o.via.str.size);
            return "";
        case msgpack::type::BIN:
            out.assign(o.via.bin.ptr, o.via.bin.size);
            return "";
        default:
            return TypeName(o) + " where a text belongs";
    }
}

// Only the timestamp extension, type -1, is accepted. The 4-byte form is unsigned seconds; the
// 8-byte form is 30 bits of nanoseconds over 34 bits of seconds; the 12-byte form is 4 bytes of
// nanoseconds then 8 bytes of signed seconds.
std::string ReadValue(const msgpack::object& o, lib::Time& out) {
    if (o.type == msgpack::type::NIL) {
        out = lib::Time{};
        return "";
    }
    if (o.type != msgpack::type::EXT || o.via.ext.type() != -1)
        return TypeName(o) + " where a timestamp belongs";
    const char* p = o.via.ext.data();
    std::int64_t seconds = 0;
    std::uint64_t nanos = 0;
    switch (o.via.ext.size) {
        case 4:
            seconds = static_cast<std::int64_t>(BigEndian(p, 4));
            break;
        case 8: {
            const std::uint64_t v = BigEndian(p, 8);
            // For example, v = (5 << 34) | 100 gives 5 nanoseconds and 100 seconds.
            nanos = v >> 34;
            seconds = static_cast<std::int64_t>(v & 0x3ffffffffULL);
            break;
        }
        case 12:
            nanos = BigEndian(p, 4);
            // The 8-byte seconds field is read unsigned and converted to signed, so instants
            // before 1970 come through as negative seconds.
            seconds = static_cast<std::int64_t>(BigEndian(p + 4, 8));
            break;
        default:
            return "a timestamp of " + std::to_string(o.via.ext.size) + " bytes";
    }
    // Only the 8- and 12-byte forms can carry such a count; 30 bits reach 1073741823.
    if (nanos > 999999999) return "a timestamp with " + std::to_string(nanos) + " nanoseconds";
    // Only the exact Go zero instant maps to the default lib::Time. Unix 0 and every other instant
    // go through FromUnix.
    out = seconds == kGoZeroTimeUnix && nanos == 0
              ? lib::Time{}
              : lib::Time::FromUnix(seconds, static_cast<std::int64_t>(nanos));
    return "";
}

// out is cleared first, so nil gives an empty list. After an error out holds the items before the
// failing one, but DecodeRecord discards the whole record anyway.
std::string ReadValue(const msgpack::object& o, std::vector<std::int64_t>& out) {
    out.clear();
    if (o.type == msgpack::type::NIL) return "";
    if (o.type != msgpack::type::ARRAY) return TypeName(o) + " where a list of integers belongs";
    // The element count is bounded by the unpack limits, so this reserve is no larger than what
    // was parsed.
    out.reserve(o.via.array.size);
    for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        std::int64_t v = 0;
        if (std::string err = ReadValue(o.via.array.ptr[i], v); !err.empty())
            return "item " + std::to_string(i) + ": " + err;
        out.push_back(v);
    }
    return "";
}

}  // namespace Nats::detail
