// Device commands in process against the local stack and broker, with the test acting as the
// device on /pub/<sn>: the exact JSON of every command, its in-flight entry and budget, the
// parameter row's T_Msid written before the message goes out, the online test on either link,
// unknown and offline devices, and a burst of writes to one device with distinct mids.
#include <set>

#include "MqttServer/V3MqttControllers.h"
#include "in_process_gateway.h"

namespace {

using namespace std::chrono_literals;
using in_process::Eventually;

class Commands : public in_process::Gateway {
  protected:
    static void SetUpTestSuite() {
        Start("cmd");
        sn_ = fmt::format("CMD{}", getpid());
        ASSERT_EQ(sim::RegisterDevice(sn_, 2), "");
        Sql(fmt::format("UPDATE device SET t_pid = 7 WHERE t_sn = '{}'", sn_));
        Sql("INSERT INTO company (ID, t_name, t__state, create_time, update_time) VALUES (7, "
            "'未知公司', 1, NOW(), NOW())");
        dev_ = std::make_unique<sim::DeviceClient>(conf::MqttServer_Url, sn_);
        ASSERT_EQ(dev_->Connect(), "");
        // Commands go out once the session is up.
        ASSERT_TRUE(Eventually(
            [] {
                MqttServer::Get_Device_Realtime3(sn_);
                return dev_->Count([](const nlohmann::json&) { return true; }) > 0;
            },
            30s));
        std::this_thread::sleep_for(1s);  // the probes still on their way arrive first
    }
    static void TearDownTestSuite() {
        dev_.reset();
        Stop();
    }

    // The texts the device received so far.
    static std::size_t Received() { return dev_->All().size(); }
    // The first message after `skip` received ones, once it arrives ("" when none came).
    static std::string Next(std::size_t skip, std::chrono::milliseconds timeout = 10s) {
        if (!Eventually([&] { return Received() > skip; }, timeout)) return "";
        return dev_->All()[skip].text;
    }
    static std::pair<MqttServer::DeviceMqttMap_Struct, bool> InFlight(std::int64_t mid) {
        return MqttServer::DeviceMqttMapGet(fmt::format("{}-{}", sn_, mid));
    }

    static inline std::string sn_;
    static inline std::unique_ptr<sim::DeviceClient> dev_;
};

TEST_F(Commands, EachEntryPointSendsItsExactMessage) {
    Device::DeviceParameter dp{};
    dp.T_sn = sn_;
    dp.T_name = "冷库<1>&2";
    dp.T_saveT = 60, dp.T_overA = 1, dp.T_outA = 2, dp.T_lostA = 3, dp.T_bat = 4;
    dp.T_warn = 5, dp.T_warnD = 6, dp.T_speed = 7, dp.T_dormancy = 8, dp.T_snum = 2;
    dp.T_btname = "bt", dp.T_btsid = 9, dp.T_btchar = 10, dp.T_State = 2;
    ASSERT_FALSE(orm::Insert(dp));
    Device::DeviceSensorParameter sp{};
    sp.T_sn = sn_;
    sp.T_id = 2;
    sp.T_name = "s2";
    sp.T_Tlower = -20, sp.T_Tupper = 2.5f, sp.T_RHlower = 0.1f, sp.T_RHupper = 1e-7f;
    sp.T_enprel = 1, sp.T_tprel = -5.5f, sp.T_tpreu = 30, sp.T_hprel = 0, sp.T_hpreu = 100;
    sp.T_speed = 11, sp.T_sense = 12, sp.T_en = 1, sp.T_free = 0, sp.T_State = 2;
    ASSERT_FALSE(orm::Insert(sp));

    struct Case {
        std::string name;
        std::function<void()> call;
        std::string want;     // {mid} stands for the message's mid
        std::int64_t budget;  // 0: not entered in the in-flight map
    };
    const std::vector<Case> cases = {
        {"read device parameters", [] { MqttServer::Read_DeviceParameter(sn_); },
         R"({"type":3,"mid":{mid},"data":null})", 10},
        {"write device parameters", [&] { MqttServer::Pu_DeviceParameter(dp); },
         R"({"type":4,"mid":{mid},"data":{"name":"冷库\u003c1\u003e\u00262","saveT":60,)"
         R"("overA":1,"outA":2,"lostA":3,"bat":4,"speed":7,"warn":5,"warnD":6,"dormancy":8,)"
         R"("snum":2,"prt":"ceb4d6aab9abcbbe","btname":"bt","btsid":9,"btchar":10}})",
         10},
        {"write sensor parameters", [&] { MqttServer::Pu_DeviceParameter_Sensor(sp); },
         R"({"type":6,"mid":{mid},"data":[{"id":2,"name":"s2","tl":-20,"tu":2.5,"hl":0.1,)"
         R"("hu":1e-7,"en":1,"enprel":1,"tprel":-5.5,"tpreu":30,"hprel":0,"hpreu":100,)"
         R"("free":0,"speed":11,"sense":12}]})",
         10},
        {"task start", [] { MqttServer::Set_DeviceTask(sn_, "start"); },
         R"({"type":11,"mid":{mid},"data":{"task":1}})", 30},
        {"task Start", [] { MqttServer::Set_DeviceTask(sn_, "Start"); },
         R"({"type":11,"mid":{mid},"data":{"task":0}})", 30},
        {"task empty", [] { MqttServer::Set_DeviceTask(sn_, ""); },
         R"({"type":11,"mid":{mid},"data":{"task":0}})", 30},
        {"restart 1", [] { MqttServer::Set_RestartShutdown(sn_, "1"); },
         R"({"type":97,"mid":{mid},"data":{"task":1}})", 30},
        {"restart 01", [] { MqttServer::Set_RestartShutdown(sn_, "01"); },
         R"({"type":97,"mid":{mid},"data":{"task":0}})", 30},
        {"upgrade", [] { MqttServer::Up_ProductUpgrade(sn_, "v2.1", "http://h/f.bin?a=1&b=2"); },
         R"({"type":14,"mid":{mid},"data":{"bin":"http://h/f.bin?a=1\u0026b=2","version":"v2.1"}})",
         30},
        {"real-time request", [] { MqttServer::Get_Device_Realtime(sn_); },
         R"({"type":0,"mid":{mid},"data":null})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Received();
        c.call();
        const std::string got = Next(before);
        const std::int64_t mid = MidOf(got);
        std::string want = c.want;
        want.replace(want.find("{mid}"), 5, std::to_string(mid));
        EXPECT_EQ(got, want);
        auto [entry, entered] = InFlight(mid);
        EXPECT_EQ(entered, c.budget != 0);
        if (entered) {
            EXPECT_EQ(entry.T_data, got);
            EXPECT_EQ(entry.T_num, c.budget);
            EXPECT_EQ(entry.T_tonum, 0);
        }
    }
    // The write commands left their mid in their rows.
    const auto msid = [](const char* table, std::int64_t id) {
        return Sql(fmt::format("SELECT t__msid FROM {} WHERE ID = {}", table, id))[0][0];
    };
    EXPECT_NE(msid("device_parameter", dp.Id), "0");
    EXPECT_NE(msid("device_sensor_parameter", sp.Id), "0");
}

TEST_F(Commands, SensorParameterReadGoesOutAfterItsWaits) {
    const std::size_t before = Received();
    const auto start = std::chrono::steady_clock::now();
    MqttServer::Read_DeviceSensorParameter(sn_);
    const std::string got = Next(before);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(got, fmt::format(R"({{"sn":"{}","type":5,"mid":{},"data":[]}})", sn_, MidOf(got)));
}

TEST_F(Commands, OnlyKnownDevicesWithALinkUpGetCommands) {
    const std::string other = fmt::format("CMDX{}", getpid());
    ASSERT_EQ(sim::RegisterDevice(other, 1), "");
    // A client id of another serial: its broker events must not touch the flags set here.
    sim::DeviceClient listener(conf::MqttServer_Url, other, "L" + other + "_listen");
    ASSERT_EQ(listener.Connect(), "");
    const auto set_links = [&](int main, int backup) {
        Sql(fmt::format("UPDATE device SET t_online = {}, t_online_s = {} WHERE t_sn = '{}'", main,
                        backup, other));
        stack_env::Redis(redis_db_, {"DEL", "redis_Device:" + other});
    };
    struct Case {
        int main, backup;
        bool sent;
    };
    for (const Case c :
         {Case{2, 1, true}, Case{1, 0, true}, Case{2, 2, false}, Case{0, 0, false}}) {
        set_links(c.main, c.backup);
        const std::size_t before = listener.All().size();
        MqttServer::Set_DeviceTask(other, "start");
        EXPECT_EQ(Eventually([&] { return listener.All().size() > before; }, 2s), c.sent)
            << c.main << "/" << c.backup;
    }
    EXPECT_NE(Log().find("Set_DeviceTask 设备不在线： " + other), std::string::npos);
    MqttServer::Set_DeviceTask("NOSUCH" + other, "start");
    EXPECT_TRUE(Eventually(
        [&] {
            return Log().find("Set_DeviceTask 没有该设备： NOSUCH" + other) != std::string::npos;
        },
        2s));
}

// A device that could not be read is not reported as unknown: the log names the failure.
TEST_F(Commands, AnUnreadDeviceIsNotReportedUnknown) {
    const std::string unread = fmt::format("CMDU{}", getpid());
    ASSERT_EQ(sim::RegisterDevice(unread, 1), "");
    stack_env::Redis(redis_db_, {"DEL", "redis_Device:" + unread});
    Sql("RENAME TABLE `device` TO `device_away`");
    MqttServer::Get_Device_Realtime(unread);
    MqttServer::Set_DeviceTask(unread, "start");
    Sql("RENAME TABLE `device_away` TO `device`");
    for (const std::string entry : {"Get_Device_Realtime", "Set_DeviceTask"}) {
        EXPECT_TRUE(Eventually(
            [&] { return Log().find(entry + " 设备查询失败： " + unread) != std::string::npos; },
            2s))
            << entry;
        EXPECT_EQ(Log().find(entry + " 没有该设备： " + unread), std::string::npos) << entry;
    }
}

// A device whose record goes away before the write is built still gets it, with the company
// text of an unknown company.
TEST_F(Commands, WriteToAnUnknownDeviceNamesAnUnknownCompany) {
    const std::string gone = fmt::format("GONE{}", getpid());
    sim::DeviceClient listener(conf::MqttServer_Url, gone, "L" + gone + "_listen");
    ASSERT_EQ(listener.Connect(), "");
    Device::DeviceParameter dp{};
    dp.T_sn = gone;
    MqttServer::Pu_DeviceParameter3(dp);
    ASSERT_TRUE(Eventually([&] { return !listener.All().empty(); }, 5s));
    auto j = nlohmann::json::parse(listener.All()[0].text);
    EXPECT_EQ(j["data"]["prt"], "ceb4d6aab9abcbbe");
    EXPECT_EQ(MqttServer::CompanyPrt("冷链"), "c0e4c1b4");
    EXPECT_EQ(MqttServer::CompanyPrt("冷链\xF0\x9F\x98\x80"), "");  // no GBK for an emoji
}

// Writes to several sensors in one burst each get an id of their own, kept in their own rows.
TEST_F(Commands, ABurstOfWritesToOneDeviceGetsDistinctMids) {
    std::vector<Device::DeviceSensorParameter> rows;
    for (int i = 0; i < 12; ++i) {
        Device::DeviceSensorParameter sp{};
        sp.T_sn = sn_;
        sp.T_id = 100 + i;
        sp.T_State = 2;
        ASSERT_FALSE(orm::Insert(sp));
        rows.push_back(sp);
    }
    const std::size_t before = Received();
    for (const auto& r : rows) MqttServer::Pu_DeviceParameter_Sensor(r);
    ASSERT_TRUE(Eventually([&] { return Received() >= before + rows.size(); }, 10s));
    std::set<std::string> msids;
    for (const auto& r : rows) {
        msids.insert(*Sql(
            fmt::format("SELECT t__msid FROM device_sensor_parameter WHERE ID = {}", r.Id))[0][0]);
    }
    EXPECT_EQ(msids.size(), rows.size());
    std::set<std::int64_t> published;
    for (std::size_t i = before; i < before + rows.size(); ++i) {
        published.insert(MidOf(dev_->All()[i].text));
    }
    EXPECT_EQ(published.size(), rows.size());
}

}  // namespace
