// Repeat marks left behind by a process that died while it handled the message: the marks are
// there, the data is not. The device's resend reaches a new process, which must store it rather
// than answer it as a repeat. The marks are written here as such a process leaves them, with the
// age they would have; a mark this process set itself still makes a repeat (e2e/mqtt_gateway).
#include <fmt/format.h>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

class LeftMarks : public e2e::Gateway {};

TEST_F(LeftMarks, MessagesMarkedByADeadProcessAreStoredFromTheResend) {
    auto dev = Device("LEFT");
    const std::string sn = dev->sn();
    const std::int64_t now = sim::NowUnix();
    struct Case {
        const char* what;
        std::int64_t type, mid;
        std::string text;
        std::int64_t mark_ttl;  // what is left of the lifetime: marked some 100 s ago
        std::string stored;     // counts the records of the message
    };
    const std::int64_t reading = sim::FreshMid(), alarm = sim::FreshMid();
    const std::vector<Case> cases = {
        {"reading", 1, reading, sim::ReadingsMessage(1, reading, {{1, 3, 40, "s", now - 5}}, 0), 20,
         fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", sn)},
        {"alarm", 2, alarm,
         fmt::format(R"({{"type":2,"mid":{},"data":[{{"tp":1,"id":1,"t":31.25,"h":50,"ut":{},)"
                     R"("fut":{}}}]}})",
                     alarm, now - 5, now - 5),
         604800 - 100,
         fmt::format("SELECT COUNT(*) FROM warning WHERE t_sn = '{}' AND t__msid = {}", sn, alarm)},
    };
    for (const Case& c : cases) {
        const std::string key = fmt::format("{}|{}", sn, c.mid);
        Redis({"SET", "redisCache_Mid:" + key, "", "EX", std::to_string(c.mark_ttl)});
        Redis({"SET", "redis_WarningNum:" + key, "", "EX", std::to_string(c.mark_ttl)});
        ASSERT_EQ(dev->Send(c.text), "");
        EXPECT_EQ(ReplyText(*dev, c.mid, 20s), Return(c.type, c.mid, 1)) << c.what;
        EXPECT_EQ(Scalar(c.stored), "1") << c.what;
        EXPECT_TRUE(
            service_->WaitLog("logx", "SnMid 重复发送，标记早于本进程启动，重新处理 " + key, 5s))
            << c.what;
    }
}

}  // namespace
