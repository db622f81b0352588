// Reading one record out of a MessagePack payload as the platform's peers write it. A record is
// a map keyed by the exact field names (keys that name no field are skipped, missing fields keep
// their zero value), an array with exactly one value per field in field order, or nil for the
// all-zero record. Integer fields take integers, text fields strings (or binary), 32-bit float
// fields floats or integers, time fields the timestamp extension (type -1, 4, 8 or 12 bytes), list
// fields an array of integers; nil in any field gives its zero value. Anything else is refused
// as a whole: a record is taken entire or not at all.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <msgpack.hpp>

#include "lib/Time.h"

namespace Nats {

// One field of a record on the wire: its key and where it lands.
template <class R>
struct WireField {
    std::string_view name;
    std::variant<std::int64_t R::*, float R::*, std::string R::*, lib::Time R::*,
                 std::vector<std::int64_t> R::*>
        member;
};

namespace detail {

// Parses exactly one MessagePack object filling the whole payload. The error text, empty on
// success.
std::string Unpack(std::string_view payload, msgpack::object_handle& out);

// One value into one field kind; the error text, empty on success.
std::string ReadValue(const msgpack::object& o, std::int64_t& out);
std::string ReadValue(const msgpack::object& o, float& out);
std::string ReadValue(const msgpack::object& o, std::string& out);
std::string ReadValue(const msgpack::object& o, lib::Time& out);
std::string ReadValue(const msgpack::object& o, std::vector<std::int64_t>& out);

// The text of a map key; false when the key is neither a string nor binary.
bool KeyText(const msgpack::object& o, std::string_view& out);

std::string TypeName(const msgpack::object& o);

}  // namespace detail

// Decodes payload into out (which is replaced only on success). The error text, empty on
// success.
template <class R>
std::string DecodeRecord(std::string_view payload, std::span<const WireField<R>> fields, R& out) {
    msgpack::object_handle handle;
    if (std::string err = detail::Unpack(payload, handle); !err.empty()) return err;
    const msgpack::object& o = handle.get();

    R rec{};
    const auto set = [&rec](const WireField<R>& f, const msgpack::object& v) {
        std::string err =
            std::visit([&](auto member) { return detail::ReadValue(v, rec.*member); }, f.member);
        if (!err.empty()) err = "msgpack: field " + std::string(f.name) + ": " + err;
        return err;
    };
    switch (o.type) {
        case msgpack::type::NIL:
            break;
        case msgpack::type::MAP:
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                std::string_view key;
                if (!detail::KeyText(kv.key, key))
                    return "msgpack: a map key of type " + detail::TypeName(kv.key);
                for (const auto& f : fields) {
                    if (f.name != key) continue;
                    if (std::string err = set(f, kv.val); !err.empty()) return err;
                    break;
                }
            }
            break;
        case msgpack::type::ARRAY:
            if (o.via.array.size != fields.size())
                return "msgpack: an array of " + std::to_string(o.via.array.size) +
                       " values for a record of " + std::to_string(fields.size()) + " fields";
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (std::string err = set(fields[i], o.via.array.ptr[i]); !err.empty()) return err;
            }
            break;
        default:
            return "msgpack: a record as " + detail::TypeName(o);
    }
    out = std::move(rec);
    return "";
}

}  // namespace Nats
