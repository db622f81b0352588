// The gateway when the store fails or stalls under a message: the service reaches MariaDB through
// a proxy the tests cut and restore, and tests hold table locks of their own. A message that was
// not stored is never answered, its repeat mark goes, and the device's resend is stored; a resend
// is not answered while its first copy is still being handled; the latest reading never goes
// back in time.
#include <mysql.h>

#include <fmt/format.h>

#include "gateway_fixture.h"
#include "tcp_proxy.h"

namespace {

using namespace std::chrono_literals;

// A MariaDB session of the test's own that holds a write lock on one table until it goes away.
class TableLock {
  public:
    TableLock(const std::string& schema, const std::string& table) : m_(mysql_init(nullptr)) {
        const auto& s = stack_env::Get();
        if (!mysql_real_connect(m_, s.mysql_host.c_str(), s.mysql_user.c_str(),
                                s.mysql_password.c_str(), schema.c_str(),
                                static_cast<unsigned>(s.mysql_port), nullptr, 0)) {
            ADD_FAILURE() << mysql_error(m_);
            return;
        }
        Query("LOCK TABLES `" + table + "` WRITE");
    }
    ~TableLock() { Release(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    void Release() {
        if (!m_) return;
        Query("UNLOCK TABLES");
        mysql_close(m_);
        m_ = nullptr;
    }

  private:
    void Query(const std::string& q) {
        if (mysql_query(m_, q.c_str()) != 0) ADD_FAILURE() << q << ": " << mysql_error(m_);
    }
    MYSQL* m_;
};

class StoreFaults : public e2e::Gateway {
  protected:
    static void SetUpTestSuite() {
        proxy_ = std::make_unique<test_support::TcpProxy>(stack_env::Get().mysql_port);
        StartService([](std::string conf) {
            return stack_env::ReplaceSetting(conf, "MysqlServer_UrlPort",
                                             fmt::format("127.0.0.1:{}", proxy_->port()));
        });
    }
    static void TearDownTestSuite() {
        Gateway::TearDownTestSuite();
        proxy_.reset();
    }
    void TearDown() override { proxy_->Restore(); }

    static std::string Key(const sim::DeviceClient& d, std::int64_t mid) {
        return fmt::format("{}|{}", d.sn(), mid);
    }
    // Sends msg and returns once the service has logged `line` for it (on channel).
    void SendUntilLogged(sim::DeviceClient& d, const std::string& msg, const std::string& channel,
                         const std::string& line) {
        ASSERT_EQ(d.Send(msg), "");
        ASSERT_TRUE(service_->WaitLog(channel, line, 15s)) << service_->Log(channel);
    }
    // No message with mid reached the device within a while.
    static void ExpectUnanswered(sim::DeviceClient& d, std::int64_t mid) {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(CountMid(d, mid), 0u);
        EXPECT_EQ(Redis({"EXISTS", "redisCache_Mid:" + Key(d, mid)}), "0");
    }
    // A device whose record the service has read (and cached) with one empty message.
    std::unique_ptr<sim::DeviceClient> SeenDevice(const std::string& name) {
        auto d = Device(name);
        const std::int64_t mid = sim::FreshMid();
        EXPECT_EQ(d->Send(sim::ReadingsMessage(1, mid, {}, 0)), "");
        EXPECT_EQ(ReplyText(*d, mid), Return(1, mid, 1));
        // Its write-back done, so that nothing of it is still on the way to the store.
        EXPECT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 10s));
        return d;
    }
    std::string Table(const sim::DeviceClient& d) {
        return fmt::format("z_device_data_{}", d.sn());
    }

    static inline std::unique_ptr<test_support::TcpProxy> proxy_;
};

TEST_F(StoreFaults, ReadingOfAnUncachedSensorWhileTheDatabaseIsDownIsStoredFromTheResend) {
    auto dev = SeenDevice("SENS");
    for (const char* cache : {"redis_DeviceSensor", "redis_DeviceSensorParameter"}) {
        Redis({"DEL", fmt::format("{}:{}|1", cache, dev->sn())});
    }
    const std::int64_t mid = sim::FreshMid();
    const std::string msg = sim::ReadingsMessage(1, mid, {{1, 3, 40, "s", sim::NowUnix() - 5}}, 0);

    proxy_->Cut();
    SendUntilLogged(*dev, msg, "logxE",
                    "记录数据 存储失败，不回复，等待设备重发 " + Key(*dev, mid));
    ExpectUnanswered(*dev, mid);

    proxy_->Restore();
    ASSERT_EQ(dev->Send(msg), "");
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + Table(*dev)), "1");
}

TEST_F(StoreFaults, UnreadDeviceIsNeitherUnregisteredNorAnsweredAndItsResendIsStored) {
    auto dev = Device("UNREAD");
    Redis({"DEL", "redis_Device:" + dev->sn()});  // the connect event cached it
    const std::int64_t mid = sim::FreshMid();
    const std::string msg = sim::ReadingsMessage(1, mid, {{1, 3, 40, "s", sim::NowUnix() - 5}}, 0);

    proxy_->Cut();
    SendUntilLogged(*dev, msg, "logxE", "设备查询失败，不回复，等待设备重发 " + Key(*dev, mid));
    ExpectUnanswered(*dev, mid);

    proxy_->Restore();
    EXPECT_EQ(
        Scalar(fmt::format("SELECT COUNT(*) FROM device_sn_old WHERE t_sn = '{}'", dev->sn())),
        "0");
    ASSERT_EQ(dev->Send(msg), "");  // well within the mark's 120 s
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + Table(*dev)), "1");
}

// A replacement is answered only once the values are overwritten and the former ones are in the
// history table: an overwrite or a history row that fails leaves no answer, no history and the
// stored values as they were, and the resend writes exactly one history row.
TEST_F(StoreFaults, ReplacementIsAnsweredOnlyWithItsHistoryRow) {
    auto dev = Device("REPL");
    const std::string table = Table(*dev);
    const std::int64_t ut = sim::NowUnix() - 30;
    const auto values = [&] {
        return Scalar(fmt::format("SELECT CONCAT(t_t, '/', t_rh) FROM `{}`", table));
    };
    const auto history = [&] {
        return Sql(fmt::format("SELECT t_t FROM device_data_old WHERE t_sn = '{}' ORDER BY ID",
                               dev->sn()));
    };
    const std::int64_t first = sim::FreshMid();
    ASSERT_EQ(dev->Send(sim::ReadingsMessage(1, first, {{1, 3, 40, "s", ut}}, 0)), "");
    ASSERT_EQ(ReplyText(*dev, first), Return(1, first, 1));

    struct Case {
        const char* what;
        std::string trigger_on;
        double t;
    };
    for (const Case& c :
         {Case{"overwrite fails", table, 5}, Case{"history fails", "device_data_old", 7}}) {
        const std::size_t rows_before = history().size();
        const std::string before = values();
        Sql(
            fmt::format("CREATE TRIGGER `block_{0}` BEFORE {1} ON `{2}` FOR EACH ROW SIGNAL "
                        "SQLSTATE '45000' SET MESSAGE_TEXT = 'store unavailable'",
                        dev->sn(), c.trigger_on == table ? "UPDATE" : "INSERT", c.trigger_on));
        const std::int64_t mid = sim::FreshMid();
        const std::string msg = sim::ReadingsMessage(1, mid, {{1, c.t, 41, "s", ut}}, 0);
        SendUntilLogged(*dev, msg, "logxE", Key(*dev, mid));
        ExpectUnanswered(*dev, mid);
        EXPECT_EQ(history().size(), rows_before) << c.what;
        EXPECT_TRUE(e2e::Eventually([&] { return values() == before; }, 5s)) << c.what;
        Sql(fmt::format("DROP TRIGGER `block_{}`", dev->sn()));

        ASSERT_EQ(dev->Send(msg), "");
        EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1)) << c.what;
        EXPECT_EQ(values(), fmt::format("{}/41", c.t)) << c.what;
        const auto rows = history();
        ASSERT_EQ(rows.size(), rows_before + 1) << c.what;
        EXPECT_EQ(std::stod(rows.back()[0].value_or("0")), std::stod(before)) << c.what;
    }
}

TEST_F(StoreFaults, ResendOfAMessageStillBeingHandledIsNotAnswered) {
    auto dev = Device("HELD");
    const std::int64_t mid = sim::FreshMid();
    const std::string msg = sim::ReadingsMessage(1, mid, {{1, 3, 40, "s", sim::NowUnix() - 5}}, 0);
    TableLock lock(schema_, Table(*dev));
    SendUntilLogged(*dev, msg, "logx", "INSERT INTO `" + Table(*dev) + "`");

    SendUntilLogged(*dev, msg, "logx", "SnMid 重复发送，首条仍在处理中，不回复 " + Key(*dev, mid));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountMid(*dev, mid), 0u);

    lock.Release();
    EXPECT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountMid(*dev, mid), 1u);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + Table(*dev)), "1");

    // Once the first copy is answered, a repeat is answered as before.
    ASSERT_EQ(dev->Send(msg), "");
    EXPECT_TRUE(e2e::Eventually([&] { return CountMid(*dev, mid) == 2; }, 10s));
}

TEST_F(StoreFaults, RealtimeReadingWrittenWhileOlderReadingsAreStoredStaysTheLatest) {
    auto dev = Device("LATEST");
    const std::string key = fmt::format("redis_DeviceData:{}|1", dev->sn());
    const auto cached_site = [&] {
        auto j = nlohmann::json::parse(Redis({"GET", key}).value_or("null"));
        return j.is_object() ? j.value("T_Site", std::string()) : std::string();
    };
    const std::int64_t now = sim::NowUnix(), mid = sim::FreshMid();
    TableLock lock(schema_, Table(*dev));
    SendUntilLogged(*dev, sim::ReadingsMessage(1, mid, {{1, 3, 40, "recorded", now - 60}}, 0),
                    "logx", "INSERT INTO `" + Table(*dev) + "`");

    ASSERT_EQ(dev->Send(sim::ReadingsMessage(0, sim::FreshMid(), {{1, 9, 50, "live", now - 5}}, 0)),
              "");
    ASSERT_TRUE(e2e::Eventually([&] { return cached_site() == "live"; }, 10s));

    lock.Release();
    ASSERT_EQ(ReplyText(*dev, mid), Return(1, mid, 1));
    EXPECT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 10s));
    EXPECT_EQ(cached_site(), "live");
}

// The broker never repeats a client event: one the store could not take waits in its device's
// queue and is tried again until the database is back.
TEST_F(StoreFaults, ConnectEventIsTakenOnceTheDatabaseIsBack) {
    const std::string sn = Sn("LATECONN");
    ASSERT_EQ(sim::RegisterDevice(sn, 1), "");
    const auto mqttid = [&] {
        return Scalar("SELECT t_mqttid FROM device WHERE t_sn = '" + sn + "'");
    };
    proxy_->Cut();
    auto dev = Client(sn);
    ASSERT_TRUE(service_->WaitLog("logxE", "MessageConnected 设备查询失败： " + sn, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(mqttid(), "");
    proxy_->Restore();
    EXPECT_TRUE(e2e::Eventually([&] { return mqttid() == "test1"; }, 20s));
}

}  // namespace
