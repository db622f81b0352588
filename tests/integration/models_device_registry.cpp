// The device registry against the local MariaDB and Redis: the cache value of a device, the
// cache-first lookups and write-through updates of devices and sensors, the copy of a device's
// state into its sensors, and the list of unregistered serial numbers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "cache/codec.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSnOld.h"
#include "models/Device/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

std::string schema;
int redis_db = 0;
std::filesystem::path log_dir;

std::string GeneralLog() {
    return store_fixture::ReadLog(log_dir, "logx");
}

// The search restarts one character after each hit, so overlapping hits count: "aa" occurs twice
// in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::optional<std::string> RedisGet(const std::string& key) {
    return stack_env::Redis(redis_db, {"GET", key});
}

// value() throws if the reply is missing. A TTL over 86390 below means a lifetime of 86400 seconds
// less the test's own running time.
std::int64_t RedisTtl(const std::string& key) {
    return std::stoll(stack_env::Redis(redis_db, {"TTL", key}).value());
}

std::string One(const std::string& sql) {
    return store_fixture::One(schema, sql);
}

// The three datetime columns are filled with NOW() because the schema declares them NOT NULL. 'old
// site' marks data the lookups must carry back.
void InsertDevice(const std::string& sn, std::int64_t state, const std::string& name) {
    stack_env::Sql(schema, fmt::format("INSERT INTO device (t_sn, t_dev_name, t__state, t__site, "
                                       "t__verify_time, t__calibration_time, t__patrol_time, "
                                       "create_time, update_time) VALUES ('{}', '{}', {}, 'old "
                                       "site', NOW(), NOW(), NOW(), NOW(), NOW())",
                                       sn, name, state));
}

// 'own site' marks a value that must survive unless a device's state is copied into the sensor.
void InsertSensor(const std::string& sn, std::int64_t id, std::int64_t state) {
    stack_env::Sql(schema, fmt::format("INSERT INTO device_sensor (t_sn, t_id, t_name, t__state, "
                                       "t_online, t__site, create_time, update_time) VALUES "
                                       "('{}', {}, 'sensor {}', {}, 1, 'own site', NOW(), NOW())",
                                       sn, id, id, state));
}

class DeviceRegistry : public ::testing::Test {
  protected:
    // The time zone is set before anything writes a time, so CreateTime and T_VerifyTime encode
    // with +08:00 as the expected JSON shows.
    static void SetUpTestSuite() {
        // Cached date-times carry the local offset; pin it so the expected texts hold anywhere.
        store_fixture::SetTimeZone("Asia/Shanghai");
        log_dir = store_fixture::InitLogs("models_device_registry_logs");
        store_fixture::UseScratchStore(schema, redis_db);
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        ASSERT_TRUE(Device::Init());
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    static void TearDownTestSuite() { store_fixture::Remove(schema, log_dir); }
};

TEST_F(DeviceRegistry, TablesFollowTheColumnDefinitions) {
    // Takes the second column of the first row of SHOW CREATE TABLE, the DDL text. A NULL becomes
    // "", which makes every find below fail.
    auto create = [](const std::string& t) {
        return stack_env::Sql(schema, "SHOW CREATE TABLE `" + t + "`").at(0).at(1).value_or("");
    };
    const std::string device = create("device");
    for (const char* part :
         {"`t_sn` varchar(256) NOT NULL", "`t_protocol` int(11) NOT NULL DEFAULT 1",
          "`t__verify_time` datetime NOT NULL", "`t__site` varchar(200) NOT NULL DEFAULT ''",
          "`t__state` int(11) NOT NULL DEFAULT 1", "PRIMARY KEY (`t_sn`)",
          "KEY `device_t_online_s` (`t_online_s`)"}) {
        EXPECT_NE(device.find(part), std::string::npos) << part << "\n" << device;
    }
    const std::string sensor = create("device_sensor");
    // Unlike device, which is keyed by t_sn, device_sensor has an auto-increment ID.
    for (const char* part :
         {"`ID` int(11) NOT NULL AUTO_INCREMENT", "`t__class` varchar(256) NOT NULL DEFAULT ''",
          "`t_datashow` int(11) NOT NULL DEFAULT 1", "`t_3dview` varchar(256)",
          "KEY `device_sensor_t__state` (`t__state`)"}) {
        EXPECT_NE(sensor.find(part), std::string::npos) << part << "\n" << sensor;
    }
}

TEST_F(DeviceRegistry, CacheValueIsTheRecordJsonAndReadsBack) {
    Device::Device d{};
    d.T_sn = "JSON01";
    d.T_pid = 12;
    d.T_devName = "冷库<A&B>";
    d.T_protocol = 3;
    d.T_mqttid = "gw1";
    // 1700000000 s plus 123400000 ns is 06:13:20.1234 at +08:00. Trailing zeros of the fraction
    // are dropped in the text.
    d.T_VerifyTime = lib::Time::FromUnix(1700000000, 123400000);
    d.T_ist = 1;
    d.T_ish = 1;
    d.T_Dattery = 87;
    d.T_Site = "31.2,121.4";
    d.T_monitor = 1;
    d.T_online = 1;
    d.T_online_s = 2;
    d.T_State = 1;
    d.T_model = "M9";
    d.T_rssi = "-71";
    d.CreateTime = lib::Time::FromUnix(1700000000);

    // Redis_Set reports success with an empty string.
    ASSERT_EQ(Device::Redis_Set("JSON01", d), "");
    // Unset times encode as 0001-01-01T00:00:00Z. Every field appears, empty strings included.
    const char* expected =
        R"({"T_sn":"JSON01","T_pid":12,"T_devName":"冷库\u003cA\u0026B\u003e","T_protocol":3,)"
        R"("T_mqttid":"gw1","T_VerifyTime":"2023-11-15T06:13:20.1234+08:00",)"
        R"("T_CalibrationTime":"0001-01-01T00:00:00Z","T_PatrolTime":"0001-01-01T00:00:00Z",)"
        R"("T_ist":1,"T_ish":1,"T_Dattery":87,"T_Site":"31.2,121.4","T_monitor":1,"T_online":1,)"
        R"("T_online_s":2,"T_State":1,"T_model":"M9","T_sver":"","T_hver":"","T_imei":"",)"
        R"("T_iccid":"","T_rssi":"-71","CreateTime":"2023-11-15T06:13:20+08:00",)"
        R"("UpdateTime":"0001-01-01T00:00:00Z"})";
    EXPECT_EQ(RedisGet("redis_Device:JSON01").value_or(""), expected);
    EXPECT_GT(RedisTtl("redis_Device:JSON01"), 86390);

    auto [back, hit] = Device::Redis_Get("JSON01");
    ASSERT_TRUE(hit);
    // Decoding the entry and encoding it again reproduces the same text byte for byte.
    EXPECT_EQ(cache::Encode(back), expected);

    // A value written by another service with a broken field is still a hit; that field is zero.
    stack_env::Redis(redis_db, {"SET", "redis_Device:JSON02",
                                R"({"T_sn":"JSON02","T_pid":"x","T_Dattery":5,"Extra":1})"});
    // The non-numeric T_pid decodes as 0 and the unknown "Extra" is ignored, yet the entry still
    // counts as a hit.
    auto [partial, hit2] = Device::Redis_Get("JSON02");
    EXPECT_TRUE(hit2);
    EXPECT_EQ(partial.T_sn, "JSON02");
    EXPECT_EQ(partial.T_pid, 0);
    EXPECT_EQ(partial.T_Dattery, 5);

    auto [missing, hit3] = Device::Redis_Get("JSON03");
    EXPECT_FALSE(hit3);
    EXPECT_EQ(missing.T_sn, "");
}

TEST_F(DeviceRegistry, LookupFillsTheCacheAndTrustsItUntilRewritten) {
    InsertDevice("LOOK01", 1, "first name");
    // The first read comes from the table and writes the cache with a one-day lifetime.
    auto [d, err] = Device::Read_Device_ByT_sn("LOOK01");
    ASSERT_FALSE(err) << err.str();
    EXPECT_EQ(d.T_devName, "first name");
    EXPECT_EQ(d.T_protocol, 1);  // column default
    EXPECT_GT(RedisTtl("redis_Device:LOOK01"), 86390);

    // Taken out of service in the table: the cached record is still returned.
    stack_env::Sql(schema,
                   "UPDATE device SET t__state = 2, t_dev_name = 'renamed' WHERE t_sn = 'LOOK01'");
    // The cache is read before the table, so the old name and state 1 persist until the entry is
    // rewritten or expires.
    auto [cached, err2] = Device::Read_Device_ByT_sn("LOOK01");
    EXPECT_FALSE(err2);
    EXPECT_EQ(cached.T_devName, "first name");
    EXPECT_EQ(cached.T_State, 1);

    // The table read alone requires state 1; unregistered and hostile serials find nothing and
    // leave no cache entry.
    InsertDevice("LOOK02", 2, "retired");
    // A retired device, an unknown serial, a quote, a LIKE wildcard and a backtick must each miss.
    for (const std::string sn : {"LOOK02", "NOPE01", "' OR '1'='1", "LOOK%", "x`y"}) {
        const std::string line = "Read_Device_ByT_sn <QuerySeter> no row found";
        const std::size_t before = Count(GeneralLog(), line);
        auto [none, e] = Device::Read_Device_ByT_sn(sn);
        EXPECT_TRUE(e.no_row) << sn << ": " << e.str();
        // Even on a miss the record comes back carrying the asked serial and T_State 1.
        EXPECT_EQ(none.T_sn, sn);
        EXPECT_EQ(none.T_State, 1);
        EXPECT_EQ(none.T_devName, "");
        EXPECT_FALSE(RedisGet("redis_Device:" + sn).has_value()) << sn;
        // Each miss adds the no-row line to the log exactly once.
        EXPECT_EQ(Count(GeneralLog(), line), before + 1) << sn;
    }
}

TEST_F(DeviceRegistry, UpdateWritesListedColumnsAndTheWholeRecordToTheCache) {
    InsertDevice("UPD01", 1, "name");
    auto [d, err] = Device::Read_Device_ByT_sn("UPD01");
    ASSERT_FALSE(err);

    d.T_Site = "new site";
    d.T_Dattery = 42;  // changed in memory, not listed
    // Only T_Site reaches the table, so t__dattery stays 0 there. The cache receives the whole
    // record, so it holds 42 and now differs from the table.
    ASSERT_TRUE(Device::Update_Device(d, {"T_Site"}));
    EXPECT_EQ(One("SELECT t__site FROM device WHERE t_sn = 'UPD01'"), "new site");
    EXPECT_EQ(One("SELECT t__dattery FROM device WHERE t_sn = 'UPD01'"), "0");
    EXPECT_NE(GeneralLog().find("Number of records updated in database: 1"), std::string::npos);
    auto [cached, hit] = Device::Redis_Get("UPD01");
    ASSERT_TRUE(hit);
    EXPECT_EQ(cached.T_Site, "new site");
    EXPECT_EQ(cached.T_Dattery, 42);

    // No row changed: still true, and the cache is rewritten.
    Device::Device ghost{};
    ghost.T_sn = "UPD02";
    ghost.T_Site = "nowhere";
    // No UPD02 row exists, yet the call returns true, logs 0 updated records, and writes a cache
    // entry for it.
    EXPECT_TRUE(Device::Update_Device(ghost, {"T_Site"}));
    EXPECT_NE(GeneralLog().find("Number of records updated in database: 0"), std::string::npos);
    EXPECT_EQ(Device::Redis_Get("UPD02").first.T_Site, "nowhere");

    // A failing update leaves the entry as it was.
    const auto before = RedisGet("redis_Device:UPD01");
    d.T_Site = "must not be cached";
    // An unknown field name fails the update before the cache is touched, so both the cache entry
    // and the table keep their previous values.
    EXPECT_FALSE(Device::Update_Device(d, {"T_no_such_field"}));
    EXPECT_EQ(RedisGet("redis_Device:UPD01"), before);
    EXPECT_EQ(One("SELECT t__site FROM device WHERE t_sn = 'UPD01'"), "new site");
}

TEST_F(DeviceRegistry, SensorLookupAndCreation) {
    InsertSensor("SEN01", 1, 2);
    auto [s, found] = Device::Read_DeviceSensor_ByT_sn("SEN01", 1);
    // Sensor lookup does not filter on state, so the state-2 sensor is found.
    ASSERT_EQ(found, models::Found::Yes);  // whatever its state
    EXPECT_EQ(s.T_name, "sensor 1");
    EXPECT_EQ(Device::Redis_DeviceSensor_Get("SEN01|1").first.Id, s.Id);
    EXPECT_GT(RedisTtl("redis_DeviceSensor:SEN01|1"), 86390);

    // On a miss the record still carries the asked serial and sensor id.
    auto [none, found2] = Device::Read_DeviceSensor_ByT_sn("SEN01", 9);
    EXPECT_EQ(found2, models::Found::No);
    EXPECT_EQ(none.T_sn, "SEN01");
    EXPECT_EQ(none.T_id, 9);
    EXPECT_FALSE(RedisGet("redis_DeviceSensor:SEN01|9").has_value());

    Device::Device dev{};
    dev.T_sn = "SEN01";
    dev.T_Dattery = 77;
    dev.T_Site = "dock 4";
    dev.T_State = 1;
    dev.T_monitor = 1;
    dev.T_online = 1;
    dev.T_online_s = 2;

    // An existing sensor: its Id, the stored row cached, none of the device fields written.
    Device::DeviceSensor existing{};
    existing.T_sn = "SEN01";
    existing.T_id = 1;
    existing.T_name = "ignored";
    // An existing sensor returns its stored Id without writing. Its T_name "ignored" and the
    // device fields never reach the row, and the cache gets the stored name.
    EXPECT_EQ(Device::Add_DeviceSensor(dev, existing), s.Id);
    EXPECT_EQ(One("SELECT t__site FROM device_sensor WHERE t_sn = 'SEN01' AND t_id = 1"),
              "own site");
    EXPECT_EQ(Device::Redis_DeviceSensor_Get("SEN01|1").first.T_name, "sensor 1");

    // A new sensor: inserted with the device's state fields, cached with its Id.
    Device::DeviceSensor fresh{};
    fresh.T_sn = "SEN01";
    fresh.T_id = 2;
    fresh.T_name = "探头2";
    fresh.T_datashow = 1;
    fresh.T_sort = 1;
    // The insert takes t_name from the sensor and t__dattery, t__site, t__state, t_monitor and
    // t_online_s from the device.
    const std::int64_t id = Device::Add_DeviceSensor(dev, fresh);
    ASSERT_GT(id, 0);
    auto rows = stack_env::Sql(schema, fmt::format("SELECT t_name, t__dattery, t__site, t__state, "
                                                   "t_monitor, t_online_s FROM device_sensor "
                                                   "WHERE ID = {}",
                                                   id));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (stack_env::SqlRow{"探头2", "77", "dock 4", "1", "1", "2"}));
    auto [cached, hit] = Device::Redis_DeviceSensor_Get("SEN01|2");
    EXPECT_TRUE(hit);
    EXPECT_EQ(cached.Id, id);
    // The cached copy carries the insert's CreateTime.
    EXPECT_FALSE(cached.CreateTime.IsZero());
    // A second call finds the row now present and returns its Id, so no duplicate is inserted.
    EXPECT_EQ(Device::Add_DeviceSensor(dev, fresh), id);
    EXPECT_EQ(One("SELECT COUNT(*) FROM device_sensor WHERE t_sn = 'SEN01'"), "2");

    auto [all, all_err] = Device::Read_DeviceSensor_ByTsn("SEN01");
    ASSERT_FALSE(all_err);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].T_id, 1);
    EXPECT_EQ(all[1].T_id, 2);
}

TEST_F(DeviceRegistry, DeviceStateReachesSensorsTableAndCacheDifferently) {
    // Sensor 2 is inserted before sensor 1, and both get state 2, so the copy can be told apart
    // from the sensors' own values.
    InsertSensor("PROP01", 2, 2);
    InsertSensor("PROP01", 1, 2);
    InsertSensor("PROP011", 1, 2);  // a longer serial with the same prefix stays untouched

    Device::Device dev{};
    dev.T_sn = "PROP01";
    dev.T_Dattery = 64;
    dev.T_Site = "truck";
    dev.T_State = 1;
    dev.T_monitor = 1;
    dev.T_online = 2;
    dev.T_online_s = 1;
    // The device's battery, site, monitor and online fields are copied into all of PROP01's
    // sensors.
    EXPECT_TRUE(Device::Update_Device_To_DeviceSensor(dev));

    for (int id : {1, 2}) {
        auto rows = stack_env::Sql(
            schema, fmt::format("SELECT t__dattery, t__site, t_monitor, t_online, t_online_s, "
                                "t__state FROM device_sensor WHERE t_sn = 'PROP01' AND t_id = {}",
                                id));
        ASSERT_EQ(rows.size(), 1u);
        // The table keeps the sensors' own t__state 2, while the check below shows the cache
        // carries the device's state 1.
        EXPECT_EQ(rows[0], (stack_env::SqlRow{"64", "truck", "1", "2", "1", "2"})) << id;
        auto [cached, hit] = Device::Read_DeviceSensor_ByT_sn("PROP01", id);
        ASSERT_EQ(hit, models::Found::Yes);
        EXPECT_EQ(cached.T_State, 1) << "cache carries the device's state";
        EXPECT_EQ(cached.T_online, 2);
        EXPECT_EQ(cached.T_Site, "truck");
    }
    // Matching is by exact serial, so PROP011 keeps 'own site'.
    EXPECT_EQ(One("SELECT t__site FROM device_sensor WHERE t_sn = 'PROP011'"), "own site");

    // No sensors: true, nothing written.
    dev.T_sn = "PROP02";
    // A device without sensors still returns true and creates no cache entry.
    EXPECT_TRUE(Device::Update_Device_To_DeviceSensor(dev));
    EXPECT_EQ(stack_env::Redis(redis_db, {"EXISTS", "redis_DeviceSensor:PROP02|1"}), "0");
}

TEST_F(DeviceRegistry, UnregisteredSerialIsRecordedOnce) {
    for (const std::string sn : {"OLD01", "it's `odd`"}) {
        // Each serial is added twice but stored once. The quote and backticks are stored exactly
        // as given.
        Device::Add_DeviceSnOld(sn);
        Device::Add_DeviceSnOld(sn);
    }
    auto rows = stack_env::Sql(schema, "SELECT t_sn FROM device_sn_old ORDER BY ID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "OLD01");
    EXPECT_EQ(rows[1][0], "it's `odd`");
}

TEST_F(DeviceRegistry, InitFailsWhenTheDeviceCachesCannotBeOpened) {
    const std::string address = conf::Redis_address;
    // Nothing listens on a free port, so opening the caches must fail and Init return false. The
    // real address is restored before any check can stop the test.
    conf::Redis_address = fmt::format("127.0.0.1:{}", stack_env::FreePort());
    EXPECT_FALSE(Device::Init());
    conf::Redis_address = address;
    const std::string general = GeneralLog();
    EXPECT_NE(general.find("failed to init redis"), std::string::npos);
    // With an empty password the search uses "\x01" instead, because find("") would match at
    // position 0 and wrongly fail the check.
    EXPECT_EQ(general.find(conf::Redis_password.empty() ? "\x01" : conf::Redis_password),
              std::string::npos);
    // Opened again with the right address, the caches work.
    ASSERT_TRUE(Device::Init());
    Device::Device d;
    d.T_sn = "INIT01";
    // Init succeeding again is not enough; a write followed by a read has to go through.
    ASSERT_EQ(Device::Redis_Set("INIT01", d), "");
    EXPECT_TRUE(Device::Redis_Get("INIT01").second);
}

}  // namespace
