// The MessagePack record reader on short payloads that declare long containers: the count is
// refused at the container's header (the parser would allocate room for every declared element
// first), while a container whose elements fit the payload still reads.
#include <gtest/gtest.h>

#include <string>

#include "Nats/NatsRecords.h"

namespace {

using namespace std::string_literals;

TEST(MsgpackRecord, CountsBeyondThePayloadAreRefusedAtTheHeader) {
    const struct {
        std::string payload;
        const char* error;
    } cases[] = {
        {"\xdd\x00\x01\x00\x00"s, "msgpack: array size overflow"},  // 65536 items in 5 bytes
        {"\x98\xdd\x00\x01\x00\x00\xdd\x00\x01\x00\x00"s, "msgpack: array size overflow"},
        {"\xde\x00\x10\xa1x\xc0\xa1y\xc0"s, "msgpack: map size overflow"},  // 16 pairs in 9 bytes
        {"\x92\xa1x"s, "msgpack: insufficient bytes"},  // within the bound, but cut short
    };
    for (const auto& c : cases) {
        Nats::Device_task r;
        EXPECT_EQ(Nats::DecodeRecord(c.payload, Nats::Device_taskFields(), r), c.error);
    }
}

TEST(MsgpackRecord, ContainersThatFitThePayloadRead) {
    Nats::Device_task r;
    EXPECT_EQ(Nats::DecodeRecord("\x92\xa2sn\xa5start"s, Nats::Device_taskFields(), r), "");
    EXPECT_EQ(r.T_sn, "sn");
    EXPECT_EQ(r.T_task, "start");
    EXPECT_EQ(Nats::DecodeRecord("\x82\xa4T_sn\xa1x\xa6T_task\xc0"s, Nats::Device_taskFields(), r),
              "");
    EXPECT_EQ(r.T_sn, "x");
    EXPECT_EQ(r.T_task, "");
    EXPECT_EQ(Nats::DecodeRecord("\x80"s, Nats::Device_taskFields(), r), "");
}

}  // namespace
