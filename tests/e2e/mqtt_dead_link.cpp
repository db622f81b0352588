// The gateway binary against a mosquitto of the test's own: a broker link that goes silent (its
// packets dropped on the loopback interface) is noticed without MQTT keep-alive and the service
// reconnects; so does a broker that is killed and started again; the timers stay on the broker
// socket only; subscriptions the broker refuses are logged.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../tools/sim_lib.h"
#include "service_process.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The first line of text that holds needle, empty when none does.
std::string LineWith(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "";
}

bool HasNetAdmin() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> 12) & 1;  // CAP_NET_ADMIN
        }
    }
    return false;
}

// A mosquitto of the test's own on the given loopback ports, in a folder of its own; extra()
// may write files there and returns configuration lines. Killed when the object goes away.
class Broker {
  public:
    using Extra = std::function<std::string(const std::filesystem::path& dir)>;
    explicit Broker(const std::vector<int>& ports, const Extra& extra = {}) {
        char tmpl[] = "/tmp/gw_broker_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // Running as root, mosquitto would drop to its own user, which cannot read this folder.
        const passwd* me = getpwuid(geteuid());
        std::string conf = "user " + std::string(me ? me->pw_name : "root") +
                           "\nper_listener_settings false\nallow_anonymous true\n"
                           "persistence false\nlog_dest file " +
                           (dir_ / "mosquitto.log").string() + "\nlog_type all\n";
        for (int p : ports) conf += fmt::format("listener {} 127.0.0.1\n", p);
        if (extra) conf += extra(dir_);
        std::ofstream(dir_ / "mosquitto.conf") << conf;
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            execlp("mosquitto", "mosquitto", "-c", (dir_ / "mosquitto.conf").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int p : ports) {
            if (!e2e::Eventually([p] { return Accepts(p); }, 10s, 50ms)) {
                throw std::runtime_error(
                    fmt::format("mosquitto not listening on {}: {}", p, Log()));
            }
        }
    }
    ~Broker() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string Log() const { return e2e::ReadFile(dir_ / "mosquitto.log"); }

  private:
    static bool Accepts(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// Drops TCP packets to the broker port (and, with from_broker, from it) as they arrive on the
// loopback interface: the link goes silent, nothing is refused or reset. The rules live in an
// nftables table of their own, deleted with the object, also when the test fails.
class LoopbackDrop {
  public:
    LoopbackDrop(int port, bool from_broker)
        : table_(fmt::format("gw_dead_link_{}_{}", getpid(), port)) {
        std::string rules = fmt::format(
            "table inet {0} {{\n chain input {{\n  type filter hook input priority -10; policy "
            "accept;\n  iif \"lo\" tcp dport {1} drop\n",
            table_, port);
        if (from_broker) rules += fmt::format("  iif \"lo\" tcp sport {} drop\n", port);
        rules += " }\n}\n";
        RemoveStale();
        char path[] = "/tmp/gw_nft_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        std::ofstream(path) << rules;
        auto [rc, out] = Shell(fmt::format("nft -f {}", path));
        std::filesystem::remove(path);
        if (rc != 0) throw std::runtime_error("nft -f failed: " + out + "\n" + rules);
        active_ = true;
    }
    ~LoopbackDrop() { Lift(); }
    LoopbackDrop(const LoopbackDrop&) = delete;
    LoopbackDrop& operator=(const LoopbackDrop&) = delete;

    void Lift() {
        if (!active_) return;
        active_ = false;
        auto [rc, out] = Shell("nft delete table inet " + table_);
        EXPECT_EQ(rc, 0) << out;
    }

  private:
    // Tables left by a test program that was killed would silence a port that may be reused.
    static void RemoveStale() {
        std::istringstream tables(Shell("nft list tables inet").second);
        for (std::string line; std::getline(tables, line);) {
            int pid = 0, port = 0;
            if (std::sscanf(line.c_str(), "table inet gw_dead_link_%d_%d", &pid, &port) != 2)
                continue;
            if (kill(pid, 0) != 0 && errno == ESRCH)
                Shell(fmt::format("nft delete table inet gw_dead_link_{}_{}", pid, port));
        }
    }

    std::string table_;
    bool active_ = false;
};

// One schema and Redis database for the program, shared by the services the tests start.
class Scratch : public ::testing::Environment {
  public:
    void SetUp() override {
        schema = stack_env::CreateScratchSchema();
        redis_db = stack_env::ScratchRedisDb();
    }
    void TearDown() override { stack_env::DropSchema(schema); }

    static inline std::string schema;
    static inline int redis_db = 0;
};
const auto* const scratch = ::testing::AddGlobalTestEnvironment(new Scratch);

// A service and a broker per test.
class DeadLink : public ::testing::Test {
  protected:
    // The service on the broker at 127.0.0.1:port; extra configuration lines appended.
    std::unique_ptr<e2e::ServiceProcess> StartService(int port, const std::string& extra = "") {
        std::string conf =
            stack_env::ReplaceSetting(stack_env::ServiceConf(Scratch::schema, Scratch::redis_db,
                                                             stack_env::FreePort(), extra),
                                      "MqttServer_Url", fmt::format("127.0.0.1:{}", port));
        auto service = std::make_unique<e2e::ServiceProcess>(conf);
        EXPECT_TRUE(service->WaitStdout("MQTT ok!", 60s)) << service->Stdout();
        // Devices are registered as the platform's other services do, once the service has
        // made the tables.
        static bool registered = [] {
            const auto& s = stack_env::Get();
            return !orm::RegisterDataBase("default", s.mysql_user, s.mysql_password,
                                          fmt::format("{}:{}", s.mysql_host, s.mysql_port),
                                          Scratch::schema, 2, 4);
        }();
        EXPECT_TRUE(registered);
        return service;
    }

    // A registered device on the broker at 127.0.0.1:port.
    static std::unique_ptr<sim::DeviceClient> Device(const std::string& name, int port) {
        const std::string sn = fmt::format("E{}{}", getpid(), name);
        EXPECT_EQ(sim::RegisterDevice(sn, 1), "");
        auto d = std::make_unique<sim::DeviceClient>(fmt::format("127.0.0.1:{}", port), sn);
        EXPECT_EQ(d->Connect(), "");
        return d;
    }

    // Sends a reading; its mid.
    static std::int64_t SendReading(sim::DeviceClient& d) {
        const std::int64_t mid = sim::FreshMid();
        EXPECT_EQ(d.Send(sim::ReadingsMessage(1, mid, {{1, 5, 50, "s", sim::NowUnix() - 10}}, 0)),
                  "");
        return mid;
    }

    // Whether a reading sent now (again every 2 s until timeout) is answered as accepted.
    static bool Answered(sim::DeviceClient& d, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const std::int64_t mid = SendReading(d);
            if (!d.WaitMid(mid, 2s)) continue;
            const std::string want = fmt::format(R"({{"type":1,"mid":{},"status":1}})", mid);
            for (const auto& r : d.All()) {
                if (r.text == want) return true;
            }
            ADD_FAILURE() << "answer to mid " << mid << " is not " << want;
            return false;
        }
        return false;
    }
};

struct SilentLinkCase {
    const char* name;
    bool from_broker;       // also drop what the broker sends
    bool answer_in_flight;  // a device message arrives and its answer goes unacknowledged
};

void PrintTo(const SilentLinkCase& c, std::ostream* os) {
    *os << c.name;
}

class SilentLink : public DeadLink, public ::testing::WithParamInterface<SilentLinkCase> {};

// Keep-alive probes catch the idle link; the user time-out catches the link whose answer is
// never acknowledged (probes do not start while data is outstanding, and retransmission alone
// would take about 15 minutes).
INSTANTIATE_TEST_SUITE_P(Cases, SilentLink,
                         ::testing::Values(SilentLinkCase{"IdleLinkBothWaysSilent", true, false},
                                           SilentLinkCase{"AnswerNeverAcknowledged", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SilentLink, IsNoticedAndTheServiceAnswersAgainAfterReconnecting) {
    if (!HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN to drop packets with nftables";
    const SilentLinkCase c = GetParam();
    constexpr int kTimeout = 6;
    // The service's own listener is the one that goes silent; devices use the other.
    const int service_port = stack_env::FreePort(), device_port = stack_env::FreePort();
    Broker broker({service_port, device_port});
    auto service =
        StartService(service_port, fmt::format("MqttServer_DeadLinkTimeout = {}\n", kTimeout));
    auto dev = Device(c.name, device_port);
    ASSERT_TRUE(Answered(*dev, 20s)) << service->Log("logx");
    ASSERT_EQ(service->Log("logxE").find("err!!!!!! Run_MqttServer:"), std::string::npos);

    // The broker acknowledges the answer up to 40 ms late (delayed ACK); let that through, so
    // that an idle link is idle.
    std::this_thread::sleep_for(500ms);
    LoopbackDrop drop(service_port, c.from_broker);
    auto silent_since = Clock::now();
    if (c.answer_in_flight) {
        const std::int64_t mid = SendReading(*dev);
        ASSERT_TRUE(service->WaitLog("Mqtt", fmt::format(R"("mid":{},"status":1)", mid), 10s));
        silent_since = Clock::now();
        EXPECT_FALSE(dev->WaitMid(mid, 1s)) << "the answer passed the dropped link";
    }
    ASSERT_TRUE(service->WaitLog("logxE", "err!!!!!! Run_MqttServer:", 60s))
        << "a silent link was not noticed within 60 s\n"
        << service->Log("logx");
    const auto detected_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_since).count();
    RecordProperty("detection_ms", static_cast<int>(detected_ms));
    std::printf("[ detection ] %s: %lld ms with MqttServer_DeadLinkTimeout = %d\n", c.name,
                static_cast<long long>(detected_ms), kTimeout);
    // Not before the bound either: a timer far shorter than configured would drop healthy links.
    EXPECT_GE(detected_ms, (kTimeout - 1) * 1000);

    drop.Lift();
    EXPECT_TRUE(e2e::Eventually([&] { return Count(service->Stdout(), "MQTT ok!") >= 2; }, 30s))
        << service->Stdout();
    EXPECT_TRUE(Answered(*dev, 30s)) << service->Log("logx");
}

// Reads the socket options of another process's descriptors through pidfd_getfd.
class PeerSockets {
  public:
    struct Socket {
        int peer_port = 0;
        int keepalive = 0, idle = 0, interval = 0, count = 0;
        unsigned user_timeout_ms = 0;
    };

    // The connected TCP sockets of pid; nullopt (with why) when the kernel does not let us look.
    static std::optional<std::vector<Socket>> Of(pid_t pid, std::string& why) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            why = std::string("pidfd_open: ") + std::strerror(errno);
            return std::nullopt;
        }
        std::vector<Socket> out;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
            const int target = std::stoi(e.path().filename().string());
            const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
            if (fd < 0) {
                if (errno == EBADF) continue;  // closed meanwhile
                why = std::string("pidfd_getfd: ") + std::strerror(errno);
                close(pidfd);
                return std::nullopt;
            }
            Socket s;
            if (Read(fd, s)) out.push_back(s);
            close(fd);
        }
        close(pidfd);
        return out;
    }

  private:
    static bool Read(int fd, Socket& s) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            return false;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return false;
        if (peer.ss_family == AF_INET) {
            s.peer_port = ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);
        } else if (peer.ss_family == AF_INET6) {
            s.peer_port = ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port);
        } else {
            return false;
        }
        len = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &s.keepalive, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s.idle, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s.interval, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &s.count, &len);
        len = sizeof s.user_timeout_ms;
        getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &s.user_timeout_ms, &len);
        return true;
    }
};

// At the default (no setting) the bound is about two minutes, only the broker connection gets
// the timers, and nothing is refused by a plain broker.
TEST_F(DeadLink, DefaultBoundIsOnTheBrokerSocketOnly) {
    const int port = stack_env::FreePort();
    Broker broker({port});
    auto service = StartService(port);
    auto dev = Device("DEFAULT", port);
    ASSERT_TRUE(Answered(*dev, 20s)) << service->Log("logx");

    std::string why;
    auto sockets = PeerSockets::Of(service->pid(), why);
    if (!sockets) GTEST_SKIP() << "cannot read the service's sockets: " << why;
    const auto& stack = stack_env::Get();
    int broker_sockets = 0, store_sockets = 0;
    for (const auto& s : *sockets) {
        if (s.peer_port == port) {
            ++broker_sockets;
            EXPECT_EQ(s.keepalive, 1);
            EXPECT_EQ(s.idle, 60);
            EXPECT_EQ(s.interval, 10);
            EXPECT_EQ(s.count, 6);
            EXPECT_EQ(s.user_timeout_ms, 120000u);
        } else if (s.peer_port == stack.mysql_port || s.peer_port == stack.redis_port ||
                   s.peer_port == stack.nats_port) {
            ++store_sockets;
            EXPECT_EQ(s.user_timeout_ms, 0u) << "socket to port " << s.peer_port << " touched";
            EXPECT_NE(s.idle, 60) << "socket to port " << s.peer_port << " touched";
        }
    }
    EXPECT_EQ(broker_sockets, 1);
    EXPECT_GT(store_sockets, 0);
    EXPECT_EQ(service->Log("logx").find("订阅消息 [cli.Subscribe]"), std::string::npos)
        << service->Log("logx");
    EXPECT_EQ(service->Log("logxE").find("dead link detection not armed"), std::string::npos);
}

// The broker killed (no DISCONNECT, the connection reset) and started again on the same port
// without the sessions it kept: the service retries while it is down, and its new session
// subscribes again and answers devices. Each session that connected printed "MQTT ok!" once.
TEST_F(DeadLink, BrokerRestartGivesANewSessionThatAnswersAgain) {
    const int port = stack_env::FreePort();
    auto broker = std::make_unique<Broker>(std::vector<int>{port});
    auto service = StartService(port);
    auto dev = Device("RESTART", port);
    ASSERT_TRUE(Answered(*dev, 20s)) << service->Log("logx");

    broker.reset();
    ASSERT_TRUE(service->WaitLog("logx", "MqttServer 连接MQTT失败 [cli.Connect]", 30s))
        << service->Log("logx");
    broker = std::make_unique<Broker>(std::vector<int>{port});
    ASSERT_TRUE(e2e::Eventually([&] { return dev->IsConnected(); }, 20s));
    EXPECT_TRUE(Answered(*dev, 40s)) << service->Log("logx");

    EXPECT_TRUE(service->Running());
    EXPECT_NE(service->Log("logxE").find("err!!!!!! Run_MqttServer:"), std::string::npos)
        << service->Log("logxE");
    const std::string log = service->Log("logx");
    const auto sessions = Count(log, "============Run_MqttServer=============");
    const auto failed = Count(log, "连接MQTT失败 [cli.Connect]");
    EXPECT_GE(sessions, 3u) << log;
    EXPECT_GE(failed, 1u) << log;
    EXPECT_EQ(Count(service->Stdout(), "MQTT ok!"), sessions - failed) << service->Stdout();
}

struct RefusedCase {
    const char* name;
    const char* denied_pattern;  // a dynamic-security subscribePattern denied to the service
    std::vector<std::string> refused, granted;
    bool devices_heard;  // whether /sub/# still works
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedSubscription : public DeadLink, public ::testing::WithParamInterface<RefusedCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSubscription,
                         ::testing::Values(RefusedCase{"DeviceTopics",
                                                       "/sub/#",
                                                       {"/sub/#"},
                                                       {"$SYS/brokers/+/clients/+/disconnected",
                                                        "$SYS/brokers/+/clients/+/connected"},
                                                       false},
                                           RefusedCase{"BrokerEvents",
                                                       "$SYS/#",
                                                       {"$SYS/brokers/+/clients/+/disconnected",
                                                        "$SYS/brokers/+/clients/+/connected"},
                                                       {"/sub/#"},
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// mosquitto's ACL file does not check subscriptions; its dynamic-security plugin answers a
// denied filter with 0x80 in the SUBACK while granting the others of the request.
TEST_P(RefusedSubscription, IsLoggedNamingTheFilter) {
    const RefusedCase c = GetParam();
    const int port = stack_env::FreePort();
    Broker broker({port}, [&](const std::filesystem::path& dir) {
        // Anonymous clients (the service sends no user name here) get the role that denies.
        std::ofstream(dir / "dynamic-security.json") << fmt::format(
            R"({{"defaultACLAccess":{{"publishClientSend":true,"publishClientReceive":true,)"
            R"("subscribe":true,"unsubscribe":true}},"clients":[],)"
            R"("groups":[{{"groupname":"anonymous","roles":[{{"rolename":"denied"}}]}}],)"
            R"("roles":[{{"rolename":"denied","acls":[{{"acltype":"subscribePattern",)"
            R"("topic":"{}","priority":0,"allow":false}}]}}],"anonymousGroup":"anonymous"}})",
            c.denied_pattern);
        return fmt::format(
            "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
            "plugin_opt_config_file {}\n",
            (dir / "dynamic-security.json").string());
    });
    auto service = StartService(port);
    ASSERT_TRUE(service->WaitLog("logx", "连接MQTT失败：", 20s)) << service->Log("logx");
    const std::string log = service->Log("logx");
    EXPECT_NE(LineWith(log, "MqttServer 订阅消息 [cli.Subscribe]"), "") << log;
    const std::string err = LineWith(log, "err!!!!!! Run_MqttServer: 连接MQTT失败：");
    for (const auto& f : c.refused) EXPECT_NE(err.find(f + " (0x80)"), std::string::npos) << err;
    for (const auto& f : c.granted) EXPECT_EQ(err.find(f), std::string::npos) << err;
    // Not a lost connection: the session goes on.
    EXPECT_EQ(service->Log("logxE").find("err!!!!!! Run_MqttServer:"), std::string::npos);
    if (c.devices_heard) {
        auto dev = Device(std::string("SUB") + c.name, port);
        EXPECT_TRUE(Answered(*dev, 20s)) << service->Log("logx");
    }
}

}  // namespace
