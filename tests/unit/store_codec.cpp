// The cache value codec: the hand-written parser of the top-level object must read every text
// exactly as nlohmann's strict SAX reader did (same accept/reject, same members in the same
// order), Encode writes every field in order in its form, and Decode must keep its rules (last
// member wins, bad members leave fields unchanged).
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/reference_reader.h"
#include "cache/codec.h"
#include "lib/Time.h"
#include "orm/orm.h"

namespace {

using cache::detail::JsonEntry;
using json = nlohmann::json;

using reference_reader::Member;
using reference_reader::ReferenceParse;

// Adapts the codec's parser to the reference reader's Member type so the two results can be
// compared with ==. Each key and text view is copied into an owned string, and out is rebuilt from
// obj whether or not parsing succeeded.
bool Parse(std::string_view text, std::vector<Member>& out) {
    cache::detail::FlatObject obj;
    const bool ok = cache::detail::ParseFlatObject(text, obj);
    // Cleared first, so a vector reused across inputs never carries members from an earlier text.
    out.clear();
    for (const auto& e : obj.members) {
        out.push_back(Member{std::string(e.key), e.type, e.integer, e.unsign, std::string(e.text)});
    }
    return ok;
}

// Compares one input with the reference; returns a failure description or "".
std::string Differ(std::string_view text) {
    std::vector<Member> want, got;
    const bool want_ok = ReferenceParse(text, want);
    // Both readers see the same bytes. The result is a short description, so a failing EXPECT or
    // ASSERT prints what differed rather than only a boolean.
    const bool got_ok = Parse(text, got);
    // Acceptance must agree before member lists mean anything. "rejected" means the reference
    // accepted and the codec did not. The text is dumped as a JSON string with
    // error_handler_t::replace, so a case holding invalid UTF-8 still prints instead of throwing.
    if (want_ok != got_ok) {
        return std::string(want_ok ? "rejected" : "accepted") + ": " +
               json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // Anything the codec accepts is also held against nlohmann's own validator, not only against
    // the reference reader.
    if (got_ok && !json::accept(text)) return "accepted, json::accept rejects";
    // With acceptance agreed, the whole member lists must match: keys, types, integer and unsigned
    // values and texts, in order and in count.
    if (want != got)
        return "other members: " +
               json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return "";
}

using namespace std::string_literals;

// Hand-picked inputs grouped by grammar area: document shape and surrounding bytes, literals and
// nested composites, duplicate keys, escapes and surrogates, raw multi-byte sequences at their
// length boundaries, and numbers at the edges of the int64, uint64 and double ranges.
TEST(ParseFlatObject, MatchesStrictReaderOnTrickyInputs) {
    // Cases with an embedded NUL carry the s suffix. Without it the std::string would be built
    // from a C string and stop at the first zero byte.
    const std::vector<std::string> cases = {
        // shapes
        "",
        " ",
        "{}",
        " { } ",
        "{",
        "}",
        "{}}",
        "{} {}",
        "{},",
        "[]",
        "[{}]",
        "null",
        " null ",
        "nul",
        "nulll",
        "null x",
        "true",
        "false",
        "1",
        "-1",
        "\"s\"",
        "{\"a\":1}",
        "{\"a\":1,}",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "{a:1}",
        "{'a':1}",
        "{\"a\":1}x",
        "{\"a\":1}\n\t\r ",
        "\t\n\r {\"a\" : 1 , \"b\" :\n2}",
        "{\"a\":1}\f",
        "\v{}",
        "{\"a\":1}//c",
        "/*c*/{}",
        "{\"a\":1 /*c*/}",
        "{}\0x"s,
        "\0{}"s,
        "{\"a\":1\0}"s,
        "null\0garbage"s,
        "\0"s,
        "\xEF\xBB\xBF{\"a\":1}",
        "\xEF\xBB{}",
        "\xEF{}",
        " \xEF\xBB\xBF{}",
        "\xEF\xBB\xBF",
        // literals and composites
        "{\"a\":true,\"b\":false,\"c\":null}",
        "{\"a\":tru}",
        "{\"a\":True}",
        "{\"a\":nulls}",
        "{\"a\":[]}",
        "{\"a\":{}}",
        "{\"a\":[1,{\"b\":[null,\"x\"]}],\"c\":2}",
        "{\"a\":[1,]}",
        "{\"a\":[,1]}",
        "{\"a\":{\"b\"}}",
        "{\"a\":{\"b\":1,}}",
        "{\"a\":[1}",
        "{\"a\":{]}",
        "{\"a\":[[[[[]]]]],\"b\":{\"c\":{\"d\":{}}}}",
        "{\"a\":[\"\\ud800\"]}",
        "{\"a\":[1e400]}",
        "{\"a\":{\"b\":\"\x80\"}}",
        "{\"a\":[tru]}",
        "{\"a\":[01]}",
        // duplicates
        "{\"a\":1,\"a\":\"x\",\"b\":2,\"a\":null}",
        "{\"\":1,\"\":2}",
        // strings and escapes
        "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\\'\"}",
        "{\"a\":\"\\u0041\\u00e9\\u20AC\\uFFFF\"}",
        // each boundary of the UTF-8 lengths, on both sides
        "{\"a\":\"\\u007F\\u0080\\u07FF\\u0800\\uFFFF\\uD800\\uDC00\\uDBFF\\uDFFF\"}",
        "{\"a\":\"\\u0000\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\u12G4\"}",
        "{\"a\":\"\\uD83D\\uDE00\"}",
        "{\"a\":\"\\ud83d\\ude00x\"}",
        "{\"a\":\"\\uD83D\"}",
        "{\"a\":\"\\uD83Dx\"}",
        "{\"a\":\"\\uD83D\\n\"}",
        "{\"a\":\"\\uD83D\\uD83D\"}",
        "{\"a\":\"\\uDE00\"}",
        "{\"a\":\"\\uDE00\\uD83D\"}",
        "{\"a\":\"\\uD83D\\u0041\"}",
        "{\"a\":\"\\",
        "{\"a\":\"abc",
        "{\"a\":\"\\u",
        "{\"k\\u0065y\":\"v\\u00e9\",\"plain\":\"x\",\"\\n\":\"\\t\"}",
        "{\"a\":\"tab\there\"}",
        "{\"a\":\"nl\nhere\"}",
        "{\"a\":\"\x1f\"}",
        "{\"a\":\"\x7f\"}",
        "{\"a\":\"\0\"}"s,
        "{\"a\":\"é€😀\"}",
        "{\"a\":\"\xC3\"}",
        "{\"a\":\"\xC0\x80\"}",
        "{\"a\":\"\xC1\xBF\"}",
        "{\"a\":\"\xE0\x80\x80\"}",
        "{\"a\":\"\xE0\xA0\x80\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xED\x9F\xBF\"}",
        "{\"a\":\"\xF0\x8F\xBF\xBF\"}",
        "{\"a\":\"\xF0\x90\x80\x80\"}",
        "{\"a\":\"\xF4\x8F\xBF\xBF\"}",
        "{\"a\":\"\xF4\x90\x80\x80\"}",
        "{\"a\":\"\xF5\x80\x80\x80\"}",
        "{\"a\":\"\xFF\"}",
        "{\"a\":\"\x80\"}",
        "{\"\xE2\x82\":1}",
        "{\"a\":\"\xE2\x82\"}",
        // numbers
        "{\"a\":0}",
        "{\"a\":-0}",
        "{\"a\":-0.0}",
        "{\"a\":0.0}",
        "{\"a\":-0e0}",
        "{\"a\":01}",
        "{\"a\":-01}",
        "{\"a\":00}",
        "{\"a\":+1}",
        "{\"a\":.5}",
        "{\"a\":1.}",
        "{\"a\":1.e5}",
        "{\"a\":1e}",
        "{\"a\":1e+}",
        "{\"a\":1E-2}",
        "{\"a\":1e+2}",
        "{\"a\":-}",
        "{\"a\":--1}",
        "{\"a\":1.5e3,\"b\":-2.25E-3}",
        "{\"a\":0x10}",
        "{\"a\":1_000}",
        "{\"a\":Infinity}",
        "{\"a\":NaN}",
        "{\"a\":-Infinity}",
        "{\"a\":9223372036854775807}",
        "{\"a\":9223372036854775808}",
        "{\"a\":-9223372036854775808}",
        "{\"a\":-9223372036854775809}",
        "{\"a\":18446744073709551615}",
        "{\"a\":18446744073709551616}",
        "{\"a\":-18446744073709551616}",
        "{\"a\":99999999999999999999999999}",
        "{\"a\":1e400}",
        "{\"a\":-1e400}",
        "{\"a\":1e-400}",
        "{\"a\":-1e-400}",
        "{\"a\":0e99999}",
        "{\"a\":0.000e-99999999999999999999}",
        "{\"a\":1e99999999999999999999}",
        "{\"a\":1.7976931348623157e308}",
        "{\"a\":1.7976931348623159e308}",
        "{\"a\":4.9e-324}",
        "{\"a\":2.4e-324}",
        "{\"a\":2.5e-324}",
        "{\"a\":0.1e309}",
        "{\"a\":0.01e310}",
        "{\"a\":10e307}",
        "{\"a\":100e307}",
        "{\"a\":3.4028235e38}",
        "{\"a\":1" + std::string(308, '0') + "}",
        "{\"a\":1" + std::string(309, '0') + "}",
        "{\"a\":1" + std::string(308, '0') + ".5}",
        "{\"a\":-1" + std::string(309, '0') + "}",
        "{\"a\":17976931348623157" + std::string(292, '0') + "}",
        "{\"a\":17976931348623159" + std::string(292, '0') + "}",
        "{\"a\":0." + std::string(400, '0') + "1e400}",
        "{\"a\":0." + std::string(400, '0') + "1}",
    };
    // Only the byte count is streamed, since a case may hold NUL or invalid bytes; Differ's
    // message already carries a replaced dump of the text.
    for (const auto& c : cases) EXPECT_EQ(Differ(c), "") << "case bytes: " << c.size();
}

// Exhaustive over the first two bytes of a string value, with a sample of third and fourth bytes:
// 256 × 256 × 4 × 2 = 524288 inputs.
TEST(ParseFlatObject, MatchesStrictReaderOnEveryShortUtf8Sequence) {
    const std::string head = "{\"k\":\"";
    for (int b1 = 0; b1 < 256; ++b1) {
        for (int b2 = 0; b2 < 256; ++b2) {
            // 0x22 is the double quote, so b3 or b4 can close the string early, leaving the
            // remaining bytes after the value where only a comma or brace is allowed.
            for (int b3 : {0x22, 0x80, 0xA0, 0xC0}) {
                for (int b4 : {0x22, 0xBF}) {
                    const std::string s = head + char(b1) + char(b2) + char(b3) + char(b4) + "\"}";
                    const std::string d = Differ(s);
                    // ASSERT stops at the first mismatch, so one bug gives one failure instead of
                    // thousands. The four bytes are printed as ints.
                    ASSERT_EQ(d, "") << b1 << ' ' << b2 << ' ' << b3 << ' ' << b4;
                }
            }
        }
    }
}

// Random edits of realistic values, with the bytes that matter to the grammar.
TEST(ParseFlatObject, MatchesStrictReaderOnMutatedValues) {
    // Valid objects with escaped keys, surrogate pairs, multi-byte text, nested composites and an
    // integer at the uint64 maximum, so small edits land next to the grammar's harder parts.
    const std::vector<std::string> seeds = {
        R"({"T_sn":"2024061012345678","T_pid":42,"T_t":-21.3,"T_time":"2024-06-10T06:13:20.123456789Z","T_x":[1,{"y":null}],"T_ok":true})",
        R"({"k\u00e9y":"\uD83D\uDE00 \"q\" \\","n":-0,"u":18446744073709551615,"f":1e-5,"o":{}})",
        "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"b\":[[],[[]],{\"c\":[]}],\"d\":0.5E+10}",
    };
    // The NUL is appended as a char after the literal so that it is part of the alphabet.
    const std::string alphabet =
        "{}[]\":,\\/u0123456789eE.+- \t\n\rtfnalsUD8dcbx\x80\xBF\xC3\xE0\xED\xF0\xF4\xFF"s + '\0';
    // The fixed seed makes every run test the same 30000 strings, so a failing round number
    // reproduces.
    std::mt19937 rng(20240610);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 30000; ++round) {
        std::string s = seeds[pick(seeds.size())];
        // One to three edits per round.
        const int edits = 1 + static_cast<int>(pick(3));
        // Stops early if erasures empty the string, since pick(0) would divide by zero.
        for (int k = 0; k < edits && !s.empty(); ++k) {
            const std::size_t at = pick(s.size());
            switch (pick(4)) {
                case 0:
                    s[at] = alphabet[pick(alphabet.size())];
                    break;
                case 1:
                    s.insert(s.begin() + static_cast<long>(at), alphabet[pick(alphabet.size())]);
                    break;
                case 2:
                    // std::string::erase clamps the count at the end, so removing up to three
                    // bytes near the end is well defined.
                    s.erase(at, 1 + pick(3));
                    break;
                default:
                    // Copies a slice of 1 to 8 bytes from anywhere in the string to position at.
                    // substr clamps the length at the end, and this can repeat whole tokens such
                    // as escapes, keys or brackets.
                    s.insert(at, s.substr(pick(s.size()), 1 + pick(8)));
                    break;
            }
        }
        const std::string d = Differ(s);
        ASSERT_EQ(d, "") << "round " << round;
    }
}

// A million nested brackets would exhaust the stack of a recursive parser. The value must be
// skipped as one member and the member after it must still read.
TEST(ParseFlatObject, DeepNestingIsSkippedWithoutRecursion) {
    const std::size_t depth = 1000000;
    std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":7}";
    cache::detail::FlatObject obj;
    ASSERT_TRUE(cache::detail::ParseFlatObject(deep, obj));
    ASSERT_EQ(obj.members.size(), 2u);
    // The nested value is recorded as one Composite entry, not descended into.
    EXPECT_EQ(obj.members[0].type, JsonEntry::Type::Composite);
    // The non-negative integer 7 is checked through the unsign field.
    EXPECT_EQ(obj.members[1].unsign, 7u);
    // Alternating kinds past the in-place part of the kind stack, closed in the wrong order.
    std::string mixed = "{\"a\":";
    // Odd i opens an array and even i opens an object with key "k", giving 300 alternating levels.
    // The closers are built in reverse, so each one matches its opener.
    for (int i = 0; i < 300; ++i) mixed += i % 2 ? "[" : "{\"k\":";
    std::string closing;
    for (int i = 299; i >= 0; --i) closing += i % 2 ? "]" : "}";
    EXPECT_EQ(Differ(mixed + "1" + closing + "}"), "");
    // closing starts "]}" for levels 299 and 298. Swapping gives "}]", so the innermost array is
    // closed by a brace, and the codec must reject it just as the reference does.
    std::swap(closing[0], closing[1]);
    EXPECT_EQ(Differ(mixed + "1" + closing + "}"), "");
    // Dropping the last 10 bytes removes ",\"b\":7}" (7 bytes) and three closing brackets, leaving
    // an unterminated value. A failed parse must leave obj with no members.
    EXPECT_FALSE(cache::detail::ParseFlatObject(deep.substr(0, deep.size() - 10), obj));
    EXPECT_TRUE(obj.members.empty());
}

// A record with every field kind of the cached records. Every member has an initializer, so a table
// row names only the fields it sets.
struct Rec {
    std::int64_t Id = 0;
    float T_t = 0;
    std::string T_Site{};
    lib::Time T_time{};
    std::int64_t T_sp = 0;
    std::string T_name{};

    // Returns a function-local static, built once on first call and shared by every use of Rec.
    // Each entry pairs a JSON key with the kind that selects how the field is written and read,
    // and a member pointer. Encode writes the fields in the order of this list.
    static const orm::Descriptor<Rec>& Meta() {
        using orm::Kind;
        static const orm::Descriptor<Rec> d{
            "",
            {
                {.name = "Id", .kind = Kind::Int64, .member = &Rec::Id},
                {.name = "T_t", .kind = Kind::Float32, .member = &Rec::T_t},
                {.name = "T_Site", .kind = Kind::Text, .member = &Rec::T_Site},
                {.name = "T_time", .kind = Kind::DateTime, .member = &Rec::T_time},
                {.name = "T_sp", .kind = Kind::Int, .member = &Rec::T_sp},
                {.name = "T_name", .kind = Kind::Text, .member = &Rec::T_name},
            }};
        return d;
    }
    // Defaulted equality compares every field, with T_t as a float, so a NaN never equals itself;
    // the NaN case is therefore never compared after decoding.
    friend bool operator==(const Rec&, const Rec&) = default;
};

// gtest finds PrintTo by argument-dependent lookup in this namespace and uses it to print Rec
// values in failure messages.
void PrintTo(const Rec& r, std::ostream* os) {
    *os << fmt::format("{{Id={} T_t={} T_Site=\"{}\" T_time={} T_sp={} T_name=\"{}\"}}", r.Id,
                       r.T_t, r.T_Site, r.T_time.RFC3339Nano(), r.T_sp, r.T_name);
}

// Date-times are written with the local offset: a POSIX zone rule (no zone database needed)
// for the scope of a test.
class TimeZone {
  public:
    // Saves any previous TZ so the destructor can restore it. tzset makes the C library reread TZ
    // immediately rather than on its next time call.
    explicit TimeZone(const char* tz) {
        // A null getenv means TZ was unset. That is kept as an empty optional, so the destructor
        // unsets TZ instead of setting it to an empty value.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Copying is deleted, since each copy would restore TZ again when destroyed.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    std::optional<std::string> old_;
};

TEST(Encode, WritesFieldsInOrderAndDecodeReadsThemBack) {
    // POSIX TZ rules invert the sign, so "CST-8" is eight hours east of UTC, which gives the
    // +08:00 in the expected text.
    TimeZone zone("CST-8");
    // The zero record with the text of T_t in place of its 0.
    auto zero_with_t = [](const char* t) {
        return fmt::format(R"({{"Id":0,"T_t":{},"T_Site":"",)"
                           R"("T_time":"0001-01-01T00:00:00Z","T_sp":0,"T_name":""}})",
                           t);
    };
    struct Case {
        const char* name;
        Rec rec;
        std::string json;  // empty: cannot be encoded
        std::string err;
    };
    // Example: FromUnix(1700000000, 120000000) is 2023-11-14T22:13:20.12Z, as a later case shows.
    // Under CST-8 it is written as 2023-11-15T06:13:20.12+08:00, with the fraction's trailing
    // zeros dropped. T_sp is one past 2^53 in magnitude, so it must be written digit for digit,
    // not through a double.
    const Case cases[] = {
        {"every kind",
         {.Id = 42,
          .T_t = 0.1f,
          .T_Site = "冷库<A&B>\"x\"",
          .T_time = lib::Time::FromUnix(1700000000, 120000000),
          .T_sp = -9007199254740993,
          .T_name = "n"},
         R"({"Id":42,"T_t":0.1,"T_Site":"冷库\u003cA\u0026B\u003e\"x\"",)"
         R"("T_time":"2023-11-15T06:13:20.12+08:00","T_sp":-9007199254740993,"T_name":"n"})",
         ""},
        {"zero", {}, zero_with_t("0"), ""},
        // Single-precision values keep their shortest form, tiny and huge ones in exponent form.
        {"float -12.5", {.T_t = -12.5f}, zero_with_t("-12.5"), ""},
        {"float 1e-7", {.T_t = 1e-7f}, zero_with_t("1e-7"), ""},
        {"float 3.4e38", {.T_t = 3.4e38f}, zero_with_t("3.4e+38"), ""},
        {"float 2^24", {.T_t = 16777216.f}, zero_with_t("16777216"), ""},
        {"NaN",
         {.T_t = std::numeric_limits<float>::quiet_NaN()},
         "",
         "json: unsupported value: NaN"},
        {"+Inf",
         {.T_t = std::numeric_limits<float>::infinity()},
         "",
         "json: unsupported value: +Inf"},
        {"-Inf",
         {.T_t = -std::numeric_limits<float>::infinity()},
         "",
         "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // err starts as "unset" so the test sees that Encode overwrote it with "" on success, not
        // merely left it alone.
        std::string err = "unset";
        const std::string json = cache::Encode(c.rec, &err);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(err, c.err);
        if (json.empty()) continue;
        // Every field is written, so every field of a record that held other values is replaced.
        Rec back{.Id = 1,
                 .T_t = 1,
                 .T_Site = "old",
                 .T_time = lib::Time::FromUnix(1),
                 .T_sp = 1,
                 .T_name = "old"};
        EXPECT_TRUE(cache::Decode(json, back));
        // For 0.1f, the shortest text "0.1" must decode back to the same float, or this equality
        // fails.
        EXPECT_EQ(back, c.rec);
    }
}

// Extremes of int64, a text with a quote, backslash, newline, a control byte and multi-byte
// characters, and a nanosecond time all survive Encode then Decode.
TEST(Decode, RoundTripsEveryFieldKind) {
    Rec in;
    in.Id = std::numeric_limits<std::int64_t>::min();
    in.T_t = -21.3f;
    in.T_Site = "121.47,31.23 \"gate\" \\ \n\x01 é€😀";
    in.T_time = lib::Time::FromUnix(1718000000, 123456789);
    in.T_sp = std::numeric_limits<std::int64_t>::max();
    in.T_name = "";
    const std::string v = cache::Encode(in);
    Rec out;
    // Set beforehand, so the decoded empty string is seen to overwrite it.
    out.T_name = "was set";
    ASSERT_TRUE(cache::Decode(v, out)) << v;
    EXPECT_EQ(out.Id, in.Id);
    EXPECT_EQ(out.T_t, in.T_t);
    EXPECT_EQ(out.T_Site, in.T_Site);
    // Times are compared by their RFC3339Nano text, down to the nanosecond digits.
    EXPECT_EQ(out.T_time.RFC3339Nano(), in.T_time.RFC3339Nano());
    EXPECT_EQ(out.T_sp, in.T_sp);
    EXPECT_EQ(out.T_name, "");
}

// Every case starts from the same record, so the expected record shows exactly which fields Decode
// wrote.
TEST(Decode, KeepsMatchingRules) {
    // Each value is decoded into this record; fields without a member that decodes keep theirs.
    const Rec start{.Id = 100, .T_Site = "keep"};
    struct Case {
        std::string value;
        bool ok;
        Rec want;
    };
    // Example: in {"Id":1,"Id":"two"} the last Id wins and fails to decode, so Id stays 100 and
    // Decode returns false even though the first Id was valid; swapped, the valid last Id sets 1
    // and the call succeeds. T_t accepts 1e-50, which underflows to 0, but refuses 1e39, which is
    // beyond float range.
    const Case cases[] = {
        // Out of order, unknown keys, an escaped key naming a field.
        {R"({"x":[1],"T_Site":"s","T_\u0074":2.5,"Id":3,"zz":{}})",
         true,
         {.Id = 3, .T_t = 2.5f, .T_Site = "s"}},
        // The last of a repeated key wins, even when it does not decode (field unchanged).
        {R"({"Id":1,"T_Site":"a","Id":2,"T_Site":"b"})", true, {.Id = 2, .T_Site = "b"}},
        {R"({"Id":1,"Id":"two"})", false, start},
        {R"({"Id":"one","Id":1})", true, {.Id = 1, .T_Site = "keep"}},
        // Wrong kinds leave their fields unchanged; the other members still decode.
        {R"({"Id":1.0,"T_Site":7,"T_t":1e39})", false, start},
        {R"({"Id":9223372036854775808,"T_t":-0,"T_Site":null})", false, start},
        {R"({"Id":"x","T_Site":"ok","T_t":[1],"T_time":"yesterday","T_sp":7})",
         false,
         {.Id = 100, .T_Site = "ok", .T_sp = 7}},
        {R"({"Id":1.5,"T_Site":"ok","T_sp":7})", false, {.Id = 100, .T_Site = "ok", .T_sp = 7}},
        {R"({"Id":9223372036854775808,"T_Site":"ok","T_sp":7})",
         false,
         {.Id = 100, .T_Site = "ok", .T_sp = 7}},
        {R"({"T_t":1e39,"T_Site":"ok","T_sp":7})", false, {.Id = 100, .T_Site = "ok", .T_sp = 7}},
        {R"({"Id":-0,"T_t":1e-50})", true, {.Id = 0, .T_Site = "keep"}},
        // Keys are matched exactly; null is nothing; missing fields keep their values.
        {R"({"id":5,"Extra":{"a":[1,2]},"Id":3,"T_Site":null})", true, {.Id = 3, .T_Site = "keep"}},
        {R"({"T_t":1.5})", true, {.Id = 100, .T_t = 1.5f, .T_Site = "keep"}},
        {R"({"T_time":"2023-11-14T22:13:20.12Z","T_name":"n"})",
         true,
         {.Id = 100,
          .T_Site = "keep",
          .T_time = lib::Time::FromUnix(1700000000, 120000000),
          .T_name = "n"}},
        {"null", true, start},
        // Not a record at all.
        {R"({"Id":1,"T_Site":"x")", false, start},
        {R"([{"Id":1}])", false, start},
        {"", false, start},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, since Decode changes r in place.
        Rec r = start;
        EXPECT_EQ(cache::Decode(c.value, r), c.ok) << c.value;
        EXPECT_EQ(r, c.want) << c.value;
    }
}

}  // namespace
