// Wide payloads against the gateway binary: every message's JSON is read before its topic or
// device is checked, so reading must cost in proportion to the payload's size, or a burst of
// wide payloads from anyone holds every worker and registered devices go unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

using e2e::Gateway;

// {"type":1,"mid":M,"data":[{},{},...]} of about size bytes: cheap for a linear reader, while a
// reader that rescans a container at each of its members takes seconds over it.
std::string WideMessage(std::int64_t mid, std::size_t size) {
    std::string s = fmt::format(R"({{"type":1,"mid":{},"data":[{{}})", mid);
    s.reserve(size + 8);
    while (s.size() + 4 < size) s += ",{}";
    s += "]}";
    return s;
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST_F(Gateway, ReadingAfterABurstOfWidePayloadsIsAnsweredPromptly) {
    constexpr int kWide = 24;
    constexpr std::size_t kSize = 256 * 1024;
    auto dev = Device("WIDE");
    const std::string stranger = Sn("WIDEX");  // not registered: read, then looked up in vain

    // Sent on the device's own connection, so the broker delivers them before its reading.
    for (int i = 0; i < kWide; ++i) {
        ASSERT_EQ(dev->SendOn("/sub/" + stranger, WideMessage(sim::FreshMid(), kSize)), "");
    }
    const std::int64_t mid = sim::FreshMid();
    ASSERT_EQ(
        dev->Send(sim::ReadingsMessage(1, mid, {{1, 4.5, 60, "wide", sim::NowUnix() - 5}}, 0)), "");
    EXPECT_EQ(ReplyText(*dev, mid, 5s), Return(1, mid, 1));
    auto rows =
        Sql(fmt::format("SELECT t_id, t_t, t_rh, t_site FROM `z_device_data_{}`", dev->sn()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], "1");
    EXPECT_NEAR(std::stod(*rows[0][1]), 4.5, 1e-4);
    EXPECT_NEAR(std::stod(*rows[0][2]), 60, 1e-4);
    EXPECT_EQ(*rows[0][3], "wide");

    // Every wide payload arrived whole and was read: each reached the device lookup.
    EXPECT_TRUE(e2e::Eventually(
        [&] { return Occurrences(service_->Log("logx"), "没有该设备： " + stranger) == kWide; },
        30s, 500ms))
        << Occurrences(service_->Log("logx"), "没有该设备： " + stranger) << " of " << kWide;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_sn_old WHERE t_sn='" + stranger + "'"), "1");
    EXPECT_TRUE(service_->Running());
}

}  // namespace
