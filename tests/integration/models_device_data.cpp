// The readings store against the local MariaDB and Redis: inserts into the per-device readings
// tables, the overwrite of a repeated reading, the latest-reading cache and its ordering rules,
// the history table, and serial numbers that try to change the statements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "cache/codec.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceData.h"
#include "models/Device/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

// Scratch schema shared by every test in the suite and dropped, together with log_dir, in
// TearDownTestSuite.
std::string schema;
int redis_db = 0;
// Folder returned by InitLogs; each log channel is read from here.
std::filesystem::path log_dir;

// Returns the whole text of one channel. Tests compare it before and after a call to prove that
// nothing was logged.
std::string Log(const char* channel) {
    return store_fixture::ReadLog(log_dir, channel);
}

// Gives nullopt for an absent key, so tests can check for a missing cache entry as false.
std::optional<std::string> RedisGet(const std::string& key) {
    return stack_env::Redis(redis_db, {"GET", key});
}

// The readings table as the platform's other service creates it: the columns this service
// relies on and the unique key on sensor and second.
void CreateReadingsTable(const std::string& sn) {
    std::string ident = "z_device_data_";
    // A backtick is doubled so the serial stays inside the quoted name: "a`b' c%_;" becomes
    // z_device_data_a``b' c%_;, the same name the count query below uses.
    for (char c : sn) ident += (c == '`') ? std::string("``") : std::string(1, c);
    // The unique key on t_id and t_time is what turns a second write for the same sensor and
    // second into a repeated reading.
    stack_env::Sql(schema, "CREATE TABLE `" + ident +
                               "` (`ID` int NOT NULL AUTO_INCREMENT PRIMARY KEY, `t_id` int NOT "
                               "NULL, `t_t` decimal(8,1) NOT NULL, `t_rh` decimal(8,1) NOT NULL, "
                               "`t_site` varchar(200) NOT NULL DEFAULT '', `t_time` datetime NOT "
                               "NULL, `t_sp` int NOT NULL DEFAULT 0, UNIQUE KEY `t_id_t_time` "
                               "(`t_id`, `t_time`))");
}

Device::DeviceData_R Reading(float t, float rh, std::string site, lib::Time time, std::int64_t sp) {
    // Value-initialised, so any field not set below is zero or empty.
    Device::DeviceData_R r{};
    r.T_t = t;
    r.T_rh = rh;
    r.T_Site = std::move(site);
    r.T_time = time;
    r.T_sp = sp;
    return r;
}

// A whole second well in the past, so the cache keeps reading times as sent.
lib::Time Past(std::int64_t offset_seconds) {
    // Ten minutes back from now, in whole seconds, plus the given offset. Cache ordering is
    // checked against base plus these offsets.
    return lib::Time::FromUnix(lib::Now().Unix() - 600 + offset_seconds);
}

class DeviceData : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // With this zone, local times print as +08:00 and FromUnix(1700000000) stores as 06:13:20.
        store_fixture::SetTimeZone("Asia/Shanghai");
        log_dir = store_fixture::InitLogs("models_device_data_logs");
        store_fixture::UseScratchStore(schema, redis_db);
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        ASSERT_TRUE(Device::Init());
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    static void TearDownTestSuite() { store_fixture::Remove(schema, log_dir); }
};

TEST_F(DeviceData, InsertStoresTheRowLogsTheStatementAndCachesTheReading) {
    CreateReadingsTable("INS01");
    const lib::Time t = lib::Time::FromUnix(1700000000);  // 2023-11-15 06:13:20 local
    // The site holds quotes and non-ASCII text, to check that they reach the row unchanged.
    auto res = Device::Add_DeviceData("INS01", 3, Reading(23.1f, 45.5f, "O'Brien's 冷库", t, 7));
    EXPECT_FALSE(res.replaced);
    EXPECT_FALSE(res.err) << res.err.str();

    auto rows = stack_env::Sql(schema,
                               "SELECT t_id, t_t, t_rh, t_site, t_time, t_sp FROM "
                               "z_device_data_INS01");
    ASSERT_EQ(rows.size(), 1u);
    // The decimal(8,1) column rounds the float to 23.1, while the logged statement below carries
    // the float widened to 23.100000381469727.
    EXPECT_EQ(rows[0], (stack_env::SqlRow{"3", "23.1", "45.5", "O'Brien's 冷库",
                                          "2023-11-15 06:13:20", "7"}));

    const std::string text =
        "INSERT INTO `z_device_data_INS01` (`t_id`, `t_t`, `t_rh`, `t_site`, `t_time`, `t_sp`) "
        "VALUES (3, 23.100000381469727, 45.5, 'O'Brien's 冷库', '2023-11-15 06:13:20', 7)";
    EXPECT_NE(Log("logx").find(text), std::string::npos) << Log("logx");
    // The same statement text must appear in both the logx and the Data channels.
    EXPECT_NE(Log("Data").find(text), std::string::npos);

    // No entry yet: the reading is cached with its own time.
    auto cached = RedisGet("redis_DeviceData:INS01|3");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, R"({"T_t":23.1,"T_rh":45.5,"T_Site":"O'Brien's 冷库",)"
                       R"("T_time":"2023-11-15T06:13:20+08:00","T_sp":7})");
    // A TTL above 3590 seconds means the entry was given an expiry of about an hour.
    EXPECT_GT(std::stoll(stack_env::Redis(redis_db, {"TTL", "redis_DeviceData:INS01|3"}).value()),
              3590);
}

TEST_F(DeviceData, RepeatedReadingOverwritesTheRowAndReturnsTheFormerValues) {
    CreateReadingsTable("DUP01");
    const lib::Time t = Past(0);
    ASSERT_FALSE(Device::Add_DeviceData("DUP01", 1, Reading(4.5f, 60, "a", t, 11)).replaced);
    const auto cached_before = RedisGet("redis_DeviceData:DUP01|1");
    ASSERT_TRUE(cached_before);

    // Same sensor and same second as the first write, so the unique key is hit and the row is
    // overwritten.
    auto res = Device::Add_DeviceData("DUP01", 1, Reading(5.5f, 61, "b'c", t, 99));
    EXPECT_TRUE(res.replaced);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(res.old.T_t, 4.5f);
    EXPECT_EQ(res.old.T_rh, 60.0f);
    EXPECT_EQ(res.old.T_site, "a");
    EXPECT_EQ(res.old.T_sp, 11);

    auto rows = stack_env::Sql(schema, "SELECT t_t, t_rh, t_site, t_sp FROM z_device_data_DUP01");
    ASSERT_EQ(rows.size(), 1u);
    // t_sp stays 11 although 99 was sent: the overwrite sets only t_t, t_rh and t_site, as the
    // UPDATE checked below shows. 61 reads back as "61.0" because of decimal(8,1).
    EXPECT_EQ(rows[0], (stack_env::SqlRow{"5.5", "61.0", "b'c", "11"}));  // t_sp kept
    // A replacement leaves the cached latest reading exactly as it was.
    EXPECT_EQ(RedisGet("redis_DeviceData:DUP01|1"), cached_before);

    const std::string update_text = fmt::format(
        "UPDATE `z_device_data_DUP01` SET `t_t` = 5.5, `t_rh` = 61, `t_site` = 'b'c' WHERE "
        "`t_id` = 1 AND `t_time` = '{}'",
        t.Local19());
    EXPECT_NE(Log("Data").find(update_text), std::string::npos) << Log("Data");

    // Another sensor in the same second is a row of its own.
    EXPECT_FALSE(Device::Add_DeviceData("DUP01", 2, Reading(1, 1, "", t, 0)).replaced);
    EXPECT_EQ(stack_env::Sql(schema, "SELECT COUNT(*) FROM z_device_data_DUP01")[0][0], "2");
}

// A resend of what is stored already changes nothing and is no replacement; an overwrite that
// fails is an error, not a replacement, and leaves the row as it was; a replacement undone puts
// the former values back.
TEST_F(DeviceData, OnlyAnOverwriteThatHappenedIsAReplacement) {
    CreateReadingsTable("REP01");
    const lib::Time t = Past(0);
    const auto row = [] {
        return stack_env::Sql(schema, "SELECT t_t, t_rh, t_site FROM z_device_data_REP01")[0];
    };
    ASSERT_FALSE(Device::Add_DeviceData("REP01", 1, Reading(4.5f, 60, "a", t, 11)).err);
    const std::string data_before = Log("Data");

    // The values equal the stored row, so nothing is replaced and the Data log gains no line.
    auto same = Device::Add_DeviceData("REP01", 1, Reading(4.5f, 60, "a", t, 11));
    EXPECT_FALSE(same.err);
    EXPECT_FALSE(same.replaced);
    EXPECT_EQ(Log("Data"), data_before);

    // The trigger makes every UPDATE on the table fail with this message, which forces the
    // overwrite step to fail.
    stack_env::Sql(schema,
                   "CREATE TRIGGER `block_rep01` BEFORE UPDATE ON `z_device_data_REP01` FOR EACH "
                   "ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'store unavailable'");
    auto failed = Device::Add_DeviceData("REP01", 1, Reading(5.5f, 61, "b", t, 11));
    EXPECT_TRUE(failed.err);
    EXPECT_FALSE(failed.replaced);
    EXPECT_NE(failed.err.str().find("store unavailable"), std::string::npos);
    EXPECT_EQ(row(), (stack_env::SqlRow{"4.5", "60.0", "a"}));
    // A failed overwrite writes nothing to the Data log.
    EXPECT_EQ(Log("Data"), data_before);
    // Removed so that the next overwrite can succeed.
    stack_env::Sql(schema, "DROP TRIGGER `block_rep01`");

    auto replaced = Device::Add_DeviceData("REP01", 1, Reading(5.5f, 61, "b", t, 11));
    ASSERT_TRUE(replaced.replaced);
    EXPECT_EQ(row(), (stack_env::SqlRow{"5.5", "61.0", "b"}));
    // A false result means Restore succeeded; it writes the former values back for that sensor and
    // second.
    EXPECT_FALSE(Device::Restore_DeviceData("REP01", 1, t, replaced.old));
    EXPECT_EQ(row(), (stack_env::SqlRow{"4.5", "60.0", "a"}));
}

TEST_F(DeviceData, MissingTableIsLoggedWithItsErrorAndNothingIsCached) {
    auto res = Device::Add_DeviceData("NOTABLE01", 1, Reading(1, 2, "x", Past(0), 0));
    EXPECT_FALSE(res.replaced);
    // 1146 is the code the server returns for this missing table, and it is carried in err.code.
    EXPECT_EQ(res.err.code, 1146u) << res.err.str();
    const std::string errors = Log("logxE");
    EXPECT_NE(errors.find("Add_DeviceData: INSERT INTO `z_device_data_NOTABLE01`"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("1146"), std::string::npos);
    // The failed insert leaves no cache entry.
    EXPECT_FALSE(RedisGet("redis_DeviceData:NOTABLE01|1"));
}

TEST_F(DeviceData, HostileSerialsOnlyEverNameTheirOwnTable) {
    CreateReadingsTable("SAFE01");
    // Serials that would break out of an unquoted or badly quoted table name.
    const std::string weird = "a`b' c%_;";
    CreateReadingsTable(weird);
    const lib::Time t = Past(0);
    auto res = Device::Add_DeviceData(weird, 1, Reading(2, 3, "s", t, 0));
    EXPECT_FALSE(res.err) << res.err.str();
    EXPECT_EQ(stack_env::Sql(schema, "SELECT COUNT(*) FROM `z_device_data_a``b' c%_;`")[0][0], "1");

    // The first two try to close the quoted name and append statements. "SAFE0_" and "SAFE%" would
    // match SAFE01 if read as patterns. The run of 60 letters makes a name of 74 characters,
    // longer than the server's 64-character limit.
    const std::string attacks[] = {
        "SAFE01` (t_id,t_t,t_rh,t_site,t_time,t_sp) VALUES (9,9,9,'x',NOW(),0); DROP TABLE "
        "`z_device_data_SAFE01",
        "SAFE01`; DROP TABLE `z_device_data_SAFE01",
        "SAFE0_",
        "SAFE%",
        std::string(60, 'L'),
    };
    for (const std::string& sn : attacks) {
        auto r = Device::Add_DeviceData(sn, 9, Reading(9, 9, "x", t, 0));
        EXPECT_TRUE(r.err) << sn;
        EXPECT_FALSE(r.replaced);
        // No cache entry is made for any of them either.
        EXPECT_FALSE(RedisGet("redis_DeviceData:" + sn + "|9")) << sn;
    }
    // SAFE01 is still empty, so none of the serials reached it.
    EXPECT_EQ(stack_env::Sql(schema, "SELECT COUNT(*) FROM z_device_data_SAFE01")[0][0], "0");
}

TEST_F(DeviceData, CacheKeepsTheNewestReadingAndNeverAFutureTime) {
    const lib::Time base = Past(0);
    // If the key is absent, the empty string fails to decode and the EXPECT reports it.
    auto cached_time = [](const std::string& key) {
        Device::DeviceData_R r{};
        EXPECT_TRUE(cache::Decode(RedisGet("redis_DeviceData:" + key).value_or(""), r));
        return r.T_time;
    };
    // An empty return string means success.
    ASSERT_EQ(Device::RedisDeviceData_Set("ORD01", 1, Reading(1, 1, "", base, 0)), "");

    struct Case {
        const char* what;
        std::int64_t offset;
        std::int64_t want_offset;  // of the cached time after the offer
    };
    // The cases run in order against the same key, each starting from the state the previous one
    // left: -2 is dropped and 0 stays; +2 replaces; +2 again replaces, because the same second
    // counts; +1 is now older than 2 and is dropped.
    const Case cases[] = {
        {"older than cached: dropped", -2, 0},
        {"newer: replaces", 2, 2},
        {"same second as cached: replaces", 2, 2},
        {"older again: dropped", 1, 2},
    };
    for (const auto& c : cases) {
        lib::Time t = lib::Time::FromUnix(base.Unix() + c.offset);
        // T_t carries the offset, so the cached entries of the cases differ in their values as
        // well as their times.
        EXPECT_EQ(Device::RedisDeviceData_Set("ORD01", 1, Reading(c.offset, 0, c.what, t, 0)), "");
        EXPECT_EQ(cached_time("ORD01|1").Unix(), base.Unix() + c.want_offset) << c.what;
    }
    EXPECT_GT(std::stoll(stack_env::Redis(redis_db, {"TTL", "redis_DeviceData:ORD01|1"}).value()),
              3590);

    // With an entry present, a reading stamped in the future is cached with the current time.
    const lib::Time future = lib::Time::FromUnix(lib::Now().Unix() + 3600);
    const lib::Time before = lib::Now();
    EXPECT_EQ(Device::RedisDeviceData_Set("ORD01", 1, Reading(7, 7, "future", future, 0)), "");
    const lib::Time after = lib::Now();
    const lib::Time got = cached_time("ORD01|1");
    // The cached time must fall between the clock reads taken just before and just after the call,
    // so it is the current time, not the future one.
    EXPECT_GE(got.UnixNano(), before.UnixNano());
    EXPECT_LE(got.UnixNano(), after.UnixNano());

    // Without an entry, the first reading keeps its own time, even a future one.
    EXPECT_EQ(Device::RedisDeviceData_Set("ORD01", 2, Reading(7, 7, "future", future, 0)), "");
    // Sensor 2 had no entry yet, so the future time is stored as sent.
    EXPECT_EQ(cached_time("ORD01|2"), future);
}

TEST_F(DeviceData, HistoryRowKeepsTheReplacedValues) {
    Device::DeviceDataOld old{};
    old.T_sn = "HIS01";
    old.T_id = 2;
    old.T_t = 4.5f;
    old.T_rh = 60;
    old.T_Site = "a'b";
    old.T_time = lib::Time::FromUnix(1700000000);
    old.T_operation = 2;
    auto [id, err] = Device::Add_DeviceDataOld(old);
    ASSERT_FALSE(err) << err.str();
    ASSERT_GT(id, 0);
    auto rows = stack_env::Sql(
        schema, fmt::format("SELECT t_sn, t_id, t_t, t_rh, t__site, t_time, t_operation, t_uuid, "
                            "create_time IS NOT NULL FROM device_data_old WHERE ID = {}",
                            id));
    ASSERT_EQ(rows.size(), 1u);
    // Fields not set on the record come back empty, such as t_uuid, and create_time is filled by
    // the store.
    EXPECT_EQ(rows[0], (stack_env::SqlRow{"HIS01", "2", "4.5", "60", "a'b", "2023-11-15 06:13:20",
                                          "2", "", "1"}));
}

}  // namespace
