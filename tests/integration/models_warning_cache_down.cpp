// The alarm and account groups when Redis cannot be reached at start: opening failures are
// logged on the channels each cache names, start-up goes on, counters act as if nothing were
// stored, and account reads fall through to the tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Account/init.h"
#include "models/Warning/Warning.h"
#include "models/Warning/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

std::string schema;
std::filesystem::path log_dir;

std::vector<std::string> Lines(const std::string& text, const std::string& with) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(with) != std::string::npos) out.push_back(line);
    }
    return out;
}

class CacheDown : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        log_dir = store_fixture::InitLogs("models_cache_down_logs");
        schema = stack_env::CreateScratchSchema();
        stack_env::ApplyToConf(schema, stack_env::ScratchRedisDb());
        conf::Redis_address = fmt::format("127.0.0.1:{}", stack_env::FreePort());  // nobody there
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        Warning::Set_WarningType_LoaderTiming(std::chrono::hours(1), std::chrono::hours(1));
        ASSERT_TRUE(Warning::Init());
        ASSERT_TRUE(Account::Init());
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    static void TearDownTestSuite() { store_fixture::Remove(schema, log_dir); }
};

TEST_F(CacheDown, OpeningFailuresGoToTheChannelsOfEachCache) {
    const std::string general = store_fixture::ReadLog(log_dir, "logx");
    const std::string errors = store_fixture::ReadLog(log_dir, "logxE");
    // The account caches are opened quietly and fail on the error channel; the others announce
    // themselves and fail on the general channel only.
    EXPECT_TRUE(Lines(general, "redis_Vorn_User_Admin").empty()) << general;
    EXPECT_TRUE(Lines(general, "redis_Vorn_User_Tokey").empty()) << general;
    EXPECT_FALSE(Lines(general, "redis_WarningNum").empty()) << general;
    EXPECT_FALSE(Lines(general, "redis_Company").empty()) << general;
    EXPECT_EQ(Lines(errors, "failed to init redis").size(), 2u) << errors;
    EXPECT_EQ(Lines(general, "failed to init redis").size(), 4u) << general;
    EXPECT_EQ(general.find(conf::Redis_password), std::string::npos);
}

TEST_F(CacheDown, CountersActAsIfNothingWereStored) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(Warning::Redis_Warning_Repeat_T_sn_Msid("SN|1"));
        EXPECT_TRUE(Warning::Redis_WarningToAdmin_Num("A1|SN|101"));
        EXPECT_EQ(Warning::Redis_Warning_Num_W("SN|1|1|wx", "600"),
                  std::make_pair(std::int64_t{1}, std::int64_t{600}));
        EXPECT_EQ(Warning::Redis_Warning_Num("SN|1|1|wx"),
                  std::make_pair(std::int64_t{0}, std::int64_t{0}));
    }
}

TEST_F(CacheDown, AccountReadsFallThroughToTheTable) {
    stack_env::Sql(schema,
                   "INSERT INTO admin (ID, t_uuid, t_name, t__state, create_time, update_time) "
                   "VALUES (3, 'u-3', '李四', 1, NOW(), NOW())");
    EXPECT_FALSE(Account::Redis_Admin_Get("u-3").second);
    auto [admin, err] = Account::Read_Admin_ByUuid("u-3");
    EXPECT_FALSE(err) << err.str();
    EXPECT_EQ(admin.T_name, "李四");
}

}  // namespace
