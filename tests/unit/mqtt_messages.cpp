// Reading device messages, writing replies, the rounding of readings and topic matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "MqttServer/MqttServer.h"
#include "MqttServer/Ms2_Project.h"
#include "MqttServer/V3MqttHandle.h"

namespace {

using MqttServer::Decode_Ms2_Project;
using MqttServer::Decode_Ms2_Project_list;
using MqttServer::Decode_Ms2m_Project;
using MqttServer::Ms2_Project;
using MqttServer::Ms2_Project_list;
using MqttServer::Ms2m_Project;

struct EnvelopeCase {
    std::string payload;
    std::int64_t type, mid, dut;
};

TEST(Envelope, DecodesLooseRecords) {
    const EnvelopeCase cases[] = {
        {R"({"type":1,"mid":123,"dut":1700000000})", 1, 123, 1700000000},
        {R"({"TYPE":2,"Mid":-5,"DUT":7})", 2, -5, 7},  // any letter case
        {R"({"Type":9,"type":3})", 3, 0, 0},           // exact key preferred
        {R"({"type":1,"mid":9223372036854775807})", 1, 9223372036854775807, 0},
        {R"({"type":1,"mid":-0,"dut":null})", 1, 0, 0},                // null reads as 0
        {R"({"type":1,"other":"x","data":[{"t":"25.3"}]})", 1, 0, 0},  // unknown keys ignored
        {R"({})", 0, 0, 0},
        {"null", 0, 0, 0},
        {" {\"type\" : 4 , \"mid\" : 8 } ", 4, 8, 0},
    };
    for (const auto& c : cases) {
        Ms2m_Project env;
        EXPECT_EQ(Decode_Ms2m_Project(c.payload, env), "") << c.payload;
        EXPECT_EQ(env.type, c.type) << c.payload;
        EXPECT_EQ(env.mid, c.mid) << c.payload;
        EXPECT_EQ(env.dut, c.dut) << c.payload;
    }
}

TEST(Envelope, WrongTypesMakeTheMessageUndecodable) {
    const char* cases[] = {
        R"({"type":"1","mid":1})",                  // text type
        R"({"type":true})",                         // boolean
        R"({"type":[1]})",                          // compound
        R"({"type":1,"mid":1.5})",                  // fraction
        R"({"type":1,"mid":5.0})",                  // integral value written as a fraction
        R"({"type":1,"mid":1e3})",                  // exponent
        R"({"type":1,"mid":9223372036854775808})",  // above the signed 64-bit range
        R"({"type":1,"mid":-9223372036854775809})",
        R"({"type":1,"dut":"now"})",
        "[1,2]",  // not a record
        "\"text\"",
        "",             // not JSON at all
        "{\"type\":1",  // truncated
        "{\"type\":1} trailing",
        "hello",
    };
    for (const char* payload : cases) {
        Ms2m_Project env;
        EXPECT_NE(Decode_Ms2m_Project(payload, env), "") << payload;
    }
}

// The error text nlohmann's reader gives for text, empty when it parses.
std::string ReaderError(const std::string& text) {
    try {
        const auto parsed = nlohmann::json::parse(text);
        static_cast<void>(parsed);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return "";
}

// n copies of open, then leaf, then n copies of close.
std::string Nest(int n, std::string_view open, std::string_view leaf, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += leaf;
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

TEST(Envelope, RefusesOnlyWhatIsNestedBeyondTheLimit) {
    // A value or key that more than kMaxJsonDepth containers enclose is refused.
    constexpr int kMax = MqttServer::kMaxJsonDepth;
    const std::string too_deep = fmt::format("JSON nested deeper than {} levels", kMax);
    enum class Want { Ok, TooDeep, ReaderError };
    struct Case {
        const char* name;
        std::string payload;
        Want want;
    } cases[] = {
        {"objects at the limit", Nest(kMax, R"({"type":1,"a":)", "1", "}"), Want::Ok},
        {"objects past the limit", Nest(kMax + 1, R"({"type":1,"a":)", "1", "}"), Want::TooDeep},
        {"arrays at the limit", R"({"type":1,"x":)" + Nest(kMax - 1, "[", "1", "]") + "}",
         Want::Ok},
        {"arrays past the limit", R"({"type":1,"x":)" + Nest(kMax, "[", "1", "]") + "}",
         Want::TooDeep},
        // An empty container is itself a value at its parent's depth.
        {"empty array at the limit", R"({"type":1,"x":)" + Nest(kMax, "[", "", "]") + "}",
         Want::Ok},
        {"empty array past the limit", R"({"type":1,"x":)" + Nest(kMax + 1, "[", "", "]") + "}",
         Want::TooDeep},
        {"hostile", R"({"type":1,"x":)" + Nest(5000, "[", "", "]") + "}", Want::TooDeep},
        {"shallow", R"({"type":1,"x":)" + Nest(50, "[", "", "]") + "}", Want::Ok},
        // Brackets inside strings, escaped quotes among them, are text.
        {"brackets in a string", R"({"type":1,"x":")" + std::string(5000, '[') + R"("})", Want::Ok},
        {"escaped quotes in a string",
         R"({"type":1,"x":"\")" + std::string(3000, '{') + R"(\\\"]\\"})", Want::Ok},
        {"brackets in a key", R"({"type":1,")" + std::string(5000, '{') + R"(":[]})", Want::Ok},
        // The text is read in order: what comes first decides.
        {"malformed before too deep",
         R"({"type":1,"x":[1,],"y":)" + Nest(kMax + 1, "[", "", "]") + "}", Want::ReaderError},
        {"too deep before malformed", R"({"type":1,"x":)" + Nest(kMax + 1, "[", "", "]") + ",]}",
         Want::TooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ms2m_Project env;
        const std::string err = Decode_Ms2m_Project(c.payload, env);
        switch (c.want) {
            case Want::Ok:
                EXPECT_EQ(err, "");
                EXPECT_EQ(env.type, 1);
                break;
            case Want::TooDeep:
                EXPECT_EQ(err, too_deep);
                break;
            case Want::ReaderError:
                EXPECT_NE(err, "");
                EXPECT_EQ(err, ReaderError(c.payload));
                break;
        }
    }
}

TEST(Envelope, MalformedJsonGivesTheReadersError) {
    for (const std::string payload :
         {"", " ", "hello", "{\"type\":1", "{\"type\":1} trailing", "{\"type\":1,}", "{\"a\":[1,]}",
          "{\"a\":1e400}", "{\"a\":\"\\uD800\"}", "{\"a\":\"\x01\"}", "{\"a\":01}"}) {
        Ms2m_Project env;
        const std::string want = ReaderError(payload);
        ASSERT_NE(want, "") << payload;
        EXPECT_EQ(Decode_Ms2m_Project(payload, env), want) << payload;
    }
}

// An envelope of about `size` bytes whose data holds items one after the other; item is a
// format text given the item's number ("{{}}" for an empty object).
std::string WidePayload(std::size_t size, std::string_view open, std::string_view item,
                        std::string_view close) {
    std::string s = R"({"type":1,"mid":2,"data":)";
    s += open;
    for (std::size_t i = 0; s.size() + item.size() + 16 < size; ++i) {
        if (i > 0) s += ',';
        s += fmt::format(fmt::runtime(item), i);
    }
    s += close;
    s += '}';
    return s;
}

// The least of three timings of f, in seconds.
template <class F>
double BestOfThree(F f) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

TEST(Envelope, WidePayloadsDecodeInTimeProportionalToTheirSize) {
    // Decoding must cost about what a plain parse of the same text costs. A decoder that
    // rescans a container at each of its n members takes hundreds of times longer at this size
    // (seconds), far past this bound; a linear one stays within a few times the plain parse.
    constexpr std::size_t kSize = 256 * 1024;
    const std::string chain = Nest(MqttServer::kMaxJsonDepth - 3, R"({{"a":)", "{{}}", "}}");
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {
        {"array of empty objects", WidePayload(kSize, "[", "{{}}", "]")},
        {"object of empty objects", WidePayload(kSize, "{", R"("k{}":{{}})", "}")},
        {"array of deep chains", WidePayload(kSize, "[", chain, "]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.payload.size(), kSize - 4096);
        Ms2m_Project env;
        std::string err = "unset";
        std::size_t members = 0;
        const double plain =
            BestOfThree([&] { members = nlohmann::json::parse(c.payload)["data"].size(); });
        EXPECT_GT(members, 50u);
        const double decode = BestOfThree([&] { err = Decode_Ms2m_Project(c.payload, env); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(env.mid, 2);
        EXPECT_LT(decode, 20 * plain + 0.05) << "plain parse " << plain << " s";
    }
}

TEST(Message, DecodesOneDataObject) {
    struct Case {
        std::string payload;
        std::string err;
        std::int64_t type = 0, mid = 0;
        std::string data{};  // as compact JSON
    } cases[] = {
        {R"({"type":3,"mid":9,"data":{"id":1,"T":"x","o":{"a":[1,null]}}})", "", 3, 9,
         R"({"T":"x","id":1,"o":{"a":[1,null]}})"},
        {R"({"TYPE":3,"Data":{"id":2}})", "", 3, 0, R"({"id":2})"},  // any letter case
        {R"({"type":3,"mid":9})", "", 3, 9, "{}"},                   // missing: no keys
        {R"({"type":3,"mid":9,"data":null})", "", 3, 9, "{}"},
        {"null", "", 0, 0, "{}"},
        {R"({"type":3,"data":[{"id":1}]})", R"(json: cannot read array as object key "data")"},
        {R"({"type":3,"data":"x"})", R"(json: cannot read string as object key "data")"},
        {R"({"type":3,"data":5})", R"(json: cannot read number as object key "data")"},
        {R"({"type":3,"data":false})", R"(json: cannot read boolean as object key "data")"},
        {R"({"type":"3","data":{}})", R"(json: cannot read string as integer key "type")"},
        {R"([{"data":{}}])", "json: cannot read array as a record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Ms2_Project msg;
        msg.data = {{"left", "over"}};
        EXPECT_EQ(Decode_Ms2_Project(c.payload, msg), c.err);
        if (!c.err.empty()) continue;
        EXPECT_EQ(msg.type, c.type);
        EXPECT_EQ(msg.mid, c.mid);
        EXPECT_EQ(msg.data.dump(), c.data);
    }
}

TEST(ReadingList, DecodesDataObjectsWithExactKeys) {
    Ms2_Project_list msg;
    ASSERT_EQ(
        Decode_Ms2_Project_list(
            R"({"type":1,"mid":7,"DATA":[{"id":1,"t":25.31,"h":"40","s":"A","ut":17},null,{"ID":3}]})",
            msg),
        "");
    EXPECT_EQ(msg.type, 1);
    EXPECT_EQ(msg.mid, 7);
    ASSERT_EQ(msg.data.size(), 3u);
    EXPECT_EQ(lib::To_int(MqttServer::DataValue(msg.data[0], "id")), 1);
    EXPECT_EQ(lib::To_string(MqttServer::DataValue(msg.data[0], "h")), "40");
    EXPECT_EQ(lib::To_string(MqttServer::DataValue(msg.data[0], "s")), "A");
    EXPECT_TRUE(msg.data[1].is_object() && msg.data[1].empty());     // null element: no keys
    EXPECT_TRUE(MqttServer::DataValue(msg.data[2], "id").IsNull());  // data keys are exact

    for (const char* absent :
         {R"({"type":1})", R"({"type":1,"data":null})", R"({"type":1,"data":[]})"}) {
        ASSERT_EQ(Decode_Ms2_Project_list(absent, msg), "") << absent;
        EXPECT_TRUE(msg.data.empty()) << absent;
    }
    for (const char* bad : {R"({"type":1,"data":{"id":1}})", R"({"type":1,"data":[1,2]})",
                            R"({"type":1,"data":"x"})", R"({"type":"1","data":[]})"}) {
        EXPECT_NE(Decode_Ms2_Project_list(bad, msg), "") << bad;
    }
}

TEST(ReadingList, InvalidUtf8ReadsAsReplacementCharacter) {
    // A site text in GBK ("\xb1\xb1" and so on) must not make the readings undecodable.
    Ms2_Project_list msg;
    ASSERT_EQ(Decode_Ms2_Project_list("{\"type\":1,\"data\":[{\"s\":\"a\xb1\xb1z\"}]}", msg), "");
    EXPECT_EQ(lib::To_string(MqttServer::DataValue(msg.data[0], "s")),
              "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(ReadingList, EnvelopeThenListOfTheSameOrAnotherPayload) {
    // The envelope's parse is reused by the list decode of the same text only.
    const std::string a = R"({"type":1,"mid":7,"data":[{"id":1,"t":2.5}]})";
    const std::string b = R"({"type":1,"mid":8,"data":[{"id":2,"t":3.5},{"id":3}]})";
    MqttServer::Ms2m_Project env;
    MqttServer::Ms2_Project_list msg;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(MqttServer::Decode_Ms2m_Project(a, env), "");
        EXPECT_EQ(env.mid, 7);
        ASSERT_EQ(Decode_Ms2_Project_list(b, msg), "");
        EXPECT_EQ(msg.mid, 8);
        ASSERT_EQ(msg.data.size(), 2u);
        ASSERT_EQ(Decode_Ms2_Project_list(a, msg), "");
        ASSERT_EQ(msg.data.size(), 1u);
        EXPECT_EQ(msg.data[0]["t"].get<double>(), 2.5);
        // Taken once: a second decode of the same text parses it again, with the same result.
        ASSERT_EQ(Decode_Ms2_Project_list(a, msg), "");
        ASSERT_EQ(msg.data.size(), 1u);
        EXPECT_EQ(msg.data[0]["id"].get<double>(), 1.0);
    }
    // A text that does not decode as an envelope leaves nothing behind for the list decode.
    EXPECT_NE(MqttServer::Decode_Ms2m_Project(R"({"type":"x","data":[{}]})", env), "");
    EXPECT_NE(Decode_Ms2_Project_list(R"({"type":"x","data":[{}]})", msg), "");
}

TEST(Reply, IsCompactInFixedKeyOrder) {
    EXPECT_EQ(MqttServer::Encode_Ms2_Return({1, 1000000007, 3}),
              R"({"type":1,"mid":1000000007,"status":3})");
    EXPECT_EQ(MqttServer::Encode_Ms2_Return({2, -1, 1}), R"({"type":2,"mid":-1,"status":1})");
}

TEST(Rounding, RoundsUpToTheNextTenth) {
    struct Case {
        float in, want;
    };
    const Case cases[] = {{25.3f, 25.3f},  {25.31f, 25.4f},   {25.35f, 25.4f}, {12.34f, 12.4f},
                          {-5.05f, -5.0f}, {-18.75f, -18.7f}, {-0.01f, 0.0f},  {0.0f, 0.0f},
                          {40.0f, 40.0f},  {99.91f, 100.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(MqttServer::RoundUpTenth(c.in), c.want) << c.in;
    }
    // Rounding -0.01 up gives zero, written without a sign.
    EXPECT_FALSE(std::signbit(MqttServer::RoundUpTenth(-0.01f) + 0.0f));
}

TEST(Rounding, TextValuesGoThroughTheLooseConversion) {
    // "t" as the text 25.31 is stored as 25.4.
    Ms2_Project_list msg;
    ASSERT_EQ(Decode_Ms2_Project_list(R"({"data":[{"t":"25.31","h":-0.01}]})", msg), "");
    EXPECT_EQ(MqttServer::RoundUpTenth(lib::To_float32(MqttServer::DataValue(msg.data[0], "t"))),
              25.4f);
    EXPECT_EQ(MqttServer::RoundUpTenth(lib::To_float32(MqttServer::DataValue(msg.data[0], "h"))),
              0.0f);
}

TEST(ReadingTime, ParsesDecimalTextOrGivesZero) {
    struct Case {
        const char* obj;
        std::int64_t want;
    };
    const Case cases[] = {
        {R"({"ut":1700000000})", 1700000000},
        {R"({"ut":"1700000000"})", 1700000000},
        {R"({"ut":"+5"})", 5},
        {R"({"ut":"-5"})", -5},
        {R"({"ut":"12x"})", 0},
        {R"({"ut":"1.5"})", 0},
        {R"({"ut":1.5})", 0},
        {R"({"ut":true})", 0},
        {R"({})", 0},
        {R"({"ut":"99999999999999999999"})", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MqttServer::ReadUt(nlohmann::json::parse(c.obj)), c.want) << c.obj;
    }
}

TEST(EventCode, IsOneHundredAndTheKindWithoutOverflow) {
    const struct {
        const char* item;
        std::int64_t code;
    } cases[] = {
        {R"({"tp":15})", 115},
        {R"({"tp":"1"})", 101},
        {R"({"tp":-5})", 95},
        {R"({})", 100},
        {R"({"tp":"-9223372036854775808"})", std::numeric_limits<std::int64_t>::min() + 100},
        // A hostile kind saturates rather than overflowing the sum.
        {R"({"tp":"9223372036854775807"})", std::numeric_limits<std::int64_t>::max()},
        {R"({"tp":9223372036854775707})", std::numeric_limits<std::int64_t>::max()},
        {R"({"tp":1e300})", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MqttServer::EventCode(nlohmann::json::parse(c.item)), c.code) << c.item;
    }
}

TEST(Topics, FiltersMatchAsTheBrokerDoes) {
    struct Case {
        const char* filter;
        const char* topic;
        bool want;
    };
    const Case cases[] = {
        {"/sub/#", "/sub/ABCD", true},
        {"/sub/#", "/sub/a/b", true},
        {"/sub/#", "/sub", true},
        {"/sub/#", "/pub/ABCD", false},
        {"/sub/#", "sub/ABCD", false},
        {"$SYS/brokers/+/clients/+/connected", "$SYS/brokers/b1/clients/ABCD_1/connected", true},
        {"$SYS/brokers/+/clients/+/connected", "$SYS/brokers/b1/clients/ABCD_1/disconnected",
         false},
        {"$SYS/brokers/+/clients/+/disconnected", "$SYS/brokers/b1/clients/ABCD/disconnected",
         true},
        {"$SYS/brokers/+/clients/+/connected", "$SYS/brokers/b1/clients/a/b/connected", false},
        {"#", "$SYS/brokers/x", false},
        {"+/x", "$SYS/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MqttServer::TopicMatches(c.filter, c.topic), c.want)
            << c.filter << " " << c.topic;
    }
}

}  // namespace
