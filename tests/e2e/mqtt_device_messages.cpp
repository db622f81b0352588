// Device messages other than readings, alarms and events, through the broker: parameter reports
// (types 3, 5) stored only when they changed, answers to parameter writes (4, 6), device
// information (13) and status (100), the time messages (15, 98), and the account request (88)
// against an account service of the test's own. Also: a report whose set in force cannot be read
// is not stored and its resend is.
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

// The model inserted into product_type before the service starts, so the type lookup finds it; the
// parameter cases give it to devices whose name should be replaced by the type name.
constexpr const char* kModel = "CC-100";
// The type name paired with kModel; it is the expected device name in the cases that end up with
// the product type's name.
constexpr const char* kTypeName = "冷链主机";

// The platform's account-creation service: answers {"psaa":<password>,"status":"ok"}, or does
// not answer in time when the request's imei is "slow".
class AuthService {
  public:
    // The handler records each body and its Content-Type before choosing an answer, so Requests
    // also sees requests that are never answered. The server is bound before the listening thread
    // starts, so port() is valid as soon as the constructor returns, and SetUpTestSuite can write
    // it into the service's configuration.
    AuthService() {
        server_.Post("/CreateAuth", [this](const httplib::Request& req, httplib::Response& res) {
            // The lock covers the whole handler. In the slow case wait_for releases it while
            // waiting, so Requests and other requests are not blocked for those 15 s.
            std::unique_lock<std::mutex> g(m_);
            requests_.push_back(req.body);
            content_types_.push_back(req.get_header_value("Content-Type"));
            // The match is on the form-encoded body, so any request with imei=slow takes this
            // branch, whatever its other fields are.
            if (req.body.find("imei=slow") != std::string::npos) {
                // Waits until the destructor sets stopping_ or 15 s pass, then returns without
                // setting any content, so the service gets no JSON answer from this request.
                cv_.wait_for(g, 15s, [&] { return stopping_; });
                return;
            }
            // Doubled braces are fmt escapes. A password of pw42x7 produces
            // {"psaa":"pw42x7","status":"ok"}.
            res.set_content(fmt::format(R"({{"psaa":"{}","status":"ok"}})", password_),
                            "application/json");
        });
        // bind_to_any_port picks a free loopback port and returns it, so parallel runs do not
        // collide on a fixed port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks this thread until server_.stop() is called.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // Sets stopping_ under the lock and notifies first, so a handler held in the slow branch
    // returns at once. Otherwise stop() and join() could wait for the rest of its 15 s.
    ~AuthService() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    const std::string& password() const { return password_; }
    // The bodies received that contain needle, with their content types.
    std::vector<std::pair<std::string, std::string>> Requests(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::pair<std::string, std::string>> out;
        // requests_ and content_types_ are always pushed together under m_, so index i refers to
        // the same request in both.
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            if (requests_[i].find(needle) != std::string::npos) {
                out.emplace_back(requests_[i], content_types_[i]);
            }
        }
        return out;
    }

  private:
    // Built from the process id and a fresh mid so it is unique to this run. That lets the tests
    // search logs and stdout for it without false hits.
    const std::string password_ = fmt::format("pw{}x{}", getpid(), sim::FreshMid());
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards requests_, content_types_ and stopping_; cv_ waits on it.
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::string> requests_, content_types_;
};

// Extends the gateway fixture with one account service shared by the whole suite, a product type
// table, and helpers that build device messages and read back what the service stored.
class DeviceMessages : public e2e::Gateway {
  protected:
    // auth_ must exist before StartService, because the configuration callback reads its port. The
    // callback creates and fills product_type, then appends the account service's address to the
    // configuration text.
    static void SetUpTestSuite() {
        auth_ = std::make_unique<AuthService>();
        StartService([](std::string conf) {
            // Product types belong to the platform: in place before the service's first load.
            Sql("CREATE TABLE product_type (ID integer AUTO_INCREMENT NOT NULL PRIMARY KEY, "
                "t_name varchar(256) NOT NULL DEFAULT '', t_model varchar(256) NOT NULL DEFAULT "
                "'') ENGINE=InnoDB");
            Sql(fmt::format("INSERT INTO product_type (t_name, t_model) VALUES ('{}', '{}')",
                            kTypeName, kModel));
            // Sends the service's account requests to the local AuthService at the port it
            // actually bound.
            return conf + fmt::format("CreateAuth_Url = http://127.0.0.1:{}\n", auth_->port());
        });
    }
    // The gateway's own teardown runs first; the account service is released only after it.
    static void TearDownTestSuite() {
        Gateway::TearDownTestSuite();
        auth_.reset();
    }

    // Sends msg and waits until the service has finished handling it (write-back included).
    static void SendHandled(sim::DeviceClient& d, const std::string& msg, std::int64_t mid) {
        // Send returns an empty string on success. Waiting for " mid: <mid> " with a space on each
        // side keeps mid 12 from matching a log line for mid 123.
        ASSERT_EQ(d.Send(msg), "");
        ASSERT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 15s))
            << "mid " << mid << " not handled";
    }
    static std::string Where(const std::string& sn) { return fmt::format("t_sn = '{}'", sn); }
    static std::string DeviceField(const std::string& sn, const std::string& column) {
        return Scalar(fmt::format("SELECT {} FROM device WHERE {}", column, Where(sn)));
    }
    // Counts warning rows of one serial with exactly this t_tp and remark, returned as text, for
    // example "1".
    static std::string DeviceLogs(const std::string& sn, std::int64_t tp,
                                  const std::string& remark) {
        return Scalar(
            fmt::format("SELECT COUNT(*) FROM warning WHERE {} AND t_tp = {} AND "
                        "t__remark = '{}'",
                        Where(sn), tp, remark));
    }
    // A type 3 report whose fixed values 60, 1 through 10, 2, BT-1, 8, 9 and 10 reappear in order
    // in the expected row "<name>/60/1/2/3/4/5/6/7/2/BT-1/8/9/10/1/1".
    static std::string DeviceParameterMessage(std::int64_t mid, const std::string& name) {
        return fmt::format(
            R"({{"type":3,"mid":{},"data":{{"name":"{}","saveT":60,"overA":1,"outA":2,"lostA":3,)"
            R"("warnD":4,"warn":5,"bat":6,"dormancy":7,"snum":2,"btname":"BT-1","btsid":8,)"
            R"("btchar":9,"speed":10}}}})",
            mid, name);
    }
    // Only rows in force (t__state = 1) for one sensor. Each row's columns are joined with '/' and
    // the rows, in ID order, with ';', so an older set comes first. A sensor with its registered
    // set plus one new set reads "sensor 1/…/0;sensor 1/…/<mid>".
    static std::string SensorParameters(const std::string& sn, std::int64_t id) {
        return Scalar(fmt::format(
            "SELECT GROUP_CONCAT(CONCAT_WS('/', t_name, t__tlower, t__tupper, t__r_hlower, "
            "t__r_hupper, t_enprel, t_tprel, t_tpreu, t_hprel, t_hpreu, t_speed, t_sense, t_en, "
            "t_free, t__msid) ORDER BY ID SEPARATOR ';') FROM device_sensor_parameter WHERE {} AND "
            "t_id = {} AND t__state = 1",
            Where(sn), id));
    }

    // An account request (type 88) naming sn; values that need form encoding.
    static std::string AccountRequest(std::int64_t mid, const std::string& sn,
                                      const std::string& imei) {
        // The model's space and & and the iccid's / need form encoding. The relayed body must
        // therefore show CC+100%26x and 8986%2F01.
        return fmt::format(R"({{"type":88,"mid":{},"data":{{"model":"CC 100&x","sver":"1.0",)"
                           R"("hver":"H1","imei":"{}","iccid":"8986/01","sn":"{}"}}}})",
                           mid, imei, sn);
    }

    // Inline static, so one AuthService serves every test of the suite, from SetUpTestSuite until
    // TearDownTestSuite.
    static inline std::unique_ptr<AuthService> auth_;
};

TEST_F(DeviceMessages, DeviceParametersAreStoredWhenChangedAndNameTheDevice) {
    struct Case {
        const char* dev;
        const char* dev_name;
        const char* model;
        std::string sent;  // "" sends the device's serial number
        std::string want;
    };
    // Each case sets the device's name and model, then reports. A name of "*" keeps the current
    // name. A known model gives the product type's name both to the device named 未知类型 and to a
    // report naming the serial. An unknown model leaves 未知类型 in place and logs the failed lookup.
    const Case cases[] = {
        {"P3STAR", "仓库1", "", "*", "仓库1"},
        {"P3UNNAMED", "未知类型", kModel, "随便", kTypeName},
        {"P3NOTYPE", "未知类型", "NO-SUCH", "随便", "未知类型"},
        {"P3SNNAME", "旧名", kModel, "", kTypeName},
    };
    for (const Case& c : cases) {
        auto dev = Device(c.dev);
        const std::string sn = dev->sn();
        // Each device gets its starting name and model before the report, so only the report
        // decides the result.
        UpdateDevice(sn, fmt::format("t_dev_name = '{}', t_model = '{}'", c.dev_name, c.model));
        const std::int64_t mid = sim::FreshMid();
        SendHandled(*dev, DeviceParameterMessage(mid, c.sent.empty() ? sn : c.sent), mid);

        // The trailing /1/1 shows that the reported set is stored with send state 1 and as the set
        // in force.
        EXPECT_EQ(Scalar(fmt::format(
                      "SELECT GROUP_CONCAT(CONCAT_WS('/', t_name, t_save_t, t_over_a, t_out_a, "
                      "t_lost_a, t_warn_d, t_warn, t_bat, t_dormancy, t_snum, t_btname, t_btsid, "
                      "t_btchar, t_speed, t__send_state, t__state)) FROM device_parameter WHERE {}",
                      Where(sn))),
                  c.want + "/60/1/2/3/4/5/6/7/2/BT-1/8/9/10/1/1")
            << c.dev;
        EXPECT_EQ(DeviceField(sn, "t_dev_name"), c.want) << c.dev;
        EXPECT_EQ(DeviceLogs(sn, 102, "修改主机参数"), "1") << c.dev;
        // Parameter reports get no reply from the service.
        EXPECT_EQ(CountMid(*dev, mid), 0u) << c.dev;

        // The set in force again, under the name the device now has: nothing stored or logged.
        const std::int64_t again = sim::FreshMid();
        SendHandled(*dev, DeviceParameterMessage(again, "*"), again);
        // The count stays 1, so the repeated set added no row; the log count also staying 1 shows
        // nothing was logged.
        EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM device_parameter WHERE {}", Where(sn))),
                  "1")
            << c.dev;
        EXPECT_EQ(DeviceLogs(sn, 102, "修改主机参数"), "1") << c.dev;
    }
    // Only the NO-SUCH case produces this lookup line, which names the model and the placeholder
    // name it kept.
    EXPECT_NE(service_->Log("logx").find("Read_ProductType_Get: NO-SUCH 未知类型"),
              std::string::npos);
}

// An answer to a device-parameter write: the request's send state, the set in force only when
// applied, the device log entry, and the other waiting requests of exactly this serial dropped.
TEST_F(DeviceMessages, DeviceParameterAnswerSetsTheSendStateAndDropsTheOtherRequests) {
    // One device per status, because the serial includes the status and each round needs fresh
    // rows.
    for (const int status : {1, 0}) {
        auto dev = Device(fmt::format("P4S{}", status));
        // other begins with sn. Its row keeping send state 0 shows that requests are dropped only
        // for an exactly equal serial, not for a prefix.
        const std::string sn = dev->sn(), other = sn + "X";
        const std::int64_t mid = sim::FreshMid();
        // Inserts a waiting request with send state 0, t__state 2 and t_save_t 30. The answer
        // names mid, so the row at mid - 1 is an earlier request that is still waiting.
        const auto request = [&](const std::string& s, const std::string& name, std::int64_t msid) {
            Sql(
                fmt::format("INSERT INTO device_parameter (t_sn, t_name, t_save_t, t__msid, "
                            "t__send_state, t__state, create_time, update_time) VALUES ('{}', "
                            "'{}', 30, {}, 0, 2, NOW(), NOW())",
                            s, name, msid));
        };
        request(sn, "新名称", mid);
        request(sn, "较早的", mid - 1);
        request(other, "别的设备", mid);
        const auto send_state = [&](const std::string& s, const std::string& name) {
            return Scalar(
                fmt::format("SELECT t__send_state FROM device_parameter WHERE {} AND "
                            "t_name = '{}'",
                            Where(s), name));
        };

        // The stray answer is tried once, in the first round, before the real answer.
        if (status == 1) {
            // An answer to no request of this device: one error line, nothing changed.
            const std::int64_t stray = sim::FreshMid();
            const std::string msg = fmt::format(R"({{"type":4,"mid":{},"status":1}})", stray);
            SendHandled(*dev, msg, stray);
            // The error line carries the full message text after the serial and mid label.
            EXPECT_NE(service_->Log("logxE").find(" SN_Msid Err![4：设置主机参数] " + msg),
                      std::string::npos);
            // After the stray answer, the earlier request is still waiting.
            EXPECT_EQ(send_state(sn, "较早的"), "0");
        }

        SendHandled(*dev, fmt::format(R"({{"type":4,"mid":{},"status":{}}})", mid, status), mid);
        // Applied (1) sets the answered request to 1 and refused (0) sets it to 2. In both rounds
        // the serial's other waiting request goes to 3 and the other serial stays at 0.
        EXPECT_EQ(send_state(sn, "新名称"), status == 1 ? "1" : "2") << status;
        EXPECT_EQ(send_state(sn, "较早的"), "3") << status;
        EXPECT_EQ(send_state(other, "别的设备"), "0") << status;
        // Only an applied answer makes the request the set in force, keeping its t_save_t 30 and
        // msid. For a refused one no row matches and the result is expected empty.
        EXPECT_EQ(Scalar(fmt::format("SELECT GROUP_CONCAT(CONCAT_WS('/', t_name, t_save_t, "
                                     "t__msid)) FROM device_parameter WHERE {} AND t__state = 1",
                                     Where(sn))),
                  status == 1 ? fmt::format("新名称/30/{}", mid) : "")
            << status;
        // The device takes the request's name only when it was applied; otherwise it keeps the
        // "sim <sn>" name that fixture devices start with.
        EXPECT_EQ(DeviceField(sn, "t_dev_name"), status == 1 ? "新名称" : "sim " + sn) << status;
        // The log entry is written whether the write was applied or refused.
        EXPECT_EQ(DeviceLogs(sn, 102, "修改主机参数-反馈成功"), "1") << status;
        EXPECT_EQ(CountMid(*dev, mid), 0u) << status;
    }
}

// An answer to a sensor-parameter write, applied, refused, and for a sensor deleted meanwhile
// (the one case that is answered).
TEST_F(DeviceMessages, SensorParameterAnswerRenamesTheSensorOnlyWhenApplied) {
    struct Case {
        const char* dev;
        int status;
        bool sensor_deleted;
    };
    // The three cases: applied, refused, and applied for a sensor that no longer exists.
    for (const Case c : {Case{"P6S1", 1, false}, Case{"P6S0", 0, false}, Case{"P6GONE", 1, true}}) {
        auto dev = Device(c.dev);
        const std::string sn = dev->sn();
        const std::int64_t mid = sim::FreshMid();
        // Two requests for sensor 2 (the answered one at mid and an earlier one at mid - 1) and
        // one for sensor 1 at mid - 2. Sensor 1's request staying at 0 shows that only the same
        // sensor's requests are dropped.
        const auto request = [&](std::int64_t id, const std::string& name, std::int64_t msid) {
            Sql(
                fmt::format("INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, "
                            "t__tupper, t__msid, t__send_state, t__state, create_time, "
                            "update_time) VALUES ('{}', {}, '{}', -5, 5.5, {}, 0, 2, NOW(), NOW())",
                            sn, id, name, msid));
        };
        request(2, "冷柜2", mid);
        request(2, "较早的", mid - 1);
        request(1, "传感器1的", mid - 2);
        const auto send_state = [&](const std::string& name) {
            return Scalar(fmt::format(
                "SELECT t__send_state FROM device_sensor_parameter WHERE {} AND t_name = '{}'",
                Where(sn), name));
        };
        // Removes the sensor from both the table and its cache entry, so neither lookup can find
        // sensor 2.
        if (c.sensor_deleted) {
            Sql(fmt::format("DELETE FROM device_sensor WHERE {} AND t_id = 2", Where(sn)));
            Redis({"DEL", "redis_DeviceSensor:" + sn + "|2"});
        }
        const std::string msg = fmt::format(R"({{"type":6,"mid":{},"status":{}}})", mid, c.status);
        SendHandled(*dev, msg, mid);

        if (c.sensor_deleted) {
            // Only this case is answered, with status 1. In the other cases CountMid stays 0.
            EXPECT_EQ(ReplyText(*dev, mid), Return(6, mid, 1));
            EXPECT_NE(service_->Log("logx").find(fmt::format("{}[2] 没有找到传感器: {}", sn, msg)),
                      std::string::npos);
            // For a missing sensor nothing changes: both requests stay waiting and no log entry is
            // written.
            EXPECT_EQ(send_state("冷柜2"), "0");
            EXPECT_EQ(send_state("较早的"), "0");
            EXPECT_EQ(DeviceLogs(sn, 102, "修改设备参数"), "0");
            continue;
        }
        const bool applied = c.status == 1;
        EXPECT_EQ(send_state("冷柜2"), applied ? "1" : "2") << c.dev;
        EXPECT_EQ(send_state("较早的"), "3") << c.dev;
        EXPECT_EQ(send_state("传感器1的"), "0") << c.dev;
        // The set that sensor 2 already holds in force. When the answer is applied, the request
        // becomes a second set in force after it, carrying the request's -5 and 5.5, its name and
        // its msid.
        const std::string registered = "sensor 2/-20/8/0/100/0/0/0/0/0/0/0/1/0/0";
        EXPECT_EQ(SensorParameters(sn, 2),
                  applied ? registered + fmt::format(";冷柜2/-5/5.5/0/0/1/0/0/0/0/0/0/1/1/{}", mid)
                          : registered)
            << c.dev;
        // The sensor itself is renamed only when the write was applied.
        const std::string name = applied ? "冷柜2" : "sensor 2";
        EXPECT_EQ(Scalar(fmt::format("SELECT t_name FROM device_sensor WHERE {} AND t_id = 2",
                                     Where(sn))),
                  name)
            << c.dev;
        // An applied write also refreshes both cache entries, the sensor's and its parameter
        // set's.
        if (applied) {
            auto cached = nlohmann::json::parse(
                Redis({"GET", "redis_DeviceSensor:" + sn + "|2"}).value_or("{}"));
            EXPECT_EQ(cached.value("T_name", ""), name);
            cached = nlohmann::json::parse(
                Redis({"GET", "redis_DeviceSensorParameter:" + sn + "|2"}).value_or("{}"));
            EXPECT_EQ(cached.value("T_name", ""), "冷柜2");
        }
        EXPECT_EQ(DeviceLogs(sn, 102, "修改设备参数"), "1") << c.dev;
        EXPECT_EQ(CountMid(*dev, mid), 0u) << c.dev;
    }
}

// Sensor parameters: a new sensor is created, unchanged parameters are not stored again, and
// 3 s later an online device (only) is asked for a real-time reading, once.
TEST_F(DeviceMessages, SensorParametersCreateSensorsAndAskForARealtimeReading) {
    auto dev = Device("P5ON");
    auto offline = Device("P5OFF");
    // t_online 2 marks this device as not online for the real-time request. t_pid 12 must be
    // copied into the sensor it creates.
    UpdateDevice(offline->sn(), "t_pid = 12, t_online = 2, t_online_s = 2");
    const std::string sn = dev->sn();
    const std::int64_t mid = sim::FreshMid();
    // Sensor 1 with "*" and a new set, sensor 2 with exactly its registered set, and a sensor 3
    // that does not exist yet, named "*".
    const auto message = [](std::int64_t m) {
        return fmt::format(
            R"({{"type":5,"mid":{},"data":[)"
            R"({{"id":1,"name":"*","tl":-10,"tu":10.5,"hl":20,"hu":80,"enprel":1,"tprel":-8,)"
            R"("tpreu":8,"hprel":30,"hpreu":70,"speed":2,"sense":1,"en":1,"free":1}},)"
            R"({{"id":2,"name":"sensor 2","tl":-20,"tu":8,"hl":0,"hu":100,"en":1}},)"
            R"({{"id":3,"name":"*","tl":-18,"tu":-10.25}}]}})",
            m);
    };
    // Taken before sending, so the real-time request can be checked to come at least 2.9 s later
    // (3 s less a margin).
    const auto sent = std::chrono::steady_clock::now();
    SendHandled(*dev, message(mid), mid);
    const std::int64_t offline_mid = sim::FreshMid();
    SendHandled(*offline, message(offline_mid), offline_mid);

    // "*" keeps sensor 1's name and adds the new set after the registered one. Sensor 2 gains
    // nothing. Sensor 3 is created as "<sn>-3" with only the reported values and zeros elsewhere.
    EXPECT_EQ(SensorParameters(sn, 1), "sensor 1/-20/8/0/100/0/0/0/0/0/0/0/1/0/0;" +
                                           fmt::format("sensor 1/-10/10.5/20/80/1/-8/8/30/70/2/1/"
                                                       "1/1/{}",
                                                       mid));
    EXPECT_EQ(SensorParameters(sn, 2), "sensor 2/-20/8/0/100/0/0/0/0/0/0/0/1/0/0");
    EXPECT_EQ(SensorParameters(sn, 3),
              fmt::format("{}-3/-18/-10.25/0/0/0/0/0/0/0/0/0/0/0/{}", sn, mid));
    // Two entries: sensors 1 and 3 changed and sensor 2 did not.
    EXPECT_EQ(DeviceLogs(sn, 102, "修改设备参数"), "2");
    // The offline device's new sensor takes the device's t_pid 12, with t_datashow and t_sort set
    // to 1.
    EXPECT_EQ(Scalar(fmt::format("SELECT CONCAT_WS('/', t_name, t_pid, t_datashow, t_sort) FROM "
                                 "device_sensor WHERE {} AND t_id = 3",
                                 Where(offline->sn()))),
              offline->sn() + "-3/12/1/1");

    // A real-time request is a type 0 message whose data is null.
    const auto realtime = [](const nlohmann::json& j) {
        return j.value("type", -1) == 0 && j.contains("data") && j["data"].is_null();
    };
    ASSERT_TRUE(dev->WaitFor(realtime, 10s));
    for (const auto& r : dev->All()) {
        auto j = nlohmann::json::parse(r.text);
        if (!realtime(j)) continue;
        // Every real-time request arrives no sooner than 2.9 s after the report, and it is exactly
        // type, mid and null data.
        EXPECT_GE(r.at - sent, 2900ms);
        EXPECT_EQ(r.text, fmt::format(R"({{"type":0,"mid":{},"data":null}})",
                                      j["mid"].get<std::int64_t>()));
    }
    // Only one request, even though the report changed two sensors.
    EXPECT_EQ(dev->Count(realtime), 1u);
    EXPECT_EQ(service_->Log("logx").find("DeviceMqttMapAdd: " + sn), std::string::npos);
    // The offline device is not asked; the service logs the refusal instead.
    EXPECT_TRUE(service_->WaitLog("logx", "Get_Device_Realtime 设备不在线： " + offline->sn(), 5s));
    EXPECT_EQ(offline->Count(realtime), 0u);
}

TEST_F(DeviceMessages, DeviceInformationAndStatusAreSaved) {
    auto dev = Device("INFO");
    const std::string sn = dev->sn();
    // Device time now, started 7200 s earlier, and last shut down 90000 s earlier. rtl is sent as
    // text.
    const std::int64_t mid = sim::FreshMid(), rtc = sim::NowUnix(), st = rtc - 7200,
                       lst = rtc - 90000;
    SendHandled(
        *dev,
        fmt::format(R"({{"type":13,"mid":{},"data":{{"model":"{}","sver":"1.2.3",)"
                    R"("hver":"H2","imei":"861234567890123","iccid":"89860000000000000001",)"
                    R"("rtc":{},"st":{},"lst":{},"rtl":"7200"}}}})",
                    mid, kModel, rtc, st, lst),
        mid);
    EXPECT_EQ(DeviceField(sn, "CONCAT_WS('/', t_model, t_sver, t_hver, t_imei, t_iccid)"),
              fmt::format("{}/1.2.3/H2/861234567890123/89860000000000000001", kModel));
    // Converts a Unix time to the 19-character local form that the remark uses for each time
    // field.
    const auto local = [](std::int64_t t) { return lib::Time::FromUnix(t).Local19(); };
    // One type 106 entry with t_id 0, the device's name, the message's mid, state 1 and the listed
    // information as its remark.
    const auto rows = Sql(fmt::format(
        "SELECT t_id, t__d_name, t__msid, t__state, t__remark FROM warning WHERE {} AND t_tp = 106",
        Where(sn)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[0][1], "sim " + sn);
    EXPECT_EQ(rows[0][2], std::to_string(mid));
    EXPECT_EQ(rows[0][3], "1");
    EXPECT_EQ(rows[0][4], fmt::format("----- 设备信息 -----\n设备型号:{} |\n软件版本:1.2.3 |\n"
                                      "硬件版本:H2 |\n模组imei:861234567890123 |\n"
                                      "sim卡号:89860000000000000001 |\n设备时间:{} |\n"
                                      "设备开机时间:{} |\n设备上次关机时间:{} |\n"
                                      "设备开机累计运行秒数:7200 |\n",
                                      kModel, local(rtc), local(st), local(lst)));

    // Power goes to t__dattery and the text rssi to t_rssi. t_model still holds the value from the
    // type 13 message.
    const std::int64_t status_mid = sim::FreshMid();
    SendHandled(
        *dev,
        fmt::format(R"({{"type":100,"mid":{},"data":{{"power":87,"rssi":"-71"}}}})", status_mid),
        status_mid);
    EXPECT_EQ(DeviceField(sn, "CONCAT_WS('/', t__dattery, t_rssi, t_model)"),
              fmt::format("87/-71/{}", kModel));
    // The cached device keeps rssi as text ("-71") and battery as a number (87).
    auto cached = nlohmann::json::parse(Redis({"GET", "redis_Device:" + sn}).value_or("{}"));
    EXPECT_EQ(cached.value("T_rssi", ""), "-71");
    EXPECT_EQ(cached.value("T_Dattery", 0), 87);
    // Neither the information message nor the status message is answered.
    EXPECT_EQ(CountMid(*dev, mid) + CountMid(*dev, status_mid), 0u);
}

TEST_F(DeviceMessages, TimeEchoAndTimeRequestsAreAnswered) {
    auto dev = Device("TIME");
    const std::int64_t echo = sim::FreshMid(), dut = sim::NowUnix() - 3;
    // A type 15 message is answered with its dut returned unchanged as data.ut.
    ASSERT_EQ(dev->Send(fmt::format(R"({{"type":15,"mid":{},"dut":{}}})", echo, dut)), "");
    EXPECT_EQ(ReplyText(*dev, echo),
              fmt::format(R"({{"type":15,"mid":{},"data":{{"ut":{}}}}})", echo, dut));

    // Every time request is answered, however close together.
    for (int i = 0; i < 2; ++i) {
        const std::int64_t mid = sim::FreshMid();
        ASSERT_EQ(dev->Send(fmt::format(R"({{"type":98,"mid":{}}})", mid)), "");
        const std::string text = ReplyText(*dev, mid);
        // Parsing without exceptions yields a discarded value on bad text, so the assertion below
        // prints the reply instead of throwing.
        auto j = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(j.is_object()) << text;
        // ut must be within 2 s of the test's clock, and date must be ut's local 19-character
        // form.
        const std::int64_t ut = j["data"].value("ut", std::int64_t{0});
        EXPECT_NEAR(static_cast<double>(ut), static_cast<double>(sim::NowUnix()), 2);
        EXPECT_EQ(text, fmt::format(R"({{"type":98,"mid":{},"data":{{"date":"{}","ut":{}}}}})", mid,
                                    lib::Time::FromUnix(ut).Local19(), ut));
    }
}

TEST_F(DeviceMessages, AccountRequestIsRelayedAndAnsweredWithoutThePasswordInAnyLog) {
    auto dev = Device("AUTH");
    const std::string sn = dev->sn();
    const std::int64_t mid = sim::FreshMid();
    // The relay to the account service must complete before the reply, because the reply carries
    // the account service's answer renamed to Pass and Status.
    ASSERT_EQ(dev->Send(AccountRequest(mid, sn, "860001")), "");
    EXPECT_EQ(ReplyText(*dev, mid),
              fmt::format(R"({{"type":88,"mid":{},"data":{{"Pass":"{}","Status":"ok"}}}})", mid,
                          auth_->password()));
    // Filtered by this serial, so requests from other tests in the shared service do not count.
    const auto got = auth_->Requests("sn=" + sn);
    ASSERT_EQ(got.size(), 1u);
    // Form fields keep the message's order (model, sver, hver, imei, iccid, sn), encoded as shown.
    EXPECT_EQ(got[0].first,
              "model=CC+100%26x&sver=1.0&hver=H1&imei=860001&iccid=8986%2F01&sn=" + sn);
    EXPECT_EQ(got[0].second, "application/x-www-form-urlencoded");

    // Waits until handling is complete, so every log line about this message has been written
    // before the logs are searched.
    ASSERT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 10s));
    // The outgoing reply is logged on /pub/<sn> with the password replaced by ***.
    EXPECT_NE(
        service_->Log("Mqtt").find(fmt::format(
            R"(-> /pub/{} {{"type":88,"mid":{},"data":{{"Pass":"***","Status":"ok"}}}})", sn, mid)),
        std::string::npos);
    // The account service's answer appears on stdout masked the same way, and the real password
    // appears nowhere there.
    EXPECT_NE(service_->Stdout().find(R"({"psaa":"***","status":"ok"})"), std::string::npos);
    EXPECT_EQ(service_->Stdout().find(auth_->password()), std::string::npos);
    // Searches every regular file under the service's logs directory, at any depth.
    for (const auto& f : std::filesystem::recursive_directory_iterator(service_->dir() / "logs")) {
        if (!f.is_regular_file()) continue;
        EXPECT_EQ(e2e::ReadFile(f.path()).find(auth_->password()), std::string::npos) << f.path();
    }
}

TEST_F(DeviceMessages, AccountRequestForAnotherSerialIsNeitherRelayedNorAnswered) {
    auto dev = Device("AUTHX");
    // A serial other than the sending device's own, placed in the request's sn field.
    const std::string victim = Sn("AUTHV");
    const std::int64_t mid = sim::FreshMid();
    ASSERT_EQ(dev->Send(AccountRequest(mid, victim, "860002")), "");
    EXPECT_TRUE(service_->WaitLog(
        "logxE",
        fmt::format("账号创建请求的sn与设备不符，不转发 设备:{} 请求sn:{}", dev->sn(), victim),
        10s));
    ASSERT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 10s));
    // Gives a late relay or reply 500 ms to show up before the absence is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(auth_->Requests("sn=" + victim).empty());
    EXPECT_EQ(CountMid(*dev, mid), 0u);
}

// The account service takes too long: no answer to the device, and other messages are handled
// meanwhile.
TEST_F(DeviceMessages,
       AccountServiceThatDoesNotAnswerLeavesTheDeviceUnansweredAndTheGatewayWorking) {
    auto dev = Device("AUTHSLOW");
    const std::int64_t mid = sim::FreshMid(), echo = sim::FreshMid();
    // The imei "slow" makes AuthService hold this request for up to 15 s without answering.
    ASSERT_EQ(dev->Send(AccountRequest(mid, dev->sn(), "slow")), "");
    // Waits until the request has reached the account service, so the echo below is sent while
    // that request is still pending.
    ASSERT_TRUE(e2e::Eventually([&] { return !auth_->Requests("sn=" + dev->sn()).empty(); }, 5s));
    ASSERT_EQ(dev->Send(fmt::format(R"({{"type":15,"mid":{},"dut":{}}})", echo, sim::NowUnix())),
              "");
    // An answer within 2 s shows that other messages are handled while the account request is
    // waiting.
    EXPECT_FALSE(ReplyText(*dev, echo, 2s).empty());

    EXPECT_TRUE(service_->WaitLog("logx", fmt::format(" mid: {} ", mid), 15s));
    // The account request ends with a CreateAuth error on stdout, and after a further 500 ms the
    // device still has no answer.
    EXPECT_NE(service_->Stdout().find("err!!!!!! CreateAuth: "), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountMid(*dev, mid), 0u);
}

// The set in force cannot be read (its table is away for a moment), or the changed set cannot be
// inserted for the moment: nothing is stored, the repeat mark goes, and the device's resend is
// stored.
TEST_F(DeviceMessages, ParameterReportThatCannotBeStoredIsStoredFromTheResend) {
    struct Case {
        const char* serial;
        std::string away, back;  // the fault's statements
        const char* logged;      // before "<sn>|<mid>" on the error channel
    };
    // The first case makes reading the set in force fail, the second makes storing the changed set
    // fail. Each is undone only after the first send has been handled.
    const Case cases[] = {
        {"P3FAULT", "RENAME TABLE device_parameter TO device_parameter_away",
         "RENAME TABLE device_parameter_away TO device_parameter",
         "主机参数 读取当前参数失败，不保存，等待设备重发"},
        {"P3REFUSE",
         "CREATE TRIGGER refuse_p3 BEFORE INSERT ON device_parameter FOR EACH ROW SIGNAL SQLSTATE "
         "'45000' SET MESSAGE_TEXT = 'store unavailable'",
         "DROP TRIGGER refuse_p3", "主机参数 存储失败，不保存，等待设备重发"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        auto dev = Device(c.serial);
        const std::string sn = dev->sn();
        const std::int64_t mid = sim::FreshMid();
        const std::string msg = DeviceParameterMessage(mid, "库房");
        const auto stored = [&] {
            return Scalar(fmt::format("SELECT COUNT(*) FROM device_parameter WHERE {}", Where(sn)));
        };

        Sql(c.away);
        SendHandled(*dev, msg, mid);
        // Restored before the checks, so the queries and the resend find the table in its normal
        // state.
        Sql(c.back);
        EXPECT_NE(service_->Log("logxE").find(fmt::format("{} {}|{}", c.logged, sn, mid)),
                  std::string::npos);
        // The repeat mark for this mid is removed, so the resend with the same mid is handled
        // instead of being treated as a repeat.
        EXPECT_EQ(Redis({"EXISTS", fmt::format("redisCache_Mid:{}|{}", sn, mid)}), "0");
        EXPECT_EQ(stored(), "0");
        EXPECT_EQ(DeviceLogs(sn, 102, "修改主机参数"), "0");
        EXPECT_EQ(DeviceField(sn, "t_dev_name"), "sim " + sn);

        // The same message and mid again, now with the fault gone.
        ASSERT_EQ(dev->Send(msg), "");
        EXPECT_TRUE(e2e::Eventually([&] { return stored() == "1"; }, 10s));
        EXPECT_TRUE(
            e2e::Eventually([&] { return DeviceLogs(sn, 102, "修改主机参数") == "1"; }, 5s));
        // On failure, prints every message the device received.
        EXPECT_EQ(CountMid(*dev, mid), 0u) << [&] {
            std::string all;
            for (const auto& r : dev->All()) all += r.text + "\n";
            return all;
        }();
    }
}

// A sensor parameter report whose sensor name or parameter set cannot be stored for the moment
// is not taken as done: no device log entry, the repeat mark goes, and the resend stores both.
TEST_F(DeviceMessages, SensorParameterReportThatCannotBeStoredIsStoredFromTheResend) {
    struct Case {
        const char* serial;
        const char* table;  // whose writes a trigger refuses for a moment
        const char* event;
    };
    // Renaming sensor 1 fails at the device_sensor UPDATE; storing its new set fails at the
    // device_sensor_parameter INSERT.
    const Case cases[] = {{"P5NAME", "device_sensor", "UPDATE"},
                          {"P5SET", "device_sensor_parameter", "INSERT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        auto dev = Device(c.serial);
        const std::string sn = dev->sn();
        const std::int64_t mid = sim::FreshMid();
        const std::string msg = fmt::format(
            R"({{"type":5,"mid":{},"data":[{{"id":1,"name":"冷柜","tl":-18,"tu":-12}}]}})", mid);
        const auto name = [&] {
            return Scalar(
                fmt::format("SELECT t_name FROM device_sensor WHERE {} AND t_id = 1", Where(sn)));
        };
        const auto stored = [&] {
            return Scalar(fmt::format(
                "SELECT COUNT(*) FROM device_sensor_parameter WHERE {} AND t_name = '冷柜'",
                Where(sn)));
        };

        // The trigger exists only while the first send is handled.
        Sql(
            fmt::format("CREATE TRIGGER refuse_p5 BEFORE {} ON {} FOR EACH ROW SIGNAL SQLSTATE "
                        "'45000' SET MESSAGE_TEXT = 'store unavailable'",
                        c.event, c.table));
        SendHandled(*dev, msg, mid);
        Sql("DROP TRIGGER refuse_p5");
        EXPECT_NE(service_->Log("logxE").find(fmt::format(
                      "传感器参数 读取或存储失败，不保存，等待设备重发 {}|{}", sn, mid)),
                  std::string::npos);
        // No mark and no log entry, so the resend below is handled in full.
        EXPECT_EQ(Redis({"EXISTS", fmt::format("redisCache_Mid:{}|{}", sn, mid)}), "0");
        EXPECT_EQ(DeviceLogs(sn, 102, "修改设备参数"), "0");

        ASSERT_EQ(dev->Send(msg), "");
        EXPECT_TRUE(e2e::Eventually([&] { return stored() == "1"; }, 10s));
        // The resend both renames the sensor and stores its set.
        EXPECT_EQ(name(), "冷柜");
        EXPECT_TRUE(
            e2e::Eventually([&] { return DeviceLogs(sn, 102, "修改设备参数") == "1"; }, 5s));
    }
}

}  // namespace
