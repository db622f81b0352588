// The remark prefix of a device alarm: which reading and which pair of limits each alarm code
// shows, and the numbers written in their shortest single-precision form.
#include <gtest/gtest.h>

#include "MqttServer/V3MqttHandle.h"

namespace {

TEST(AlarmRemark, EachCodeRangeShowsItsReadingAndLimits) {
    Device::DeviceSensorParameter p;
    p.T_Tlower = 2;
    p.T_Tupper = 8;
    p.T_RHlower = 35.5f;
    p.T_RHupper = 80;
    p.T_tprel = -5;
    p.T_tpreu = 30;
    p.T_hprel = 0.1f;
    p.T_hpreu = 99.9f;
    struct Case {
        std::int64_t tp;
        const char* want;
    };
    const Case cases[] = {
        {1, "当前温度:31.2 (↓2~↑8),"},
        {3, "当前温度:31.2 (↓2~↑8),"},
        {4, "当前湿度:65.4 (↓35.5~↑80),"},
        {6, "当前湿度:65.4 (↓35.5~↑80),"},
        {7, "当前温度:31.2 (↓-5~↑30),"},
        {9, "当前温度:31.2 (↓-5~↑30),"},
        {10, "当前湿度:65.4 (↓0.1~↑99.9),"},
        {12, "当前湿度:65.4 (↓0.1~↑99.9),"},
        {0, ""},
        {13, ""},
        {20, ""},
        {101, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MqttServer::AlarmRemarkPrefix(c.tp, 31.2f, 65.4f, p), c.want) << c.tp;
    }
    // Whole numbers without a fraction, tiny and large ones without an exponent.
    p.T_Tlower = 1e-7f;
    p.T_Tupper = 1e21f;
    EXPECT_EQ(MqttServer::AlarmRemarkPrefix(2, MqttServer::RoundUpTenth(-0.01f), 0, p),
              "当前温度:0 (↓0.0000001~↑1000000000000000000000),");
}

}  // namespace
