// Command message ids: the formula's form, and no id handed out twice in the process, also in a
// burst of more than ten commands a second or when the clock steps back.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "MqttServer/V3MqttControllers.h"

namespace {

TEST(NewMid, DistinctWithinASecondAndAfterward) {
    const std::int64_t t = 2000000000;  // a second no other test uses
    const std::int64_t base = (t - 1600000000) * 10;
    std::set<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t id = MqttServer::New_Mid_At(t);
        EXPECT_GE(id, base);
        EXPECT_LE(id, base + 9);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10u);  // all ten digits of the second, none twice
    // Past ten: the id after the largest, and the next second does not reuse it.
    EXPECT_EQ(MqttServer::New_Mid_At(t), base + 10);
    EXPECT_EQ(MqttServer::New_Mid_At(t), base + 11);
    for (int i = 0; i < 8; ++i) ids.insert(MqttServer::New_Mid_At(t + 1));
    EXPECT_EQ(ids.size(), 18u);
    EXPECT_EQ(ids.count(base + 10) + ids.count(base + 11), 0u);
    // The clock stepping back hands out ids after the largest, never an earlier second's.
    const std::int64_t largest = *ids.rbegin();
    EXPECT_EQ(MqttServer::New_Mid_At(t - 5), largest + 1);
}

TEST(NewMid, ConcurrentCallersGetDistinctIds) {
    std::vector<std::vector<std::int64_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) {
        threads.emplace_back([&g] {
            for (int i = 0; i < 200; ++i) g.push_back(MqttServer::New_Mid());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::int64_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 800u);
}

}  // namespace
