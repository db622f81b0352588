// Parameter records and device tasks against the local MariaDB and Redis: the sets in force and
// their change detection, the sensor parameter cache, the send states of change requests (only
// the answering device's own requests are dropped), and the task periods.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "cache/codec.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Device/DeviceTask.h"
#include "models/Device/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

std::string schema;
int redis_db = 0;
std::filesystem::path log_dir;

// Passed to store_fixture::UseScratchStore in SetUpTestSuite, then read by every helper below, so
// the helpers only work once the suite has been set up.
std::string Log(const char* channel) {
    return store_fixture::ReadLog(log_dir, channel);
}

// Yields no value when the key is absent, which is how the tests tell that nothing was cached.
std::optional<std::string> RedisGet(const std::string& key) {
    return stack_env::Redis(redis_db, {"GET", key});
}

// Returns a single result as text, so every comparison against it uses strings such as "1" or
// "8.010000228881836".
std::string One(const std::string& sql) {
    return store_fixture::One(schema, sql);
}

// A set in force as a device would report it (T_State 1). The change-detection cases alter one
// field at a time starting from these values.
Device::DeviceParameter Reported(const std::string& sn) {
    Device::DeviceParameter p{};
    p.T_sn = sn;
    p.T_name = "冷库1";
    p.T_saveT = 60;
    p.T_overA = 1;
    p.T_btname = "BT-1";
    p.T_speed = 5;
    p.T_SendState = 1;
    p.T_State = 1;
    return p;
}

// T_Tupper starts at 8.0f so the test can later move it by a tiny amount to 8.01f and show that
// the comparison is exact.
Device::DeviceSensorParameter ReportedSensor(const std::string& sn, std::int64_t id) {
    Device::DeviceSensorParameter p{};
    p.T_sn = sn;
    p.T_id = id;
    p.T_name = "探头";
    p.T_Tlower = -20.5f;
    p.T_Tupper = 8.0f;
    p.T_RHlower = 10;
    p.T_RHupper = 90;
    p.T_enprel = 1;
    p.T_en = 1;
    p.T_free = 1;
    p.T_State = 1;
    return p;
}

// A change request as the platform's other service inserts it.
std::int64_t InsertRequest(const std::string& table, const std::string& sn, std::int64_t sensor,
                           std::int64_t send_state) {
    // Only the sensor table has t_id, so for device_parameter the sensor argument is dropped. For
    // example, ("device_parameter", "DP02", 0, 0) inserts ('DP02', 2, 0, NOW(), NOW()).
    const std::string sensor_col = table == "device_sensor_parameter" ? "t_id, " : "";
    const std::string sensor_val =
        table == "device_sensor_parameter" ? fmt::format("{}, ", sensor) : "";
    // t__state 2 marks a change request, not a set in force, so Read_DeviceParameter and
    // Read_DeviceSensorParameter must not return it.
    stack_env::Sql(schema, fmt::format("INSERT INTO {} (t_sn, {}t__state, t__send_state, "
                                       "create_time, update_time) VALUES ('{}', {}2, {}, NOW(), "
                                       "NOW())",
                                       table, sensor_col, sn, sensor_val, send_state));
    // The new row's id is taken as the table's largest ID, which holds only while nothing else
    // inserts into that table at the same time.
    return std::stoll(One("SELECT MAX(ID) FROM " + table));
}

// The expectations use 0 for a waiting request and 3 for a waiting request that an answer dropped.
std::string SendState(const std::string& table, std::int64_t id) {
    return One(fmt::format("SELECT t__send_state FROM {} WHERE ID = {}", table, id));
}

class DeviceParameters : public ::testing::Test {
  protected:
    // The order matters: logs come first so setup is logged, then the scratch schema and Redis
    // database, then the connection, then Device::Init for the caches, and last RunSyncdb to
    // create the tables. RegisterDataBase and RunSyncdb return an error that is false on success,
    // while Init returns true.
    static void SetUpTestSuite() {
        log_dir = store_fixture::InitLogs("models_device_parameter_logs");
        store_fixture::UseScratchStore(schema, redis_db);
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        ASSERT_TRUE(Device::Init());
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    static void TearDownTestSuite() { store_fixture::Remove(schema, log_dir); }
};

TEST_F(DeviceParameters, DeviceReportIsStoredOnlyWhenAParameterChanged) {
    // Counts every stored row for DP01 rather than reading the set in force, so each stored offer
    // shows up as one more row.
    auto count = [] { return One("SELECT COUNT(*) FROM device_parameter WHERE t_sn = 'DP01'"); };
    EXPECT_EQ(Device::Read_DeviceParameter("DP01").second, models::Found::No);

    Device::DeviceParameter p = Reported("DP01");
    // With nothing in force to compare against, the first report is stored.
    EXPECT_EQ(Device::Add_DeviceParameter_fun(p), true);  // first report
    EXPECT_EQ(count(), "1");

    // The cases change the same p one after another, so each one is compared with the state the
    // previous case left.
    struct Case {
        const char* what;
        void (*change)(Device::DeviceParameter&);
        bool stored;
    };
    const Case cases[] = {
        {"identical", [](Device::DeviceParameter&) {}, false},
        {"only bookkeeping fields differ",
         [](Device::DeviceParameter& r) {
             // T_uuid, T_Msid and T_SendState are left out of change detection, so this case
             // stores nothing.
             r.T_uuid = "someone";
             r.T_Msid = 123;
             r.T_SendState = 0;
         },
         false},
        {"name differs", [](Device::DeviceParameter& r) { r.T_name = "冷库2"; }, true},
        {"btchar differs", [](Device::DeviceParameter& r) { r.T_btchar = 1; }, true},
    };
    // Expected row count: 1 plus one for each stored case, which ends at 3 here.
    int rows = 1;
    for (const auto& c : cases) {
        c.change(p);
        EXPECT_EQ(Device::Add_DeviceParameter_fun(p), c.stored) << c.what;
        if (c.stored) ++rows;
        EXPECT_EQ(count(), std::to_string(rows)) << c.what;
    }
    // The set in force is the newest row, with the values of the last change.
    auto [in_force, found] = Device::Read_DeviceParameter("DP01");
    // Only the newest row counts, so the name and btchar from the last two cases show up together.
    ASSERT_EQ(found, models::Found::Yes);
    EXPECT_EQ(in_force.T_name, "冷库2");
    EXPECT_EQ(in_force.T_btchar, 1);
    EXPECT_EQ(in_force.T_State, 1);

    // Change requests are not in force.
    InsertRequest("device_parameter", "DP02", 0, 0);
    // DP02 has only a state-2 request, so there is no set in force for it.
    EXPECT_EQ(Device::Read_DeviceParameter("DP02").second, models::Found::No);
}

TEST_F(DeviceParameters, SensorParametersInForceAreCachedAndComparedExactly) {
    // Whatever the caller says, a row in force with send state 0 is inserted and cached.
    Device::DeviceSensorParameter p = ReportedSensor("SP01", 1);
    // These values contradict what the stored row should hold. The check below shows
    // Add_DeviceSensorParameter overrides them to state 1 and send state 0.
    p.T_State = 2;
    p.T_SendState = 1;
    auto [id, ok] = Device::Add_DeviceSensorParameter(p);
    ASSERT_TRUE(ok);
    EXPECT_EQ(One(fmt::format("SELECT CONCAT(t__state, '/', t__send_state) FROM "
                              "device_sensor_parameter WHERE ID = {}",
                              id)),
              "1/0");
    // Sensor entries are keyed as "serial|sensor id".
    auto [cached, hit] = Device::Redis_DeviceSensorParameter_Get("SP01|1");
    ASSERT_TRUE(hit);
    EXPECT_EQ(cached.Id, id);
    EXPECT_EQ(cached.T_State, 1);
    EXPECT_EQ(cached.T_SendState, 0);
    // The threshold sits ten seconds below 28800, which allows for the time the test takes after
    // the entry was written.
    EXPECT_GT(
        std::stoll(
            stack_env::Redis(redis_db, {"TTL", "redis_DeviceSensorParameter:SP01|1"}).value()),
        28790);

    auto count = [] {
        return One("SELECT COUNT(*) FROM device_sensor_parameter WHERE t_sn = 'SP01'");
    };
    p = ReportedSensor("SP01", 1);
    // An identical report stores nothing. A report that differs only in T_Msid, one of the
    // bookkeeping fields, also stores nothing.
    EXPECT_EQ(Device::Add_DeviceSensorParameter_fun(p), false);
    p.T_Msid = 77;
    EXPECT_EQ(Device::Add_DeviceSensorParameter_fun(p), false);
    EXPECT_EQ(count(), "1");

    // 8.01f differs from 8.0f by less than 0.01 and still counts as a change, so the fields are
    // compared exactly, with no tolerance.
    p.T_Tupper = 8.01f;
    EXPECT_EQ(Device::Add_DeviceSensorParameter_fun(p), true);
    EXPECT_EQ(count(), "2");
    EXPECT_EQ(Device::Read_DeviceSensorParameter("SP01", 1).first.T_Tupper, 8.01f);
    // The column holds the float widened to double, so 8.01f reads back as 8.010000228881836. The
    // check at 176 compares in float and matches.
    EXPECT_EQ(One("SELECT t__tupper FROM device_sensor_parameter WHERE t_sn = 'SP01' ORDER BY ID "
                  "DESC LIMIT 1"),
              "8.010000228881836");

    // On a cache miss the newest row in force is read and cached.
    stack_env::Redis(redis_db, {"DEL", "redis_DeviceSensorParameter:SP01|1"});
    // After the DEL the read goes to the table and must pick the newest row in force (8.01, not
    // the first 8.0 row), then cache it again.
    auto [read, found] = Device::Read_DeviceSensorParameter("SP01", 1);
    ASSERT_EQ(found, models::Found::Yes);
    EXPECT_EQ(read.T_Tupper, 8.01f);
    EXPECT_TRUE(RedisGet("redis_DeviceSensorParameter:SP01|1"));

    // A sensor with only change requests has no set in force, and nothing is cached.
    InsertRequest("device_sensor_parameter", "SP01", 4, 0);
    // Sensor 4 has only a state-2 request, so the read returns No and nothing is cached.
    EXPECT_EQ(Device::Read_DeviceSensorParameter("SP01", 4).second, models::Found::No);
    EXPECT_FALSE(RedisGet("redis_DeviceSensorParameter:SP01|4"));
}

TEST_F(DeviceParameters, AnsweredDeviceRequestDropsOnlyThatDevicesWaitingRequests) {
    const std::string t = "device_parameter";
    // Two requests wait for ABCD, beside one confirmed and one refused. The serials ABCDE, ABC and
    // AB%D show that matching is by exact equality, not by prefix or LIKE pattern.
    const std::int64_t older = InsertRequest(t, "ABCD", 0, 0);
    const std::int64_t newest = InsertRequest(t, "ABCD", 0, 0);
    const std::int64_t confirmed = InsertRequest(t, "ABCD", 0, 1);
    const std::int64_t refused = InsertRequest(t, "ABCD", 0, 2);
    const std::int64_t longer = InsertRequest(t, "ABCDE", 0, 0);
    const std::int64_t shorter = InsertRequest(t, "ABC", 0, 0);
    const std::int64_t wild = InsertRequest(t, "AB%D", 0, 0);

    // Only the newest waiting request is offered, even though `older` is waiting too.
    auto [waiting, werr] = Device::Read_DeviceParameter_SN_T_SendState_0("ABCD");
    ASSERT_FALSE(werr);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].Id, newest);

    // The command carrying it stores its message id; the answer finds the row by it.
    waiting[0].T_Msid = 4242;
    // Only the T_Msid column is written, and the answer later finds the row by that id.
    ASSERT_TRUE(Device::Update_DeviceParameter(waiting[0], {"T_Msid"}));
    auto [answered, err] = Device::Read_DeviceParameter_SN_Msid("ABCD", 4242);
    ASSERT_FALSE(err) << err.str();
    EXPECT_EQ(answered.Id, newest);
    answered.T_SendState = 1;
    // The return value is not checked here; the send-state table below verifies the write.
    Device::Update_DeviceParameter_(answered);

    // Marks every other waiting request of exactly ABCD with 3. The log must report one affected
    // row, which is `older`.
    Device::UPDATE_DeviceParameter_SN_T_SendState_2_sql("ABCD");
    // "AB%" equals no stored serial, so even the AB%D row stays at 0.
    Device::UPDATE_DeviceParameter_SN_T_SendState_2_sql("AB%");  // matches no serial exactly
    EXPECT_NE(Log("logx").find("mysql row affected nums:  1"), std::string::npos);

    // The answered row keeps 1, the refused row keeps 2, and the rows of other serials stay at 0.
    const std::pair<std::int64_t, const char*> want[] = {
        {older, "3"},  {newest, "1"},  {confirmed, "1"}, {refused, "2"},
        {longer, "0"}, {shorter, "0"}, {wild, "0"},
    };
    for (const auto& [id, state] : want) EXPECT_EQ(SendState(t, id), state) << "row " << id;
    EXPECT_TRUE(Device::Read_DeviceParameter_SN_T_SendState_0("ABCD").first.empty());

    // An id that no row carries: the no-row error, logged once.
    auto [none, err2] = Device::Read_DeviceParameter_SN_Msid("ABCD", 999);
    // An Msid that no row carries returns an error flagged no_row rather than an empty success.
    EXPECT_TRUE(err2.no_row);
    const std::string general = Log("logx");
    EXPECT_NE(general.find("Read_DeviceParameter_SN_Msid: <QuerySeter> no row found"),
              std::string::npos);
}

TEST_F(DeviceParameters, AnsweredSensorRequestDropsOnlyThatSensorsWaitingRequests) {
    const std::string t = "device_sensor_parameter";
    // Sensor 1 of WXYZ gets three waiting requests and one refused one. Sensor 2 and the longer
    // serial WXYZ9 must come through untouched.
    const std::int64_t s1_old = InsertRequest(t, "WXYZ", 1, 0);
    const std::int64_t s1_mid = InsertRequest(t, "WXYZ", 1, 2);
    const std::int64_t s1_new = InsertRequest(t, "WXYZ", 1, 0);
    const std::int64_t s1_newest = InsertRequest(t, "WXYZ", 1, 0);
    const std::int64_t s2 = InsertRequest(t, "WXYZ", 2, 0);
    const std::int64_t other = InsertRequest(t, "WXYZ9", 1, 0);

    // Returns distinct (serial, sensor) pairs that still have waiting requests: sensors 1 and 2 of
    // WXYZ, and nothing for WXYZ9.
    auto [pairs, perr] = Device::Read_DeviceSensorParameter_SN_T_SendState_0_sql("WXYZ");
    ASSERT_FALSE(perr);
    EXPECT_EQ(pairs,
              (std::vector<std::pair<std::string, std::string>>{{"WXYZ", "1"}, {"WXYZ", "2"}}));
    // The logged query shows the serial compared by `=`, not by LIKE.
    EXPECT_NE(Log("logx").find("SELECT DISTINCT `t_sn`, `t_id` FROM `device_sensor_parameter` "
                               "WHERE `t_sn` = 'WXYZ' AND"),
              std::string::npos);
    // A quote injection and the LIKE wildcards % and _ must match no row, both in the read and in
    // the update. The want table below confirms that no state moved.
    for (const char* hostile : {"WXYZ' OR '1'='1", "WXYZ%", "WXY_"}) {
        EXPECT_TRUE(Device::Read_DeviceSensorParameter_SN_T_SendState_0_sql(hostile).first.empty())
            << hostile;
        Device::UPDATE_DeviceSensorParamete_SN_T_SendState_2_sql(hostile, "1");
    }
    // Three rows come back, newest first: s1_newest, s1_new, s1_mid. s1_old, the oldest, is not
    // among them.
    auto [three, terr] = Device::Read_DeviceSensorParameter_SN_T_id("WXYZ", 1);
    ASSERT_FALSE(terr);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].Id, s1_newest);
    EXPECT_EQ(three[1].Id, s1_new);
    EXPECT_EQ(three[2].Id, s1_mid);

    three[0].T_Msid = 5151;
    ASSERT_TRUE(Device::Update_DeviceSensorParameter(three[0], {"T_Msid"}));
    // The lookup is by serial and Msid only; no sensor id is passed.
    auto [answered, found] = Device::Read_DeviceSensorParameter_SN_T_id_Msid("WXYZ", 5151);
    ASSERT_EQ(found, models::Found::Yes);
    EXPECT_EQ(answered.Id, s1_newest);
    answered.T_SendState = 1;
    ASSERT_TRUE(Device::Update_DeviceSensorParameter(answered, {"T_SendState"}));
    EXPECT_FALSE(RedisGet("redis_DeviceSensorParameter:WXYZ|1"));  // requests are never cached

    // For sensor 1 this drops s1_old and s1_new (to 3). s1_mid keeps 2, s1_newest keeps 1, and s2
    // and other stay at 0.
    Device::UPDATE_DeviceSensorParamete_SN_T_SendState_2_sql("WXYZ", "1");
    const std::pair<std::int64_t, const char*> want[] = {
        {s1_old, "3"}, {s1_mid, "2"}, {s1_new, "3"}, {s1_newest, "1"}, {s2, "0"}, {other, "0"},
    };
    for (const auto& [id, state] : want) EXPECT_EQ(SendState(t, id), state) << "row " << id;
    // No row carries Msid 1.
    EXPECT_EQ(Device::Read_DeviceSensorParameter_SN_T_id_Msid("WXYZ", 1).second, models::Found::No);
}

TEST_F(DeviceParameters, TaskPeriodsAreInsertedClosedAndReadNewestFirst) {
    EXPECT_EQ(Device::Read_DeviceTask_All_Limit_1("TASK01").second, models::Found::No);

    // The print falls 3600 seconds, one hour, after the start.
    const lib::Time start = lib::Time::FromUnix(1700000000);
    const lib::Time print = lib::Time::FromUnix(1700003600);
    Device::DeviceTask first{};
    first.T_sn = "TASK01";
    first.T_Ut_start = start;
    first.T_Ut = start;
    first.T_State = 1;
    auto [id1, err1] = Device::Add_DeviceTask(first);
    ASSERT_FALSE(err1) << err1.str();
    // A newly added period is open, with t__ut_end stored as NULL.
    EXPECT_EQ(One(fmt::format("SELECT t__ut_end IS NULL FROM device_task WHERE ID = {}", id1)),
              "1");

    // A print splits the open period: the closed part gets state 3, the new row repeats the start.
    auto [open, found] = Device::Read_DeviceTask_All_Limit_1("TASK01");
    ASSERT_EQ(found, models::Found::Yes);
    EXPECT_EQ(open.Id, id1);
    // A NULL end column reads back as a zero time.
    EXPECT_TRUE(open.T_Ut_end.IsZero());
    EXPECT_EQ(open.T_Ut_start, start);
    open.T_Ut_end = print;
    open.T_State = 3;
    Device::Update_DeviceTask(open);
    Device::DeviceTask second{};
    second.T_sn = "TASK01";
    // The new open row keeps the original start time; T_Ut records the print time.
    second.T_Ut_start = open.T_Ut_start;
    second.T_Ut = print;
    second.T_State = 1;
    auto [id2, err2] = Device::Add_DeviceTask(second);
    ASSERT_FALSE(err2);

    // Columns are 0 ID, 1 t_sn, 2 t__ut_start, 3 t__ut_end, 4 t__ut, 5 t__state. Times are
    // compared through Local19, the form the rows come back in.
    auto rows = stack_env::Sql(schema,
                               "SELECT ID, t_sn, t__ut_start, t__ut_end, t__ut, t__state "
                               "FROM device_task ORDER BY ID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], print.Local19());
    EXPECT_EQ(rows[0][5], "3");
    EXPECT_EQ(rows[1][2], start.Local19());
    EXPECT_EQ(rows[1][3], std::nullopt);
    EXPECT_EQ(rows[1][4], print.Local19());
    // The higher ID is the newest, so the second row is returned.
    auto [newest, found2] = Device::Read_DeviceTask_All_Limit_1("TASK01");
    ASSERT_EQ(found2, models::Found::Yes);
    EXPECT_EQ(newest.Id, id2);
}

}  // namespace
