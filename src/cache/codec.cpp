// Parsing side of the cache value codec: a single pass over the value that keeps only the members
// of the top-level object, and the per-kind conversions that follow the rules of the cache values
// (integers must be whole numbers in range, single-precision numbers are read from their text,
// date-times are RFC 3339 strings, null leaves a field as it is).
//
// The parser accepts exactly what a strict RFC 8259 reader accepts (the values are also written by
// other services, and a value one reader takes must read the same here): strict UTF-8 in strings,
// no lone surrogates, no comments or trailing commas, and numbers too large for a double are
// errors. As nlohmann's strict reader does, it skips a leading UTF-8 byte order mark and treats a
// NUL byte after the value as the end of the text. Nesting is tracked in a bit stack, not by
// recursion, so a hostile value cannot exhaust the stack.
#include "cache/codec.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace cache::detail {

namespace {

// Byte classes inside a string, by the byte that starts a character.
enum Cls : std::uint8_t {
    kPlain,   // printable ASCII other than '"' and '\\'
    kQuote,   // '"'
    kEscape,  // '\\'
    kBad,     // control characters, continuation bytes, C0, C1, F5..FF
    kTwo,     // C2..DF: one continuation byte
    kE0,      // E0: A0..BF then one continuation
    kThree,   // E1..EC, EE, EF: two continuation bytes
    kED,      // ED: 80..9F then one continuation (no surrogates)
    kF0,      // F0: 90..BF then two continuations
    kFour,    // F1..F3: three continuation bytes
    kF4,      // F4: 80..8F then two continuations (up to U+10FFFF)
};

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = kBad;
        if (c >= 0x20 && c < 0x80) k = kPlain;
        if (c == '"') k = kQuote;
        if (c == '\\') k = kEscape;
        if (c >= 0xC2 && c <= 0xDF) k = kTwo;
        if (c == 0xE0) k = kE0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) k = kThree;
        if (c == 0xED) k = kED;
        if (c == 0xF0) k = kF0;
        if (c >= 0xF1 && c <= 0xF3) k = kFour;
        if (c == 0xF4) k = kF4;
        t[static_cast<std::size_t>(c)] = k;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

// A stack of container kinds (object or array) of any depth; the first levels need no heap.
class KindStack {
  public:
    bool empty() const { return depth_ == 0; }
    void Push(bool object) {
        if (depth_ < kInline) {
            const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
            if (object) {
                inline_[depth_ / 64] |= bit;
            } else {
                inline_[depth_ / 64] &= ~bit;
            }
        } else {
            deep_.push_back(object);
        }
        ++depth_;
    }
    void Pop() {
        --depth_;
        if (depth_ >= kInline) deep_.pop_back();
    }
    bool TopIsObject() const {
        const std::size_t i = depth_ - 1;
        if (i >= kInline) return deep_.back();
        return (inline_[i / 64] >> (i % 64)) & 1;
    }

  private:
    static constexpr std::size_t kInline = 128;
    std::uint64_t inline_[kInline / 64] = {};
    std::vector<bool> deep_;
    std::size_t depth_ = 0;
};

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendUtf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether a number in JSON grammar that is not a plain in-range integer reads as a finite double
// (a reader fails on one that does not). A number without exponent and with at most 308 integer
// digits is below 1e308; anything else goes through the conversion, and an out-of-range result
// is an overflow when the number's magnitude is at least 1 (an underflow reads as zero).
bool FiniteDouble(std::string_view text, std::size_t int_digits, bool has_exp) {
    if (!has_exp && int_digits <= 308) return true;
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)ptr;
    if (ec == std::errc()) return std::isfinite(d);
    if (ec != std::errc::result_out_of_range) return false;
    // Decimal exponent of the leading significant digit, saturated.
    std::size_t i = text[0] == '-' ? 1 : 0;
    std::int64_t lead = 0;  // position of the first non-zero digit relative to the point
    bool found = false;
    std::int64_t pos = static_cast<std::int64_t>(int_digits);
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') continue;
        --pos;
        if (!found && text[i] != '0') {
            found = true;
            lead = pos;
        }
    }
    if (!found) return true;  // zero
    std::int64_t exp = 0;
    bool neg = false;
    if (i < text.size()) {
        ++i;
        if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
        for (; i < text.size(); ++i) {
            if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
        }
    }
    const std::int64_t magnitude = lead + (neg ? -exp : exp);
    return magnitude < 0;
}

class Parser {
  public:
    Parser(std::string_view text, FlatObject& out)
        : p_(reinterpret_cast<const unsigned char*>(text.data())),
          end_(p_ + text.size()),
          size_(text.size()),
          out_(out) {}

    bool Run() {
        // A byte order mark is skipped only as the very first bytes.
        if (end_ - p_ >= 1 && *p_ == 0xEF) {
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
            p_ += 3;
        }
        SkipSpace();
        if (p_ == end_) return false;
        if (*p_ == 'n') {
            if (!Literal("null")) return false;  // a null value: nothing to decode
        } else if (*p_ == '{') {
            if (!TopObject()) return false;
        } else {
            return false;  // other scalars, arrays and garbage alike: not a record
        }
        SkipSpace();
        return p_ == end_ || *p_ == 0;
    }

  private:
    bool TopObject() {
        ++p_;
        SkipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            JsonEntry e;
            if (!String(&e.key)) return false;
            SkipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            SkipSpace();
            if (p_ == end_) return false;
            switch (*p_) {
                case '"':
                    e.type = JsonEntry::Type::String;
                    if (!String(&e.text)) return false;
                    break;
                case 't':
                    e.type = JsonEntry::Type::Bool;
                    if (!Literal("true")) return false;
                    break;
                case 'f':
                    e.type = JsonEntry::Type::Bool;
                    if (!Literal("false")) return false;
                    break;
                case 'n':
                    e.type = JsonEntry::Type::Null;
                    if (!Literal("null")) return false;
                    break;
                case '{':
                case '[':
                    e.type = JsonEntry::Type::Composite;
                    if (!SkipComposite()) return false;
                    break;
                default:
                    if (!Number(&e)) return false;
            }
            out_.members.push_back(e);
            SkipSpace();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            SkipSpace();
        }
    }

    // Validates a nested object or array (p_ at its opening bracket) and moves past it.
    bool SkipComposite() {
        KindStack stack;
        for (;;) {
            // p_ is at the start of a value.
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                ++p_;
                SkipSpace();
                if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    if (stack.empty()) return true;
                    // The empty container was a value: fall through to what follows it.
                } else {
                    stack.Push(object);
                    if (object && !MemberKey()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!String(nullptr)) return false;
            } else if (c == 't') {
                if (!Literal("true")) return false;
            } else if (c == 'f') {
                if (!Literal("false")) return false;
            } else if (c == 'n') {
                if (!Literal("null")) return false;
            } else {
                if (!Number(nullptr)) return false;
            }
            // After a value: close containers or go on to the next element.
            for (;;) {
                SkipSpace();
                if (p_ == end_) return false;
                const bool object = stack.TopIsObject();
                if (*p_ == ',') {
                    ++p_;
                    SkipSpace();
                    if (object && !MemberKey()) return false;
                    break;
                }
                if (*p_ != (object ? '}' : ']')) return false;
                ++p_;
                stack.Pop();
                if (stack.empty()) return true;
            }
        }
    }

    // Reads `"key" :` inside a nested object and the space after it.
    bool MemberKey() {
        if (p_ == end_ || *p_ != '"') return false;
        if (!String(nullptr)) return false;
        SkipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        SkipSpace();
        return true;
    }

    void SkipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool Literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // Reads a string (p_ at its opening quote). With `value`, it is set to the string's bytes: a
    // view of the text when there are no escapes, else of the unescaped copy.
    bool String(std::string_view* value) {
        ++p_;
        const unsigned char* start = p_;
        // Fast path: no escapes, so the value is a slice of the text.
        for (;;) {
            if (p_ == end_) return false;
            const std::uint8_t k = kClass[*p_];
            if (k == kPlain) {
                ++p_;
            } else if (k == kQuote) {
                if (value) {
                    *value = std::string_view(reinterpret_cast<const char*>(start),
                                              static_cast<std::size_t>(p_ - start));
                }
                ++p_;
                return true;
            } else if (k == kEscape) {
                break;
            } else if (!Utf8(k)) {
                return false;
            }
        }
        // Slow path. The unescaped bytes of all strings never outgrow the text, so one reserve
        // keeps every earlier view into `unescaped` valid.
        std::string* buf = nullptr;
        std::size_t from = 0;
        if (value) {
            buf = &out_.unescaped;
            if (buf->capacity() < size_) buf->reserve(size_);
            from = buf->size();
            buf->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        }
        for (;;) {
            if (p_ == end_) return false;
            const unsigned char* run = p_;
            std::uint8_t k = kClass[*p_];
            while (k == kPlain) {
                if (++p_ == end_) return false;
                k = kClass[*p_];
            }
            if (k != kQuote && k != kEscape) {
                if (!Utf8(k)) return false;
                if (buf) buf->append(reinterpret_cast<const char*>(run), p_ - run);
                continue;
            }
            if (buf) buf->append(reinterpret_cast<const char*>(run), p_ - run);
            if (k == kQuote) {
                ++p_;
                if (value) *value = std::string_view(buf->data() + from, buf->size() - from);
                return true;
            }
            ++p_;  // the backslash
            if (p_ == end_) return false;
            char plain = 0;
            switch (*p_++) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // low half without a high
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (buf) AppendUtf8(*buf, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (buf) buf->push_back(plain);
        }
    }

    bool Hex4(std::uint32_t& cp) {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const int h = HexValue(p_[i]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // Checks one multi-byte UTF-8 character starting at p_ (its first byte has class k) and moves
    // past it; false for any malformed, overlong or surrogate sequence.
    bool Utf8(std::uint8_t k) {
        unsigned char lo = 0x80, hi = 0xBF;
        std::size_t n = 0;  // continuation bytes
        switch (k) {
            case kTwo:
                n = 1;
                break;
            case kE0:
                n = 2;
                lo = 0xA0;
                break;
            case kThree:
                n = 2;
                break;
            case kED:
                n = 2;
                hi = 0x9F;
                break;
            case kF0:
                n = 3;
                lo = 0x90;
                break;
            case kFour:
                n = 3;
                break;
            case kF4:
                n = 3;
                hi = 0x8F;
                break;
            default:
                return false;
        }
        if (static_cast<std::size_t>(end_ - p_) <= n) return false;
        if (p_[1] < lo || p_[1] > hi) return false;
        for (std::size_t i = 2; i <= n; ++i) {
            if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
        }
        p_ += n + 1;
        return true;
    }

    // Reads a number in JSON grammar. With e, classifies it: a whole number that fits is Integer
    // when negative (including -0) and Unsigned otherwise, anything else Float with its text.
    bool Number(JsonEntry* e) {
        const unsigned char* start = p_;
        const bool neg = *p_ == '-';
        if (neg) ++p_;
        if (p_ == end_ || !IsDigit(*p_)) return false;
        const unsigned char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && IsDigit(*p_)) ++p_;
        }
        const std::size_t int_digits = static_cast<std::size_t>(p_ - digits);
        bool whole = true, has_exp = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !IsDigit(*p_)) return false;
            while (p_ < end_ && IsDigit(*p_)) ++p_;
            whole = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !IsDigit(*p_)) return false;
            while (p_ < end_ && IsDigit(*p_)) ++p_;
            whole = false;
            has_exp = true;
        }
        const std::string_view text(reinterpret_cast<const char*>(start),
                                    static_cast<std::size_t>(p_ - start));
        if (whole) {
            std::uint64_t v = 0;
            bool fits = true;
            for (const unsigned char* d = digits; d < digits + int_digits; ++d) {
                const std::uint64_t digit = *d - '0';
                if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    fits = false;
                    break;
                }
                v = v * 10 + digit;
            }
            const std::uint64_t neg_limit = std::uint64_t{1} << 63;
            if (fits && (!neg || v <= neg_limit)) {
                if (e) {
                    if (neg) {
                        e->type = JsonEntry::Type::Integer;
                        e->integer = static_cast<std::int64_t>(~v + 1);  // two's complement
                    } else {
                        e->type = JsonEntry::Type::Unsigned;
                        e->unsign = v;
                    }
                }
                return true;
            }
        }
        if (!FiniteDouble(text, int_digits, has_exp)) return false;
        if (e) {
            e->type = JsonEntry::Type::Float;
            e->text = text;
        }
        return true;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    std::size_t size_;
    FlatObject& out_;
};

}  // namespace

bool ParseFlatObject(std::string_view text, FlatObject& out) {
    out.members.clear();
    out.unescaped.clear();
    if (!Parser(text, out).Run()) {
        out.members.clear();
        return false;
    }
    return true;
}

FlatObject& ThreadFlatObject() {
    thread_local FlatObject obj;
    // One huge value should not pin its memory to the thread for good.
    if (obj.unescaped.capacity() > (64u << 10)) std::string().swap(obj.unescaped);
    if (obj.members.capacity() > 4096) std::vector<JsonEntry>().swap(obj.members);
    return obj;
}

bool DecodeEntry(const JsonEntry& e, std::int64_t& out) {
    switch (e.type) {
        case JsonEntry::Type::Null:
            return true;
        case JsonEntry::Type::Integer:
            out = e.integer;
            return true;
        case JsonEntry::Type::Unsigned:
            if (e.unsign > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return false;
            }
            out = static_cast<std::int64_t>(e.unsign);
            return true;
        default:
            return false;  // fractions, exponents, texts: not an integer
    }
}

bool DecodeEntry(const JsonEntry& e, float& out) {
    switch (e.type) {
        case JsonEntry::Type::Null:
            return true;
        case JsonEntry::Type::Integer:
            out = static_cast<float>(e.integer);
            return true;
        case JsonEntry::Type::Unsigned:
            out = static_cast<float>(e.unsign);
            return true;
        case JsonEntry::Type::Float: {
            // Read the decimal text straight to single precision: going through double first
            // could round twice.
            const char* b = e.text.data();
            const char* end = b + e.text.size();
            float f = 0;
            auto [p, ec] = std::from_chars(b, end, f);
            if (ec == std::errc() && p == end) {
                out = f;
                return true;
            }
            if (ec != std::errc::result_out_of_range) return false;
            double d = 0;
            std::from_chars(b, end, d);
            if (!(std::fabs(d) <= FLT_MAX)) return false;  // beyond single precision
            out = static_cast<float>(d);                   // underflow: zero or subnormal
            return true;
        }
        default:
            return false;
    }
}

bool DecodeEntry(const JsonEntry& e, std::string& out) {
    if (e.type == JsonEntry::Type::Null) return true;
    if (e.type != JsonEntry::Type::String) return false;
    out.assign(e.text.data(), e.text.size());
    return true;
}

bool DecodeEntry(const JsonEntry& e, lib::Time& out) {
    if (e.type == JsonEntry::Type::Null) return true;
    if (e.type != JsonEntry::Type::String) return false;
    auto t = lib::Time::ParseRFC3339(e.text);
    if (!t) return false;
    out = *t;
    return true;
}

std::string UnsupportedFloat(float f) {
    const char* v = std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf";
    return fmt::format("json: unsupported value: {}", v);
}

}  // namespace cache::detail
