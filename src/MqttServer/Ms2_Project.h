// The device message records: the envelope read from every device message (Ms2m_Project), the
// messages whose data is one object (Ms2_Project) or a list of objects (Ms2_Project_list), the
// reply (Ms2_Return, also a device's answer to a parameter write), and the account service's
// answer relayed to a device (Ms2_Projectccc), which is read by the same rules.
//
// Reading follows the devices' loose JSON: record keys are matched without regard to ASCII letter
// case, an exact match preferred; unknown keys are ignored; a missing or null key reads as 0 (or
// as an empty object or list). A value of the wrong JSON type makes the whole message
// undecodable: text, a boolean or a compound for an integer key, and for an integer key also any
// number written with a fraction or an exponent (5.0, 1e3) or outside the signed 64-bit range.
// Bytes that are not valid UTF-8 read as U+FFFD, so a device sending its site text in another
// encoding is still understood. A value or key inside more than kMaxJsonDepth containers is
// refused, so no later recursive walk of a hostile payload can exhaust a stack; so is a document
// of more than kMaxJsonValues values, since each costs a hundred bytes or more once read (a
// payload of empty objects takes some 45 times its size) and several workers read at once.
// Reading costs time in proportion to the payload's size, however wide or deep. The keys inside
// data objects are read exactly, with DataValue().
//
// Plain data; decoders are stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/Value.h"

namespace MqttServer {

inline constexpr int kMaxJsonDepth = 512;
// Keys count as values, so a reading of five keys counts eleven: far above a data logger's
// largest message, and about 16 MiB once read.
inline constexpr std::size_t kMaxJsonValues = 131072;

struct Ms2m_Project {
    std::int64_t type = 0;
    std::int64_t mid = 0;
    std::int64_t dut = 0;
    // Not read from the message: the repeat mark key (sn|mid) that the router set for it, so a
    // handler that could not store the message can lift the mark (see DelMid).
    std::string SnMid;
    // Not read from the message: the message repeats one whose mark was set before this process
    // started, whose first copy may have died with the previous process, unstored. Its handlers
    // handle it again instead of taking their own marks for proof that it was stored.
    bool handle_again = false;
};

struct Ms2_Project {
    std::int64_t type = 0;
    std::int64_t mid = 0;
    nlohmann::json data = nlohmann::json::object();
};

struct Ms2_Project_list {
    std::int64_t type = 0;
    std::int64_t mid = 0;
    std::vector<nlohmann::json> data;  // each an object
};

struct Ms2_Return {
    std::int64_t type = 0;
    std::int64_t mid = 0;
    std::int64_t status = 0;
};

// The account-creation service's answer to a device's account request (type 88): two text keys.
struct Ms2_Projectccc {
    std::string psaa;  // the account's password: a secret, never logged
    std::string status;
};

// Each decoder fills out and returns the decoder's error text, empty on success. On an error out
// is left in an unspecified state.
std::string Decode_Ms2m_Project(std::string_view payload, Ms2m_Project& out);
std::string Decode_Ms2_Project(std::string_view payload, Ms2_Project& out);
std::string Decode_Ms2_Project_list(std::string_view payload, Ms2_Project_list& out);
// A device's answer to a parameter write (types 4 and 6).
std::string Decode_Ms2_Return(std::string_view payload, Ms2_Return& out);
// Text keys take text only; a number or any other JSON type makes the answer undecodable.
std::string Decode_Ms2_Projectccc(std::string_view payload, Ms2_Projectccc& out);

// {"type":T,"mid":M,"status":S}, keys in this order, no white space.
std::string Encode_Ms2_Return(const Ms2_Return& r);

// The value under exactly `key` in a data object; an absent value when there is none (or when
// obj is not an object). Numbers come back as doubles.
lib::Value DataValue(const nlohmann::json& obj, std::string_view key);

}  // namespace MqttServer
