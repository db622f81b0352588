// Hostile peers against the gateway binary: payloads of megabytes, nesting past the reader's
// limit, invalid UTF-8, serials with SQL, path and odd characters, NATS records of the wrong
// types, and a storm of one client id's connects and disconnects. After each the same process
// answers a normal reading, a known device's rows are as they were, no table appears for a
// hostile serial, and the resident memory stays bounded (the figures are printed).
//
// The service runs on a broker of the test's own (with the client events plugin) and serves NATS
// subjects of an instance id of its own, so that the storm and the hostile records reach no other
// test program's service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "../integration/nats_peer.h"
#include "gateway_fixture.h"
#include "own_broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An MQTT 3.1.1 client written byte by byte: it sends topics a library would refuse to send, and
// it connects and leaves fast enough for a storm. Not safe to share between threads.
class RawMqtt {
  public:
    RawMqtt() = default;
    ~RawMqtt() {
        if (fd_ >= 0) close(fd_);
    }
    RawMqtt(const RawMqtt&) = delete;
    RawMqtt& operator=(const RawMqtt&) = delete;

    // Connects with a clean session and waits for the broker's acceptance.
    bool Connect(int port, const std::string& client_id) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        std::string body("\x00\x04MQTT\x04\x02\x00\x3c", 10);
        body += Str(client_id);
        if (!Write(Packet(0x10, body))) return false;
        std::string ack;
        return Read(4, ack) && ack[0] == 0x20 && ack[3] == 0;
    }
    // Publishes at QoS 1; true once the broker acknowledged it, false when it closed the
    // connection instead.
    bool Publish(const std::string& topic, const std::string& payload) {
        const std::uint16_t id = ++packet_id_;
        std::string body = Str(topic);
        body += static_cast<char>(id >> 8);
        body += static_cast<char>(id & 0xff);
        body += payload;
        if (!Write(Packet(0x32, body))) return false;
        std::string ack;
        return Read(4, ack) && static_cast<unsigned char>(ack[0]) == 0x40;
    }
    void Disconnect() {
        Write(std::string("\xe0\x00", 2));
        close(fd_);
        fd_ = -1;
    }

  private:
    static std::string Str(const std::string& s) {
        std::string out;
        out += static_cast<char>(s.size() >> 8);
        out += static_cast<char>(s.size() & 0xff);
        return out + s;
    }
    static std::string Packet(unsigned char kind, const std::string& body) {
        std::string out(1, static_cast<char>(kind));
        std::size_t n = body.size();
        do {
            unsigned char b = n % 128;
            n /= 128;
            if (n > 0) b |= 0x80;
            out += static_cast<char>(b);
        } while (n > 0);
        return out + body;
    }
    bool Write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Read(std::size_t n, std::string& out) {
        out.clear();
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char buf[64];
            const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    std::uint16_t packet_id_ = 0;
};

// The process's resident memory now and its peak since the last ResetPeak, in KiB.
struct Memory {
    long rss = -1;
    long hwm = -1;
};

// Starts a new peak (VmHWM) from the current resident size, so that each case shows its own.
void ResetPeak(pid_t pid) {
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

Memory MemoryOf(pid_t pid) {
    Memory m;
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) m.hwm = std::stol(line.substr(6));
    }
    return m;
}

// What one case may add to the resident memory at its peak, and what the process may hold at
// all: the allocator keeps what several workers freed, so a case starts where the last left off.
constexpr long kPeakBoundKiB = 256 * 1024;
constexpr long kTotalBoundKiB = 768 * 1024;

std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Lines of text that hold both a and b.
std::size_t LinesWith(const std::string& text, const std::string& a, const std::string& b) {
    std::size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
    }
    return n;
}

std::string Rows(const std::vector<stack_env::SqlRow>& rows) {
    std::string out;
    for (const auto& r : rows) {
        for (const auto& v : r) out += (v ? *v : "NULL") + "\x1f";
        out += "\n";
    }
    return out;
}

class HostilePeers : public e2e::Gateway {
  protected:
    static void SetUpTestSuite() {
        broker_process_ = std::make_unique<e2e::OwnBroker>();
        StartService(
            [](std::string conf) {
                return stack_env::ReplaceSetting(conf, "MqttServer_id", instance_);
            },
            broker_process_->port());
        ASSERT_TRUE(service_->WaitLog("logx", "nats OK！", 20s)) << service_->Log("logx");
        pid_ = service_->pid();
    }
    static void TearDownTestSuite() {
        e2e::Gateway::TearDownTestSuite();
        broker_process_.reset();
    }

    // A registered device, connected, once its connect event is handled.
    std::unique_ptr<sim::DeviceClient> Online(const std::string& name) {
        const std::string sn = Sn(name);
        EXPECT_EQ(sim::RegisterDevice(sn, 2, true), "");
        auto d = Client(sn);
        EXPECT_TRUE(e2e::Eventually(
            [&] {
                return Scalar("SELECT t_mqttid FROM device WHERE t_sn = '" + sn + "'") == instance_;
            },
            10s))
            << "no connect event handled for " << sn;
        return d;
    }

    // What a hostile message must leave alone: the known device's rows and the set of tables.
    struct Snapshot {
        std::string known;
        std::set<std::string> tables;
    };
    Snapshot Take(const std::string& known_sn) {
        Snapshot s;
        s.known = Rows(Sql(fmt::format("SELECT * FROM `z_device_data_{}` ORDER BY ID", known_sn))) +
                  Rows(Sql(fmt::format(
                      "SELECT t_sn, t__site, t_online, t_monitor, t__dattery FROM device WHERE "
                      "t_sn = '{}'",
                      known_sn))) +
                  Rows(Sql(fmt::format("SELECT * FROM device_sensor WHERE t_sn = '{}' ORDER BY id",
                                       known_sn)));
        for (const auto& r : Sql("SELECT table_name FROM information_schema.tables WHERE "
                                 "table_schema = DATABASE()")) {
            s.tables.insert(*r[0]);
        }
        return s;
    }

    // The same process answers a normal reading and stores it; how long the answer took.
    std::chrono::milliseconds NormalReadingAnswered(sim::DeviceClient& dev) {
        EXPECT_EQ(service_->pid(), pid_);
        EXPECT_TRUE(service_->Running());
        const std::int64_t mid = sim::FreshMid();
        // Each on a second of its own, so that none replaces another.
        static const std::int64_t first = sim::NowUnix() - 86400;
        const std::int64_t ut = first + (++readings_);
        const std::string site = fmt::format("ok{}", readings_);
        const auto sent = Clock::now();
        EXPECT_EQ(dev.Send(sim::ReadingsMessage(1, mid, {{1, 3.5, 55, site, ut}}, 0)), "");
        EXPECT_EQ(ReplyText(dev, mid, 20s), Return(1, mid, 1));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        EXPECT_EQ(Scalar(fmt::format(
                      "SELECT COUNT(*) FROM `z_device_data_{}` WHERE t_t = 3.5 AND t_site = '{}'",
                      dev.sn(), site)),
                  "1");
        return took;
    }

    // Prints and bounds the memory figures of one case.
    void Figures(const std::string& name, const Memory& before, long bound_kib = kPeakBoundKiB) {
        const Memory after = MemoryOf(pid_);
        std::printf("[figures] %-34s RSS before %6ld KiB, peak %6ld KiB, after %6ld KiB\n",
                    name.c_str(), before.rss, after.hwm, after.rss);
        EXPECT_GT(after.hwm, 0);
        EXPECT_LT(after.hwm - before.rss, bound_kib) << name;
        EXPECT_LT(after.hwm, kTotalBoundKiB) << name;
    }

    static inline const std::string instance_ = fmt::format("hostile{}", getpid());
    static inline std::unique_ptr<e2e::OwnBroker> broker_process_;
    static inline pid_t pid_ = -1;
    static inline int readings_ = 0;
};

// {"type":1,"mid":M,"data":[{},{},...]} of about size bytes.
std::string WideMessage(std::int64_t mid, std::size_t size) {
    std::string s = fmt::format(R"({{"type":1,"mid":{},"data":[{{}})", mid);
    s.reserve(size + 8);
    while (s.size() + 4 < size) s += ",{}";
    return s + "]}";
}

// One reading of sensor 1 whose site text is site.
std::string SiteMessage(std::int64_t mid, const std::string& site, std::int64_t ut) {
    return fmt::format(R"({{"type":1,"mid":{},"data":[{{"id":1,"t":2.5,"h":40,"s":")", mid) + site +
           fmt::format(R"(","ut":{}}}]}})", ut);
}

std::string Nested(std::int64_t mid, std::size_t depth) {
    return fmt::format(R"({{"type":1,"mid":{},"data":)", mid) + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

TEST_F(HostilePeers, DeviceSideAttacksLeaveTheStoreAndTheProcessWhole) {
    auto known = Online("KNOWN");
    auto alive = Online("ALIVE");
    auto big = Online("BIG");
    for (int i = 0; i < 3; ++i) {
        const std::int64_t mid = sim::FreshMid();
        ASSERT_EQ(known->Send(sim::ReadingsMessage(
                      1, mid, {{1, 1.5 + i, 50, "k", sim::NowUnix() - 60 + i}}, 0)),
                  "");
        ASSERT_EQ(ReplyText(*known, mid), Return(1, mid, 1));
    }
    NormalReadingAnswered(*alive);
    const Snapshot start = Take(known->sn());
    const std::int64_t ut = sim::NowUnix() - 30;

    struct Case {
        std::string name;
        std::string serial;  // the topic is /sub/<serial>
        std::string payload;
        bool broker_takes;  // false: the broker refuses the topic and closes the connection
        std::string log;    // a line of the general log the service writes for it
        std::function<void()> check;  // what else the case must show, if anything
        long peak_bound_kib = kPeakBoundKiB;
        int copies = 1;  // sent back to back, so that the workers read them together
    };
    const std::string stranger = Sn("WIDE");
    const std::string utf8_site = "\xe5\x86\xb7\xe5\xba\x93\xff\xfe-\xc3(\xed\xa0\x80";
    std::vector<Case> cases = {
        {"4 MiB site text, unknown serial",
         stranger,
         SiteMessage(sim::FreshMid(), std::string(4 << 20, 'x'), ut),
         true,
         "没有该设备： " + stranger,
         {}},
        {"1 MiB site text, registered device", big->sn(),
         SiteMessage(sim::FreshMid(), std::string(1 << 20, 'x'), ut), true,
         "Data too long for column 't_site'",
         [&] {
             // Refused by the column: logged and answered, as a resend could not cure it.
             EXPECT_EQ(Scalar(fmt::format("SELECT COUNT(*) FROM `z_device_data_{}`", big->sn())),
                       "0");
             EXPECT_EQ(big->Count([](const nlohmann::json& j) { return j["status"] == 1; }), 1u);
         }},
        {"4 MiB wide payload",
         stranger,
         WideMessage(sim::FreshMid(), 4 << 20),
         true,
         "JSON of more than 131072 values",
         {}},
        {"eight 4 MiB wide payloads at once",
         stranger,
         WideMessage(sim::FreshMid(), 4 << 20),
         true,
         "JSON of more than 131072 values",
         {},
         // 32 MiB of payload in hand at once; each is also copied into three log records.
         512 * 1024,
         8},
        {"nesting past the limit",
         alive->sn(),
         Nested(sim::FreshMid(), 600),
         true,
         "JSON nested deeper than 512 levels",
         {}},
        {"nesting of 2 MiB",
         alive->sn(),
         Nested(sim::FreshMid(), 1 << 20),
         true,
         "JSON nested deeper than 512 levels",
         {}},
        {"invalid UTF-8 in the site text", alive->sn(), SiteMessage(sim::FreshMid(), utf8_site, ut),
         true, "'冷库\xef\xbf\xbd\xef\xbf\xbd-",
         [&] {
             EXPECT_EQ(
                 Scalar(fmt::format("SELECT t_site FROM `z_device_data_{}` WHERE t_t = 2.5",
                                    alive->sn())),
                 "冷库\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
         }},
        {"SQL quotes in the serial", Sn("Q'; DROP TABLE device; -- \""), "", true, "", {}},
        {"backticks in the serial", Sn("B`; DROP TABLE `device"), "", true, "", {}},
        {"a path in the serial", Sn("P..\\..%2F..%2Fetc"), "", true, "", {}},
        {"path levels in the serial",
         "../../" + Sn("P/etc"),
         "",
         true,
         "订阅地址错误 len(topicNameS) != 3",
         {}},
        {"odd printable bytes in the serial",
         Sn("R\xe2\x80\xae\xef\xbb\xbf\xf0\x9f\x94\xa5$(id)"),
         "",
         true,
         "",
         {}},
        {"control characters in the serial", Sn("C\x01\x1b[2J\x7f"), "", false, "", {}},
        {"invalid UTF-8 in the serial", Sn("U\xff\xfe"), "", false, "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPeak(pid_);
        const Memory before = MemoryOf(pid_);
        std::string payload = c.payload;
        std::int64_t mid = 0;
        if (payload.empty()) {  // a well-formed reading from a hostile serial
            mid = sim::FreshMid();
            payload = sim::ReadingsMessage(1, mid, {{1, 9.75, 50, "h", ut}}, 0);
            if (c.log.empty() && c.broker_takes) c.log = "没有该设备： " + c.serial;
        }
        const std::size_t logged = c.log.empty() ? 0 : Occurrences(service_->Log("logx"), c.log);
        RawMqtt pub;
        ASSERT_TRUE(pub.Connect(broker_process_->port(), Sn("HOSTILE")));
        for (int i = 0; i < c.copies; ++i) {
            EXPECT_EQ(pub.Publish("/sub/" + c.serial, payload), c.broker_takes);
        }
        if (c.broker_takes) {
            EXPECT_TRUE(service_->WaitLog("Mqtt", "<-/sub/" + c.serial + " ", 30s));
            // Every copy handled, so that none is still in hand in the next case.
            if (!c.log.empty()) {
                EXPECT_TRUE(e2e::Eventually(
                    [&] {
                        return Occurrences(service_->Log("logx"), c.log) >=
                               logged + static_cast<std::size_t>(c.copies);
                    },
                    60s, 300ms))
                    << c.log;
            }
        }
        NormalReadingAnswered(*alive);
        if (c.check) c.check();
        Figures(c.name, before, c.peak_bound_kib);
    }

    // The hostile serials were recorded as unregistered, exactly as they came, and nothing else.
    std::multiset<std::string> recorded;
    for (const auto& r : Sql("SELECT t_sn FROM device_sn_old")) recorded.insert(*r[0]);
    for (const auto& c : cases) {
        if (c.payload.empty()) {
            const bool unknown = c.log.rfind("没有该设备", 0) == 0;
            EXPECT_EQ(recorded.count(c.serial), unknown ? 1u : 0u) << c.name;
        }
    }
    const Snapshot end = Take(known->sn());
    EXPECT_EQ(end.known, start.known);
    EXPECT_EQ(end.tables, start.tables);
}

std::string Pack(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& fill) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    fill(pk);
    return std::string(buf.data(), buf.size());
}

TEST_F(HostilePeers, NatsRecordsOfTheWrongTypesAreRefusedWhole) {
    auto known = Online("NKNOWN");
    auto alive = Online("NALIVE");
    const Snapshot start = Take(known->sn());
    const std::string warnings_before =
        Scalar("SELECT COUNT(*) FROM warning WHERE t_sn = '" + known->sn() + "'");
    nats_test::Peer peer(fmt::format("nats://127.0.0.1:{}", stack_env::Get().nats_port));
    const std::string sn = known->sn();

    struct Case {
        std::string subject;
        std::string payload;
        std::string log;  // general log, or standard output for AddWarning
    };
    const std::vector<Case> cases = {
        {"Set_DeviceTask", Pack([](auto& p) {
             p.pack_map(2);
             p.pack(std::string("T_sn"));
             p.pack(12345);
             p.pack(std::string("T_task"));
             p.pack(std::string("start"));
         }),
         "Set_DeviceTask msgpack: field T_sn: integer where a text belongs"},
        {"Up_ProductUpgrade", Pack([&](auto& p) {
             p.pack_map(3);
             p.pack(std::string("T_sn"));
             p.pack(sn);
             p.pack(std::string("T_version"));
             p.pack_array(2);
             p.pack(1);
             p.pack(2);
             p.pack(std::string("T_file"));
             p.pack(std::string("x.bin"));
         }),
         "Up_ProductUpgrade msgpack: field T_version: array where a text belongs"},
        {"Pu_DeviceParameter", Pack([&](auto& p) {
             p.pack_array(3);
             p.pack(sn);
             p.pack(1);
             p.pack(2);
         }),
         "Pu_DeviceParameter msgpack: an array of 3 values for a record of 22 fields"},
        {"Set_RestartShutdown", Pack([](auto& p) {
             for (int i = 0; i < 100000; ++i) p.pack_array(1);
             p.pack_nil();
         }),
         "Set_RestartShutdown msgpack: "},
        {"AddWarning", Pack([&](auto& p) {
             p.pack_map(2);
             p.pack(std::string("T_tp"));
             p.pack(std::string("99"));
             p.pack(std::string("T_sn"));
             p.pack(sn);
         }),
         "AddWarning: msgpack: field T_tp: string where an integer belongs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        ResetPeak(pid_);
        const Memory before = MemoryOf(pid_);
        const std::string subject = c.subject + instance_;
        if (c.subject == "AddWarning") {
            EXPECT_EQ(peer.Request(subject, c.payload, 3s), std::nullopt);
            EXPECT_TRUE(service_->WaitStdout(c.log, 10s)) << service_->Stdout();
        } else {
            peer.Publish(subject, c.payload);
            EXPECT_TRUE(service_->WaitLog("logx", c.log, 10s)) << c.log;
        }
        NormalReadingAnswered(*alive);
        Figures("NATS " + c.subject, before);
    }
    // Nothing reached the device, and no alarm was stored.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(known->All().size(), 0u);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM warning WHERE t_sn = '" + sn + "'"), warnings_before);
    EXPECT_EQ(Take(sn).known, start.known);
}

TEST_F(HostilePeers, AStormOfOneClientIdIsHandledInOrderWithinBoundedMemory) {
    constexpr int kRounds = 1000;
    auto alive = Online("SALIVE");
    const std::string sn = Sn("STORM");
    ASSERT_EQ(sim::RegisterDevice(sn, 2, true), "");
    const std::string client_id = sn + "_storm";
    ResetPeak(pid_);
    const Memory before = MemoryOf(pid_);

    const auto started = Clock::now();
    int accepted = 0;
    for (int i = 0; i < kRounds; ++i) {
        RawMqtt c;
        if (c.Connect(broker_process_->port(), client_id)) ++accepted;
        c.Disconnect();
    }
    const auto storm =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(accepted, kRounds);

    // Readings of other devices do not wait behind the device's events.
    const auto answer = NormalReadingAnswered(*alive);

    const std::string connected = "/clients/" + client_id + "/connected";
    const std::string disconnected = "/clients/" + client_id + "/disconnected";
    const auto handled = [&] {
        const std::string log = service_->Log("logx");
        return std::make_pair(LinesWith(log, "MessageConnected Mqtt JSON AND", connected),
                              LinesWith(log, "MessageDisconnected Mqtt JSON AND", disconnected));
    };
    const auto drain_start = Clock::now();
    EXPECT_TRUE(e2e::Eventually(
        [&] {
            const auto [c, d] = handled();
            return c == std::size_t(kRounds) && d == std::size_t(kRounds);
        },
        300s, 1s));
    const auto drained =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drain_start);
    const auto [c, d] = handled();
    const std::string mqtt_log = service_->Log("Mqtt");
    std::printf(
        "[figures] storm: %d connects and disconnects in %lld ms; service received %zu "
        "connected and %zu disconnected events, handled %zu and %zu, the last %lld ms "
        "after the storm; a normal reading was answered %lld ms after the storm\n",
        kRounds, static_cast<long long>(storm.count()), Occurrences(mqtt_log, connected + " "),
        Occurrences(mqtt_log, disconnected + " "), c, d, static_cast<long long>(drained.count()),
        static_cast<long long>(answer.count()));

    // Handled in arrival order: the last event left the device offline, and every event is a
    // device log entry.
    EXPECT_EQ(Scalar("SELECT t_online FROM device WHERE t_sn = '" + sn + "'"), "2");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM warning WHERE t_sn = '" + sn + "' AND t_tp = 103"),
              std::to_string(kRounds));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM warning WHERE t_sn = '" + sn + "' AND t_tp = 1001"),
              std::to_string(kRounds));
    NormalReadingAnswered(*alive);
    Figures("broker event storm", before);
}

}  // namespace
