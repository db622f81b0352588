// The bound on the values of one device message: a document past it is refused before it is
// built whole, one at it is read, and a large but real readings message stays far inside it.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "MqttServer/Ms2_Project.h"

namespace {

using MqttServer::Decode_Ms2m_Project;
using MqttServer::kMaxJsonValues;
using MqttServer::Ms2m_Project;

// {"type":1,"mid":2,"data":[0,0,...]}: seven values (the object, three keys and their values
// with the array) and n zeros.
std::string Zeros(std::size_t n) {
    std::string s = R"({"type":1,"mid":2,"data":[)";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]}";
}

// n readings of one sensor as a data logger sends them.
std::string Readings(std::size_t n) {
    std::string s = R"({"type":1,"mid":3,"data":[)";
    for (std::size_t i = 0; i < n; ++i) {
        s += fmt::format(R"({}{{"id":1,"t":4.5,"h":60.2,"s":"121.1,31.2","ut":{}}})", i ? "," : "",
                         1700000000 + i);
    }
    return s + "]}";
}

TEST(Envelope, RefusesADocumentOfMoreValuesThanTheBound) {
    const std::string too_many = fmt::format("JSON of more than {} values", kMaxJsonValues);
    const std::string reader_error = "any error of the reader";
    const struct {
        const char* name;
        std::string payload;
        std::string err;
    } cases[] = {
        {"at the bound", Zeros(kMaxJsonValues - 7), ""},
        {"one past the bound", Zeros(kMaxJsonValues - 6), too_many},
        {"keys count",
         R"({"type":1,"mid":2,"data":{)" +
             [] {
                 std::string m;
                 for (std::size_t i = 0; i < kMaxJsonValues / 2; ++i)
                     m += fmt::format("{}\"k{}\":0", i ? "," : "", i);
                 return m;
             }() +
             "}}",
         too_many},
        {"five thousand readings", Readings(5000), ""},
        // The text is read in order: a fault before the bound is the reader's.
        {"malformed before the bound", R"({"type":1,"x":[1,],)" + Zeros(kMaxJsonValues).substr(1),
         reader_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ms2m_Project env;
        const std::string err = Decode_Ms2m_Project(c.payload, env);
        if (c.err == reader_error) {
            EXPECT_NE(err, "");
            EXPECT_NE(err, too_many);
        } else {
            EXPECT_EQ(err, c.err);
        }
        if (c.err.empty()) {
            EXPECT_EQ(env.type, 1);
        }
    }
}

}  // namespace
