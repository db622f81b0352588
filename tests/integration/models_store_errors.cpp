// Store reads when MariaDB cannot be reached (its connections cut by a proxy while the caches
// miss): every read says it failed instead of "not found", and the parameter offers insert
// nothing, so that no second set in force appears. Once the server is back the same reads find
// the rows again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "conf/config.h"
#include "models/Account/Admin.h"
#include "models/Account/init.h"
#include "models/Company/CompanyNotice.h"
#include "models/Company/init.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"
#include "models/Device/DeviceTask.h"
#include "models/Device/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"
#include "tcp_proxy.h"

namespace {

using models::Found;

std::string schema;
int redis_db = 0;
std::filesystem::path log_dir;
std::unique_ptr<test_support::TcpProxy> proxy;

std::string One(const std::string& sql) {
    return store_fixture::One(schema, sql);
}

class StoreErrors : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        log_dir = store_fixture::InitLogs("models_store_errors_logs");
        store_fixture::UseScratchStore(schema, redis_db);
        proxy = std::make_unique<test_support::TcpProxy>(stack_env::Get().mysql_port);
        ASSERT_FALSE(orm::RegisterDataBase(
            "default", conf::MysqlServer_Username, conf::MysqlServer_Password,
            fmt::format("127.0.0.1:{}", proxy->port()), conf::MysqlServer_Database, 2, 4));
        ASSERT_TRUE(Device::Init());
        ASSERT_TRUE(Account::Init());
        ASSERT_TRUE(Company::Init());
        ASSERT_FALSE(orm::RunSyncdb(false));

        // One registered device with a sensor, its parameters in force and a task; nothing cached.
        Device::Device d{};
        d.T_sn = "ERR01";
        d.T_State = 1;
        d.T_VerifyTime = d.T_CalibrationTime = d.T_PatrolTime = lib::Now();
        Device::DeviceSensor sensor{};
        sensor.T_sn = "ERR01";
        sensor.T_id = 1;
        Device::DeviceSensorParameter sp{};
        sp.T_sn = "ERR01";
        sp.T_id = 1;
        sp.T_name = "s";
        sp.T_Tupper = 8;
        sp.T_Msid = 77;
        sp.T_State = 1;
        Device::DeviceParameter dp{};
        dp.T_sn = "ERR01";
        dp.T_name = "d";
        dp.T_saveT = 60;
        dp.T_State = 1;
        Device::DeviceTask task{};
        task.T_sn = "ERR01";
        task.T_State = 1;
        orm::Error e = orm::Insert(d);
        ASSERT_FALSE(e) << e.str();
        ASSERT_FALSE(orm::Insert(sensor));
        ASSERT_FALSE(orm::Insert(sp));
        ASSERT_FALSE(orm::Insert(dp));
        ASSERT_FALSE(orm::Insert(task));
    }
    static void TearDownTestSuite() {
        proxy.reset();
        store_fixture::Remove(schema, log_dir);
    }
};

// Each read as the outcome it reports for ERR01 (or sensor 1 of it).
struct Read {
    const char* name;
    std::function<Found()> outcome;
};

Found Of(const orm::Error& e) {
    return models::FoundOf(e);
}

const Read kReads[] = {
    {"Read_Device_ByT_sn", [] { return Of(Device::Read_Device_ByT_sn("ERR01").second); }},
    {"Read_DeviceSensor_ByT_sn",
     [] { return Device::Read_DeviceSensor_ByT_sn("ERR01", 1).second; }},
    {"Read_DeviceSensorParameter",
     [] { return Device::Read_DeviceSensorParameter("ERR01", 1).second; }},
    {"Read_DeviceParameter", [] { return Device::Read_DeviceParameter("ERR01").second; }},
    {"Read_DeviceSensorParameter_SN_T_id_Msid",
     [] { return Device::Read_DeviceSensorParameter_SN_T_id_Msid("ERR01", 77).second; }},
    {"Read_DeviceTask_All_Limit_1",
     [] { return Device::Read_DeviceTask_All_Limit_1("ERR01").second; }},
    {"Read_DeviceSensor_ByTsn",
     [] {
         auto [list, e] = Device::Read_DeviceSensor_ByTsn("ERR01");
         return e ? Found::Error : list.empty() ? Found::No : Found::Yes;
     }},
};

TEST_F(StoreErrors, FailedReadsAreNotNotFound) {
    // The reads cache what they find: start each from a miss.
    const auto miss = [] { stack_env::Redis(redis_db, {"FLUSHDB"}); };

    proxy->Cut();
    for (const auto& r : kReads) {
        miss();
        EXPECT_EQ(r.outcome(), Found::Error) << r.name;
    }
    // The lists say so too, beside their empty list.
    EXPECT_TRUE(Device::Read_DeviceParameter_SN_T_SendState_0("ERR01").second);
    EXPECT_TRUE(Device::Read_DeviceSensorParameter_SN_T_SendState_0_sql("ERR01").second);
    EXPECT_TRUE(Device::Read_DeviceSensorParameter_SN_T_id("ERR01", 1).second);
    EXPECT_TRUE(Account::Read_Admin_Tpids_List(1).second);
    EXPECT_TRUE(Company::Read_CompanyNotice_List(1).second);
    EXPECT_NE(store_fixture::ReadLog(log_dir, "logxE").find("Read_DeviceSensor_ByT_sn"),
              std::string::npos);

    proxy->Restore();
    for (const auto& r : kReads) {
        miss();
        EXPECT_EQ(r.outcome(), Found::Yes) << r.name;
    }
    EXPECT_EQ(Device::Read_DeviceSensor_ByT_sn("ERR01", 2).second, Found::No);
    EXPECT_TRUE(Device::Read_Device_ByT_sn("NONE1").second.no_row);
}

TEST_F(StoreErrors, ParameterOffersInsertNothingWhenTheSetInForceIsUnread) {
    stack_env::Redis(redis_db, {"FLUSHDB"});
    Device::DeviceParameter dp{};
    dp.T_sn = "ERR01";
    dp.T_name = "d";
    dp.T_saveT = 60;
    dp.T_State = 1;
    Device::DeviceSensorParameter sp{};
    sp.T_sn = "ERR01";
    sp.T_id = 1;
    sp.T_name = "s";
    sp.T_Tupper = 8;

    proxy->Cut();
    EXPECT_EQ(Device::Add_DeviceParameter_fun(dp), std::nullopt);
    EXPECT_EQ(Device::Add_DeviceSensorParameter_fun(sp), std::nullopt);
    proxy->Restore();

    EXPECT_EQ(One("SELECT COUNT(*) FROM device_parameter WHERE t_sn = 'ERR01'"), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM device_sensor_parameter WHERE t_sn = 'ERR01'"), "1");
    // Read, they are the sets in force already.
    EXPECT_EQ(Device::Add_DeviceParameter_fun(dp), false);
    EXPECT_EQ(Device::Add_DeviceSensorParameter_fun(sp), false);
}

// A changed set whose insert fails is not reported stored: a failure that may pass says so
// (nullopt, the handler stops for the resend), one that no resend can cure says nothing was stored.
TEST_F(StoreErrors, ParameterOffersWhoseInsertFailsAreNotReportedStored) {
    struct Case {
        const char* sqlstate;  // raised by the tables' insert trigger
        std::optional<bool> offered;
        const char* step;
    };
    const Case cases[] = {{"45000", std::nullopt, "Add_"}, {"22001", false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sqlstate);
        stack_env::Redis(redis_db, {"FLUSHDB"});
        for (const char* table : {"device_parameter", "device_sensor_parameter"}) {
            stack_env::Sql(schema, fmt::format("CREATE TRIGGER `refuse_{0}` BEFORE INSERT ON `{0}` "
                                               "FOR EACH ROW SIGNAL SQLSTATE '{1}' SET "
                                               "MESSAGE_TEXT = 'refused'",
                                               table, c.sqlstate));
        }
        Device::DeviceParameter dp{};
        dp.T_sn = "ERR01";
        dp.T_name = "changed";
        Device::DeviceSensorParameter sp{};
        sp.T_sn = "ERR01";
        sp.T_id = 1;
        sp.T_name = "changed";
        std::string device_step, sensor_step;
        EXPECT_EQ(Device::Add_DeviceParameter_fun(dp, &device_step), c.offered);
        EXPECT_EQ(Device::Add_DeviceSensorParameter_fun(sp, &sensor_step), c.offered);
        EXPECT_EQ(device_step.substr(0, 4), c.step);
        EXPECT_EQ(sensor_step.substr(0, 4), c.step);
        for (const char* table : {"device_parameter", "device_sensor_parameter"}) {
            stack_env::Sql(schema, fmt::format("DROP TRIGGER `refuse_{}`", table));
            EXPECT_EQ(One(fmt::format("SELECT COUNT(*) FROM {} WHERE t_sn = 'ERR01'", table)), "1");
        }
    }
}

}  // namespace
