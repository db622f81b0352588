// UTF-8 decoding shared by the JSON writer, the text shortener and the GBK encoder. It follows
// the strict rules (no overlong forms, no surrogates, nothing above U+10FFFF), and a byte that
// does not start a valid sequence is reported as one invalid unit of width 1, so callers can
// count, copy or replace it. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lib::utf8 {

struct Rune {
    char32_t cp;        // the code point; U+FFFD when !valid
    std::size_t width;  // bytes consumed, at least 1
    bool valid;
};

// REQUIRES pos < s.size().
inline Rune Decode(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
    const Rune bad{0xFFFD, 1, false};
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t n = 0;
    char32_t cp = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return bad;
    }
    if (pos + n > s.size()) return bad;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint8_t b = byte(i);
        const std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n, true};
}

}  // namespace lib::utf8
