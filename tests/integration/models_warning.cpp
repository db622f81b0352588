// The alarm record group against the local MariaDB and Redis: the warning table's layout, the
// fill rules of inserts, device log entries, monthly send tables, the notice counters and the
// alarm type names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cache/codec.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "models/Device/Device.h"
#include "models/Device/init.h"
#include "models/Warning/Warning.h"
#include "models/Warning/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

// Scratch schema name and Redis database number, filled by UseScratchStore in SetUpTestSuite and
// read by every helper below, so no helper works before the suite is set up.
std::string schema;
int redis_db = 0;
// Directory of the log channel files; tests search these files for substrings, so messages from
// earlier tests in the suite are still present.
std::filesystem::path log_dir;

std::string GeneralLog() {
    return store_fixture::ReadLog(log_dir, "logx");
}

// The second column of the SHOW CREATE TABLE row holds the full DDL text. Tests look for column
// and key fragments in it, so the check does not depend on column order. A NULL there becomes "".
std::string CreateTable(const std::string& table) {
    auto rows = stack_env::Sql(schema, "SHOW CREATE TABLE `" + table + "`");
    return rows.at(0).at(1).value_or("");
}

// A count of exactly "1" in information_schema means the table exists in the scratch schema. Any
// other value, or a missing cell read as "0", means it does not.
bool TableExists(const std::string& table) {
    auto rows =
        stack_env::Sql(schema, fmt::format("SELECT COUNT(*) FROM information_schema.tables WHERE "
                                           "table_schema = '{}' AND table_name = '{}'",
                                           schema, table));
    return rows.at(0).at(0).value_or("0") == "1";
}

// Raw read of a counter key, with the same "redis_WarningNum:" prefix the model adds. An absent
// key gives no value, which the no-length interval test relies on.
std::optional<std::string> RedisGet(const std::string& key) {
    return stack_env::Redis(redis_db, {"GET", "redis_WarningNum:" + key});
}

// Parses the TTL reply in seconds. value() throws if Redis gave no reply. Redis answers -2 for a
// missing key and -1 for a key with no expiry.
std::int64_t RedisTtl(const std::string& key) {
    return std::stoll(stack_env::Redis(redis_db, {"TTL", "redis_WarningNum:" + key}).value());
}

// A registered, in-service device row.
void InsertDevice(const std::string& sn, std::int64_t pid, const std::string& name) {
    // t__state 1 with NOW() timestamps gives a device row that the company lookup in Add_Warning
    // can find by serial.
    stack_env::Sql(schema,
                   fmt::format("INSERT INTO device (t_sn, t_pid, t_dev_name, t__verify_time, "
                               "t__calibration_time, t__patrol_time, t__state, create_time, "
                               "update_time) VALUES ('{}', {}, '{}', NOW(), NOW(), NOW(), 1, "
                               "NOW(), NOW())",
                               sn, pid, name));
}

// The suite shares one schema, Redis database and log directory. Tables and keys written by one
// test stay visible to the tests that follow.
class WarningStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Logs are set up first so that messages written during Init land in files the tests can
        // read.
        log_dir = store_fixture::InitLogs("models_warning_logs");
        store_fixture::UseScratchStore(schema, redis_db);
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        ASSERT_TRUE(Device::Init());
        // The type name loader stays asleep until a test wakes it.
        Warning::Set_WarningType_LoaderTiming(std::chrono::hours(1), std::chrono::hours(1));
        ASSERT_TRUE(Warning::Init());
        // Tables are created only after both Init calls, so every model they registered gets its
        // table.
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    // Drops the scratch schema and deletes the log directory after the last test.
    static void TearDownTestSuite() { store_fixture::Remove(schema, log_dir); }
};

// Only t__ut and t_f_ut are expected as DEFAULT NULL; create_time must stay NOT NULL.
TEST_F(WarningStore, TablesFollowTheConventionsWithNullableAlarmTimes) {
    const std::string warning = CreateTable("warning");
    for (const char* part : {
             "`ID` bigint(20) NOT NULL AUTO_INCREMENT",
             "`t_pid` int(11) NOT NULL DEFAULT 0",
             "`t_sn` varchar(256) NOT NULL DEFAULT ''",
             "`t__d_s_name` varchar(256) NOT NULL DEFAULT ''",
             "`t__remark` longtext NOT NULL",
             "`t__ut` datetime DEFAULT NULL",
             "`t_f_ut` datetime DEFAULT NULL",
             "`t__text` longtext NOT NULL",
             "`t__log` longtext NOT NULL",
             "`t__msid` bigint(20) NOT NULL DEFAULT 0",
             "`t__state` int(11) NOT NULL DEFAULT 1",
             "`create_time` datetime NOT NULL",
             "KEY `warning_t__ut` (`t__ut`)",
             "KEY `warning_t_sn` (`t_sn`)",
         }) {
        // On failure, prints the missing fragment together with the whole DDL.
        EXPECT_NE(warning.find(part), std::string::npos) << part << "\n" << warning;
    }
    EXPECT_NE(CreateTable("warning_type").find("`t__tips` longtext NOT NULL"), std::string::npos);
    EXPECT_NE(CreateTable("warning_sand").find("`t__remark` longtext NOT NULL"), std::string::npos);
}

// Traces the four rules of Add_Warning against two devices registered here. Case 1: a 14-byte
// serial with pid 0 takes pid 7 from the device row. Case 2: a given pid of 3 is kept, and an
// empty sensor name becomes the device name. Case 3: the 7-byte "SHORT01" gets no lookup and stays
// at 0. Case 4: sensor id -1 replaces "探头9" with the device name.
TEST_F(WarningStore, AddWarningFillsCompanyAndSensorName) {
    InsertDevice("SN-LONG-000001", 7, "冷库一号");
    InsertDevice("SHORT01", 9, "短号");

    struct Case {
        std::string sn;
        std::int64_t pid, sensor;
        std::string ds_name;
        std::int64_t want_pid;
        std::string want_ds;
    };
    const Case cases[] = {
        {"SN-LONG-000001", 0, 2, "探头2", 7, "探头2"},    // company looked up
        {"SN-LONG-000001", 3, 2, "", 3, "设备名"},        // company given: kept; empty sensor name
        {"SHORT01", 0, 1, "探头1", 0, "探头1"},           // 10 bytes or fewer: no lookup
        {"SN-LONG-000001", 0, -1, "探头9", 7, "设备名"},  // whole device: the device name
    };
    for (const auto& c : cases) {
        Warning::Warning w;
        w.T_sn = c.sn;
        w.T_pid = c.pid;
        w.T_tp = 1;
        w.T_id = c.sensor;
        w.T_D_name = "设备名";
        w.T_DS_name = c.ds_name;
        w.T_Remark = "温度 30.5℃ 上限 25";
        w.T_Ut = lib::Now();
        w.T_fUt = lib::Now();
        w.T_State = 1;
        // Add_Warning returns the new row id and an error, and also writes the id back into w.Id.
        auto [id, err] = Warning::Add_Warning(w);
        ASSERT_FALSE(err) << err.str();
        ASSERT_GT(id, 0);
        EXPECT_EQ(w.Id, id);
        auto rows = stack_env::Sql(
            schema,
            fmt::format("SELECT t_pid, t__d_s_name, t__remark FROM warning WHERE ID = {}", id));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], std::to_string(c.want_pid)) << c.sn << " " << c.pid;
        EXPECT_EQ(rows[0][1], c.want_ds) << c.sn << " " << c.sensor;
        EXPECT_EQ(rows[0][2], "温度 30.5℃ 上限 25");
    }
}

// A long serial with no device row cannot supply a company. The miss goes to the general log, yet
// the row is still inserted with pid 0.
TEST_F(WarningStore, UnknownLongSerialIsLoggedAndStoredWithoutCompany) {
    Warning::Warning w;
    w.T_sn = "SN-NOT-REGISTERED";
    w.T_tp = 1001;
    w.T_id = -1;
    w.T_D_name = "x";
    auto [id, err] = Warning::Add_Warning(w);
    ASSERT_FALSE(err) << err.str();
    EXPECT_EQ(w.T_pid, 0);
    EXPECT_NE(GeneralLog().find("MessageDisconnected 没有该设备： SN-NOT-REGISTERED"),
              std::string::npos);
    auto rows =
        stack_env::Sql(schema, fmt::format("SELECT t_pid, t__ut FROM warning WHERE ID = {}", id));
    EXPECT_EQ(rows.at(0)[0], "0");
    // T_Ut was never set, and that zero time is stored as SQL NULL rather than as a date.
    EXPECT_FALSE(rows.at(0)[1].has_value());  // no time handed in: stored as NULL
}

// Add_DeviceLogs builds the row from the device alone. Type 103, id -1, sensor name equal to the
// device name, state 1, a set t__ut, a NULL t_f_ut and msid 0 are all checked below.
TEST_F(WarningStore, DeviceLogEntryIsStored) {
    Device::Device d;
    d.T_sn = "SN-LOG-0000001";
    d.T_pid = 12;
    d.T_devName = "冷藏车";
    Warning::Warning w = Warning::Add_DeviceLogs(103, d, "主网络|IP:10.0.0.8");
    ASSERT_GT(w.Id, 0);
    EXPECT_EQ(w.T_id, -1);
    EXPECT_EQ(w.T_DS_name, "冷藏车");

    auto rows = stack_env::Sql(
        schema, fmt::format("SELECT t_pid, t_tp, t_sn, t__d_name, t__d_s_name, t_id, t__remark, "
                            "t__state, t__ut IS NOT NULL, t_f_ut, t__msid FROM warning "
                            "WHERE ID = {}",
                            w.Id));
    ASSERT_EQ(rows.size(), 1u);
    // The order follows the SELECT columns. The ninth value "1" is the result of t__ut IS NOT
    // NULL, and std::nullopt is the NULL t_f_ut.
    const stack_env::SqlRow want{
        "12", "103", "SN-LOG-0000001", "冷藏车", "冷藏车", "-1", "主网络|IP:10.0.0.8",
        "1",  "1",   std::nullopt,     "0"};
    EXPECT_EQ(rows[0], want);
}

// Update_Warning takes field names as listed in the struct. Only T_Log is written, so the changed
// T_Remark in memory must not reach the row.
TEST_F(WarningStore, UpdateWarningWritesOnlyTheListedColumns) {
    Warning::Warning w;
    w.T_sn = "S1";
    w.T_tp = 2;
    w.T_Remark = "原始";
    w.T_Ut = lib::Now();
    w.T_State = 1;
    ASSERT_FALSE(Warning::Add_Warning(w).second);

    w.T_Log = "微信-> 张三 发送成功\n";
    w.T_Remark = "不应写入";
    EXPECT_TRUE(Warning::Update_Warning({"T_Log"}, w));
    auto rows = stack_env::Sql(
        schema, fmt::format("SELECT t__log, t__remark FROM warning WHERE ID = {}", w.Id));
    EXPECT_EQ(rows.at(0)[0], "微信-> 张三 发送成功\n");
    EXPECT_EQ(rows.at(0)[1], "原始");
    EXPECT_NE(GeneralLog().find("Number of records updated in database: 1"), std::string::npos);

    // With an unknown field name and Id 0, the update reports false.
    Warning::Warning missing = w;
    missing.Id = 0;
    EXPECT_FALSE(Warning::Update_Warning({"T_No_Such_Field"}, missing));
}

TEST_F(WarningStore, SendRecordCreatesTheMonthTableOnFirstUse) {
    const std::string table = Warning::WarningSandTable(lib::Now());
    ASSERT_FALSE(TableExists(table));

    Warning::WarningSand s;
    // The database assigns the ID on insert, so the 99 is not stored.
    s.Id = 99;  // ignored
    s.T_pid = 4;
    s.T_tp = 3;
    s.T_Ntype = 1;
    s.T_Notice = "13800000000";
    // Quotes and SQL text in the remark must come back byte for byte, and the warning table must
    // still exist afterwards.
    s.T_Remark = "短信 it's \"quoted\"'); DROP TABLE warning; --";
    EXPECT_TRUE(Warning::Add_WarningSand(s));
    s.T_Ntype = 2;
    EXPECT_TRUE(Warning::Add_WarningSand(s));

    ASSERT_TRUE(TableExists(table));
    const std::string def = CreateTable(table);
    EXPECT_NE(def.find("ENGINE=InnoDB"), std::string::npos) << def;
    EXPECT_NE(def.find("`t__remark` longtext"), std::string::npos) << def;
    auto rows = stack_env::Sql(
        schema, fmt::format("SELECT ID, t_pid, t_tp, t__ntype, t__notice, t__remark, "
                            "DATE_FORMAT(create_time, '%Y%m') FROM `{}` ORDER BY ID",
                            table));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0][0], "99");
    EXPECT_EQ(rows[0][1], "4");
    EXPECT_EQ(rows[0][3], "1");
    EXPECT_EQ(rows[1][3], "2");
    EXPECT_EQ(rows[0][4], "13800000000");
    EXPECT_EQ(rows[0][5], s.T_Remark);
    EXPECT_EQ("warning_sand_" + rows[0][6].value_or(""), table);
    EXPECT_TRUE(TableExists("warning"));
}

// The repeat mark returns false on first sight and true while the key lives; it stores an empty
// value for at most 60 s. The administrator mark is the reverse: true first, then false, with
// value "1" and a TTL of about 1800 s. The 1790 floor allows up to 10 s of test delay.
TEST_F(WarningStore, RepeatMarkAndAdministratorMark) {
    EXPECT_FALSE(Warning::Redis_Warning_Repeat_T_sn_Msid("SN1|1234"));
    EXPECT_TRUE(Warning::Redis_Warning_Repeat_T_sn_Msid("SN1|1234"));
    EXPECT_FALSE(Warning::Redis_Warning_Repeat_T_sn_Msid("SN1|1235"));
    EXPECT_EQ(RedisGet("SN1|1234"), "");
    EXPECT_GT(RedisTtl("SN1|1234"), 0);
    EXPECT_LE(RedisTtl("SN1|1234"), 60);

    EXPECT_TRUE(Warning::Redis_WarningToAdmin_Num("A5|SN1|101"));
    EXPECT_FALSE(Warning::Redis_WarningToAdmin_Num("A5|SN1|101"));
    EXPECT_TRUE(Warning::Redis_WarningToAdmin_Num("A6|SN1|101"));
    EXPECT_EQ(RedisGet("A5|SN1|101"), "1");
    EXPECT_GT(RedisTtl("A5|SN1|101"), 1790);
    EXPECT_LE(RedisTtl("A5|SN1|101"), 1800);

    // Expired marks count as first occurrences again.
    stack_env::Redis(redis_db, {"DEL", "redis_WarningNum:SN1|1234"});
    EXPECT_FALSE(Warning::Redis_Warning_Repeat_T_sn_Msid("SN1|1234"));
}

// The counter is stored as "count|end", where end is a Unix time in seconds. A missing key reads
// as (0, 0). The first Num_W with "600" stores "1|now+600" and returns (1, 600).
TEST_F(WarningStore, ChannelCounterKeepsTheEndOfItsFirstInterval) {
    const std::string key = "SN1|2|1|wx";
    EXPECT_EQ(Warning::Redis_Warning_Num(key), std::make_pair(std::int64_t{0}, std::int64_t{0}));

    const std::int64_t before = lib::Now().Unix();
    EXPECT_EQ(Warning::Redis_Warning_Num_W(key, "600"),
              std::make_pair(std::int64_t{1}, std::int64_t{600}));
    const std::string first = RedisGet(key).value_or("");
    ASSERT_EQ(first.substr(0, 2), "1|");
    const std::int64_t end = std::stoll(first.substr(2));
    EXPECT_GE(end, before + 600);
    EXPECT_LE(end, lib::Now().Unix() + 600);
    EXPECT_GT(RedisTtl(key), 590);

    // As if 100 s had passed: the interval ends when it first would.
    const std::int64_t short_end = lib::Now().Unix() + 500;
    stack_env::Redis(redis_db,
                     {"SETEX", "redis_WarningNum:" + key, "500", fmt::format("1|{}", short_end)});
    auto [count, left] = Warning::Redis_Warning_Num_W(key, "600");
    EXPECT_EQ(count, 2);
    EXPECT_GE(left, 495);
    EXPECT_LE(left, 500);
    EXPECT_EQ(RedisGet(key), fmt::format("2|{}", short_end));
    EXPECT_LE(RedisTtl(key), 500);
    EXPECT_GT(RedisTtl(key), 490);

    auto [read_count, read_left] = Warning::Redis_Warning_Num(key);
    EXPECT_EQ(read_count, 2);
    EXPECT_GE(read_left, 490);
    EXPECT_LE(read_left, 500);

    // A value that is not two parts is no counter: a new interval replaces it.
    stack_env::Redis(redis_db, {"SETEX", "redis_WarningNum:" + key, "500", "garbage"});
    EXPECT_EQ(Warning::Redis_Warning_Num(key), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(Warning::Redis_Warning_Num_W(key, "60"),
              std::make_pair(std::int64_t{1}, std::int64_t{60}));
    EXPECT_EQ(RedisGet(key).value_or("").substr(0, 2), "1|");
}

// Intervals of "0", "abc" or "" have no usable length. Every call returns (1, 0), nothing is
// stored, and the failure goes to the error channel. The interval is appended to the key so that
// the cases do not share a key.
TEST_F(WarningStore, IntervalWithoutLengthKeepsNoCounter) {
    struct Case {
        std::string interval;
        std::int64_t want_left;
    };
    for (const Case& c : {Case{"0", 0}, Case{"abc", 0}, Case{"", 0}}) {
        const std::string key = "SN2|1|4|dx" + c.interval;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Warning::Redis_Warning_Num_W(key, c.interval),
                      std::make_pair(std::int64_t{1}, c.want_left))
                << c.interval;
        }
        EXPECT_FALSE(RedisGet(key).has_value()) << c.interval;
        EXPECT_EQ(Warning::Redis_Warning_Num(key),
                  std::make_pair(std::int64_t{0}, std::int64_t{0}));
    }
    const std::string errors = store_fixture::ReadLog(log_dir, "logxE");
    EXPECT_NE(errors.find("Redis_Warning_Num err:"), std::string::npos);
}

// An id with no row reads as "未知报警". A refresh adds or overwrites names from the table, but a row
// deleted from the table keeps its loaded name.
TEST_F(WarningStore, TypeNamesComeFromTheTableAndAreNeverRemoved) {
    EXPECT_EQ(Warning::WarningTypeName(424242), "未知报警");
    stack_env::Sql(schema,
                   "INSERT INTO warning_type (ID, t_name, t__tips) VALUES "
                   "(424242, '温度上限报警', ''), (424243, '湿度上限报警', '')");
    ASSERT_TRUE(Warning::Refresh_WarningType());
    EXPECT_EQ(Warning::WarningTypeName(424242), "温度上限报警");
    EXPECT_EQ(Warning::WarningTypeName(424243), "湿度上限报警");
    EXPECT_EQ(Warning::WarningTypeName(424244), "未知报警");

    stack_env::Sql(schema, "DELETE FROM warning_type WHERE ID = 424243");
    stack_env::Sql(schema, "UPDATE warning_type SET t_name = '超温' WHERE ID = 424242");
    ASSERT_TRUE(Warning::Refresh_WarningType());
    EXPECT_EQ(Warning::WarningTypeName(424242), "超温");
    EXPECT_EQ(Warning::WarningTypeName(424243), "湿度上限报警");
}

TEST_F(WarningStore, LoaderTaskFillsTheNames) {
    stack_env::Sql(schema,
                   "INSERT INTO warning_type (ID, t_name, t__tips) VALUES (525252, "
                   "'设备断电', '')");
    EXPECT_EQ(Warning::WarningTypeName(525252), "未知报警");
    // With the first wait set to zero, the loader runs without the hour's delay set at suite
    // start. The loop below polls for at most 100 × 100 ms, which is 10 s.
    Warning::Set_WarningType_LoaderTiming(std::chrono::milliseconds(0), std::chrono::hours(1));
    // Waits for the task's first load, not for a speed.
    for (int i = 0; i < 100 && Warning::WarningTypeName(525252) == "未知报警"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Warning::WarningTypeName(525252), "设备断电");
    // This banner is written by the loader task when it loads, and shows that the task produced
    // the name.
    EXPECT_NE(GeneralLog().find("[I]  =========== 初始化报警规则 ========="), std::string::npos);
}

TEST_F(WarningStore, RecordCacheForm) {
    Warning::Warning w;
    w.Id = 5;
    w.T_pid = 1;
    w.T_tp = 101;
    w.T_sn = "SN<1>&";
    w.T_D_name = "库";
    w.T_id = -1;
    w.T_DS_name = "库";
    w.T_Remark = "断电";
    w.T_Msid = 1234567890123;
    w.T_State = 3;
    const std::string want =
        R"({"Id":5,"T_pid":1,"T_tp":101,"T_sn":"SN\u003c1\u003e\u0026","T_D_name":"库",)"
        R"("T_id":-1,"T_DS_name":"库","T_Remark":"断电","T_Ut":"0001-01-01T00:00:00Z",)"
        R"("T_fUt":"0001-01-01T00:00:00Z","T_Text":"","T_Log":"","T_Msid":1234567890123,)"
        R"("T_State":3,"CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"})";
    EXPECT_EQ(cache::Encode(w), want);
    Warning::Warning back;
    ASSERT_TRUE(cache::Decode(want, back));
    EXPECT_EQ(back.T_sn, "SN<1>&");
    EXPECT_EQ(back.T_Msid, 1234567890123);
    EXPECT_TRUE(back.T_Ut.IsZero());
}

}  // namespace
