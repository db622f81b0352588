// The compact JSON writer: layout, escaping and number forms, and that what it writes parses back.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/JsonWriter.h"

namespace {

using lib::JsonWriter;

// The output has no whitespace and keeps keys in written order ("z" before "a"); Raw text is
// inserted unchanged, and Uint covers the full unsigned 64-bit range.
TEST(JsonWriter, CompactLayoutInWrittenOrder) {
    JsonWriter w;
    w.BeginObject()
        .Key("type")
        .Int(5)
        .Key("mid")
        .Int(-1234567890123)
        .Key("data")
        .BeginObject()
        .Key("z")
        .Float32(2.5f)
        .Key("a")
        .BeginArray()
        .Int(1)
        .String("x")
        .Null()
        .Bool(true)
        .BeginObject()
        .EndObject()
        .BeginArray()
        .EndArray()
        .EndArray()
        .Key("raw")
        .Raw(R"({"k":[1,2]})")
        .Key("u")
        .Uint(18446744073709551615ull)
        .EndObject()
        .Key("ok")
        .Bool(false)
        .EndObject();
    // nlohmann::json::accept only checks that the text is valid JSON; it builds nothing.
    EXPECT_EQ(w.str(),
              R"({"type":5,"mid":-1234567890123,"data":{"z":2.5,"a":[1,"x",null,true,{},[]],)"
              R"("raw":{"k":[1,2]},"u":18446744073709551615},"ok":false})");
    EXPECT_TRUE(nlohmann::json::accept(w.str()));
}

TEST(JsonWriter, EscapesText) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain 文本", R"("plain 文本")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"<a href=\"x?y=1&z=2\">", R"("\u003ca href=\"x?y=1\u0026z=2\"\u003e")"},
        {"\x7f/", "\"\x7f/\""},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"😀", "\"😀\""},
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"\xe6\xb8", R"("\ufffd\ufffd")"},            // truncated sequence, one per byte
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        lib::AppendJsonString(out, c.in);
        EXPECT_EQ(out, c.want);
        // Keys follow the same rules, and the result is always valid JSON.
        const std::string obj = JsonWriter().BeginObject().Key(c.in).Int(1).EndObject().Take();
        EXPECT_EQ(obj, "{" + c.want + ":1}");
        EXPECT_TRUE(nlohmann::json::accept(obj));
    }
}

// Floats print in the shortest form that reads back to the same float, in plain decimal from 1e-6
// up to below 1e21 and with an exponent outside that range; -0 keeps its sign.
TEST(JsonWriter, Float32Forms) {
    const struct {
        float in;
        const char* want;
    } cases[] = {
        {2.5f, "2.5"},
        {-20.0f, "-20"},
        {0.1f, "0.1"},
        {23.1f, "23.1"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1e-6f, "0.000001"},
        {9.9999e-7f, "9.9999e-7"},
        {1e-7f, "1e-7"},
        {-1.5e-10f, "-1.5e-10"},
        {1e20f, "100000000000000000000"},
        {9.99e20f, "999000000000000000000"},
        {1e21f, "1e+21"},
        {3.4028235e38f, "3.4028235e+38"},
        {16777216.0f, "16777216"},
    };
    for (const auto& c : cases) {
        const std::string out = JsonWriter().Float32(c.in).Take();
        EXPECT_EQ(out, c.want);
        // The text is parsed as a double and narrowed back to float, so the digits must be enough
        // to recover the exact float.
        EXPECT_EQ(static_cast<float>(nlohmann::json::parse(out).get<double>()), c.in) << out;
    }
}

// Doubles follow the same thresholds with up to 17 significant digits, 0.1 + 0.2 needing all of
// them.
TEST(JsonWriter, DoubleForms) {
    const struct {
        double in;
        const char* want;
    } cases[] = {
        {23.1, "23.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {-2.5e300, "-2.5e+300"},
    };
    for (const auto& c : cases) {
        const std::string out = JsonWriter().Double(c.in).Take();
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.in) << out;
    }
}

// A broken caller must not make the output invalid JSON.
TEST(JsonWriter, NonFiniteWritesNull) {
    // Infinity and NaN each become null rather than text a parser would reject.
    const std::string out = JsonWriter()
                                .BeginArray()
                                .Float32(std::numeric_limits<float>::infinity())
                                .Double(std::nan(""))
                                .EndArray()
                                .Take();
    EXPECT_EQ(out, "[null,null]");
}

// Object keys come out in nlohmann's stored order, sorted by bytes, so "B" precedes "a"; 2.50 is
// written as 2.5 and the largest unsigned value stays exact.
TEST(JsonWriter, WritesParsedJson) {
    const auto j = nlohmann::json::parse(
        R"({"b":[1,-2,2.50,1e-7,18446744073709551615],"a":{"y":"<&>","x":null},"B":true})");
    EXPECT_EQ(JsonWriter().Json(j).Take(), R"({"B":true,"a":{"x":null,"y":"\u003c\u0026\u003e"},)"
                                           R"("b":[1,-2,2.5,1e-7,18446744073709551615]})");
}

}  // namespace
