// Helpers shared by the Device group's cache writers and readers: the record-cache write with its
// "set key:" failure line, the hit/miss read, and striped locks for read-or-create sequences.
// Internal to the group. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cache/cache.h"
#include "cache/codec.h"
#include "logs/LogPrintln.h"

namespace Device::detail {

// SETEX of an already encoded value; a failure is logged as the cache scheme says and returned.
inline std::string CacheSet(const cache::CachePtr& c, const std::string& key,
                            const std::string& value, std::int64_t ttl) {
    std::string err = c ? c->SetEx(key, value, ttl) : std::string("cache not open");
    if (!err.empty()) logs::Println("set key:", key, ",value:", value, err);
    return err;
}

// Encodes r and writes it; an encoding failure goes to the error log under label.
template <class R>
std::string SetRecord(const cache::CachePtr& c, std::string_view label, const std::string& key,
                      const R& r, std::int64_t ttl) {
    std::string err;
    std::string value = cache::Encode(r, &err);
    if (!err.empty()) {
        logs::PrintlnError(label, err);
        return err;
    }
    return CacheSet(c, key, value, ttl);
}

// A hit returns the decoded record (fields that did not decode stay zero); a miss or a failure
// an all-zero record.
template <class R>
std::pair<R, bool> GetRecord(const cache::CachePtr& c, const std::string& key) {
    R r{};
    if (!c) return {r, false};
    auto value = c->Get(key);
    if (!value) return {r, false};
    cache::Decode(*value, r);
    return {r, true};
}

// Serialises read-or-create sequences on the same key within this process (the tables have no
// unique key that would do it).
inline std::mutex& KeyLock(std::string_view key) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string_view>{}(key) % locks.size()];
}

}  // namespace Device::detail
