// The broker client events plugin, loaded by a mosquitto of the test's own: raw MQTT clients,
// written byte by byte, connect and end their connections in each way the plugin names, and a
// subscriber to $SYS/brokers/+/clients/+/+ checks the events it receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mqtt/async_client.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "stack_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kNode = "edge-1";
constexpr const char* kUser = "dev";
constexpr const char* kPassword = "dev-secret";

using test_support::ReadFile;

// Runs a program without a shell (user names here hold quotes); true when it exits with 0.
bool Run(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A mosquitto of the test's own on a free loopback port, loading the plugin with the given
// configuration lines; users (name, password) go into a password file when there are any.
// Killed when the object goes away.
class Broker {
  public:
    Broker(const std::string& extra, const std::vector<std::pair<std::string, std::string>>& users)
        : port_(stack_env::FreePort()) {
        char tmpl[] = "/tmp/gw_broker_events_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // Running as root, mosquitto would drop to its own user, which cannot read this folder.
        const passwd* me = getpwuid(geteuid());
        std::string conf = "user " + std::string(me ? me->pw_name : "root") + "\nlistener " +
                           std::to_string(port_) +
                           " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                           "log_dest file " +
                           (dir_ / "mosquitto.log").string() +
                           "\nlog_type all\nplugin " BROKER_EVENTS_PLUGIN "\n" + extra;
        if (!users.empty()) {
            const std::string file = (dir_ / "passwords").string();
            bool first = true;
            for (const auto& [user, password] : users) {
                std::vector<std::string> args = {"mosquitto_passwd", "-b"};
                if (first) args.push_back("-c");
                args.insert(args.end(), {file, user, password});
                if (!Run(args)) throw std::runtime_error("mosquitto_passwd failed for " + user);
                first = false;
            }
            conf += "password_file " + file + "\n";
        }
        std::ofstream(dir_ / "mosquitto.conf") << conf;
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("mosquitto", "mosquitto", "-c", (dir_ / "mosquitto.conf").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = Clock::now() + 10s;
        while (!Accepts(port_)) {
            int status = 0;
            if (Clock::now() > deadline || waitpid(pid_, &status, WNOHANG) == pid_) {
                throw std::runtime_error("mosquitto did not start: " + Log());
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Broker() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    std::string Log() const {
        return ReadFile(dir_ / "stderr.txt") + ReadFile(dir_ / "mosquitto.log");
    }

  private:
    int port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

struct Event {
    std::string topic;
    json body;
    Clock::time_point at;
};

// Subscribes to every client event of the broker and keeps them in arrival order.
class Watcher {
  public:
    explicit Watcher(int port)
        : client_("tcp://127.0.0.1:" + std::to_string(port), "watcher",
                  static_cast<mqtt::iclient_persistence*>(nullptr)) {
        client_.set_message_callback([this](mqtt::const_message_ptr m) {
            Event e{m->get_topic(), json::parse(m->to_string(), nullptr, false), Clock::now()};
            std::lock_guard<std::mutex> g(m_);
            events_.push_back(std::move(e));
            cv_.notify_all();
        });
        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_clean_session(true);
        client_.connect(opts)->wait();
        client_.subscribe("$SYS/brokers/+/clients/+/+", 0)->wait();
    }
    ~Watcher() {
        try {
            client_.disconnect()->wait_for(2s);
        } catch (...) {
        }
    }

    // The events whose body names this client id, once there are at least n (or the time is up).
    std::vector<Event> For(const std::string& clientid, size_t n,
                           std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> g(m_);
        std::vector<Event> found;
        cv_.wait_for(g, timeout, [&] {
            found.clear();
            for (const auto& e : events_) {
                if (e.body.is_object() && e.body.value("clientid", "") == clientid) {
                    found.push_back(e);
                }
            }
            return found.size() >= n;
        });
        return found;
    }

    // All events once there are at least n, and a moment more for anything that should not come.
    std::vector<Event> Settled(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, timeout, [&] { return events_.size() >= n; });
        g.unlock();
        std::this_thread::sleep_for(300ms);
        g.lock();
        return events_;
    }

    // Waits a moment more for anything that should not come.
    std::vector<Event> SettledFor(const std::string& clientid, size_t n) {
        For(clientid, n);
        std::this_thread::sleep_for(300ms);
        return For(clientid, n, 0ms);
    }

  private:
    mqtt::async_client client_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

void PutString(std::string& out, const std::string& s) {
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xFF);
    out += s;
}

// One MQTT 3.1.1 client on a plain socket, so that it can end its connection in any way.
class RawClient {
  public:
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("connect to the broker failed");
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // CONNECT; the CONNACK return code, -1 when no CONNACK came.
    int Connect(const std::string& clientid, uint16_t keepalive,
                const std::optional<std::string>& user = std::nullopt,
                const std::optional<std::string>& password = std::nullopt,
                bool clean_session = true) {
        SendConnect(clientid, keepalive, user, password, clean_session);
        return ReadConnack();
    }

    void SendConnect(const std::string& clientid, uint16_t keepalive,
                     const std::optional<std::string>& user = std::nullopt,
                     const std::optional<std::string>& password = std::nullopt,
                     bool clean_session = true) {
        std::string body;
        PutString(body, "MQTT");
        body += '\x04';
        body += static_cast<char>((clean_session ? 0x02 : 0) | (user ? 0x80 : 0) |
                                  (password ? 0x40 : 0));
        body += static_cast<char>(keepalive >> 8);
        body += static_cast<char>(keepalive & 0xFF);
        PutString(body, clientid);
        if (user) PutString(body, *user);
        if (password) PutString(body, *password);
        std::string packet = "\x10";
        for (size_t len = body.size();;) {  // remaining length, 7 bits a byte
            const char digit = static_cast<char>((len & 0x7F) | (len > 0x7F ? 0x80 : 0));
            packet += digit;
            len >>= 7;
            if (len == 0) break;
        }
        Send(packet + body);
    }

    int ReadConnack() {
        unsigned char ack[4];
        size_t got = 0;
        while (got < sizeof ack && WaitReadable(5s)) {
            const ssize_t n = read(fd_, ack + got, sizeof ack - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof ack || ack[0] != 0x20) return -1;
        return ack[3];
    }

    void Send(const std::string& bytes) {
        if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("write to the broker failed");
        }
    }

    // Closes the socket with a FIN.
    void Close() {
        close(fd_);
        fd_ = -1;
    }

    // Closes the socket with a RST.
    void Reset() {
        const linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

    // True once the broker has closed the connection.
    bool ClosedByBroker(std::chrono::milliseconds timeout) {
        char byte;
        while (WaitReadable(timeout)) {
            if (read(fd_, &byte, 1) <= 0) return true;
        }
        return false;
    }

  private:
    bool WaitReadable(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

    int fd_;
};

std::string Topic(const std::string& level, const std::string& kind) {
    return std::string("$SYS/brokers/") + kNode + "/clients/" + level + "/" + kind;
}

// The fields every event carries, and its time stamp within the test's window.
void ExpectClientFields(const Event& e, const std::string& clientid, const std::string& username,
                        std::time_t from) {
    ASSERT_TRUE(e.body.is_object()) << e.topic;
    EXPECT_EQ(e.body.value("clientid", "?"), clientid) << e.body;
    EXPECT_EQ(e.body.value("username", "?"), username) << e.body;
    EXPECT_EQ(e.body.value("ipaddress", "?"), "127.0.0.1") << e.body;
    ASSERT_TRUE(e.body.contains("ts") && e.body["ts"].is_number_integer()) << e.body;
    const auto ts = e.body["ts"].get<std::time_t>();
    EXPECT_GE(ts, from) << e.body;
    EXPECT_LE(ts, std::time(nullptr)) << e.body;
}

void ExpectConnected(const Event& e, const std::string& clientid, const std::string& username,
                     int keepalive, std::time_t from, bool clean_session = true) {
    EXPECT_EQ(e.topic, Topic(clientid, "connected"));
    ExpectClientFields(e, clientid, username, from);
    EXPECT_EQ(e.body.value("proto_ver", 0), 4) << e.body;
    EXPECT_EQ(e.body.value("keepalive", -1), keepalive) << e.body;
    EXPECT_EQ(e.body.value("clean_start", !clean_session), clean_session) << e.body;
    EXPECT_FALSE(e.body.contains("reason")) << e.body;
}

void ExpectDisconnected(const Event& e, const std::string& clientid, const std::string& username,
                        const std::string& reason, std::time_t from) {
    EXPECT_EQ(e.topic, Topic(clientid, "disconnected"));
    ExpectClientFields(e, clientid, username, from);
    EXPECT_EQ(e.body.value("reason", "?"), reason) << e.body;
}

class BrokerEvents : public ::testing::Test {
  protected:
    BrokerEvents()
        : broker_(std::string("plugin_opt_node ") + kNode + "\n",
                  {{kUser, kPassword}, {"dev_s", kPassword}, {"u\"\\ser", kPassword}}),
          watcher_(broker_.port()),
          from_(std::time(nullptr)) {}

    Broker broker_;
    Watcher watcher_;
    std::time_t from_;
};

struct EndCase {
    const char* name;
    const char* reason;
    std::function<void(RawClient&)> end;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionEnd : public BrokerEvents, public ::testing::WithParamInterface<EndCase> {};

INSTANTIATE_TEST_SUITE_P(
    Ways, ConnectionEnd,
    ::testing::Values(EndCase{"DisconnectPacket", "normal",
                              [](RawClient& c) {
                                  c.Send(std::string("\xE0\x00", 2));
                                  c.Close();
                              }},
                      EndCase{"DisconnectPacketSocketLeftOpen", "normal",
                              [](RawClient& c) {
                                  c.Send(std::string("\xE0\x00", 2));
                                  EXPECT_TRUE(c.ClosedByBroker(5s));
                              }},
                      EndCase{"SocketClosed", "tcp_closed", [](RawClient& c) { c.Close(); }},
                      EndCase{"SocketReset", "tcp_closed", [](RawClient& c) { c.Reset(); }},
                      EndCase{"SecondConnect", "internal_error",
                              [](RawClient& c) {
                                  c.Send(std::string("\x10\x02\x00\x00", 4));
                                  EXPECT_TRUE(c.ClosedByBroker(5s));
                              }},
                      EndCase{"ReservedPacketType", "internal_error",
                              [](RawClient& c) {
                                  c.Send(std::string("\x00\x00", 2));
                                  EXPECT_TRUE(c.ClosedByBroker(5s));
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ConnectionEnd, GivesConnectedThenDisconnectedWithItsReason) {
    const EndCase c = GetParam();
    const std::string id = std::string("A1B2C3D4_") + c.name;
    RawClient client(broker_.port());
    ASSERT_EQ(client.Connect(id, 60, kUser, kPassword), 0);
    // Announced while the client is still connected.
    ASSERT_EQ(watcher_.For(id, 1).size(), 1u) << broker_.Log();
    c.end(client);

    const auto events = watcher_.SettledFor(id, 2);
    ASSERT_EQ(events.size(), 2u) << broker_.Log();
    ExpectConnected(events[0], id, kUser, 60, from_);
    ExpectDisconnected(events[1], id, kUser, c.reason, from_);
}

// mosquitto looks for expired keep-alives every 5 s or so and drops a client silent for more
// than 1.5 periods: with a period of 1 s the event comes between 1 and about 8 s after the
// client's last packet.
TEST_F(BrokerEvents, SilentClientGivesKeepaliveTimeout) {
    const std::string id = "A1B2C3D4_silent";
    RawClient client(broker_.port());
    ASSERT_EQ(client.Connect(id, 1, kUser, kPassword), 0);
    const auto last_packet = Clock::now();

    const auto events = watcher_.For(id, 2, 12s);
    ASSERT_EQ(events.size(), 2u) << broker_.Log();
    ExpectConnected(events[0], id, kUser, 1, from_);
    ExpectDisconnected(events[1], id, kUser, "keepalive_timeout", from_);
    EXPECT_GE(events[1].at - last_packet, 1s);
    EXPECT_LE(events[1].at - last_packet, 9s);
    EXPECT_TRUE(client.ClosedByBroker(1s));
}

struct RefusalCase {
    const char* name;
    std::optional<std::string> user, password;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedLogin : public BrokerEvents, public ::testing::WithParamInterface<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(Logins, RefusedLogin,
                         ::testing::Values(RefusalCase{"WrongPassword", "dev", "wrong"},
                                           RefusalCase{"UnknownUser", "nobody", "x"},
                                           RefusalCase{"NoPassword", "dev", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RefusedLogin, GivesNotAuthorizedAndNoConnected) {
    const RefusalCase c = GetParam();
    const std::string id = std::string("A1B2C3D4_") + c.name;
    RawClient client(broker_.port());
    EXPECT_EQ(client.Connect(id, 60, c.user, c.password), 5);  // not authorised

    const auto events = watcher_.SettledFor(id, 1);
    ASSERT_EQ(events.size(), 1u) << broker_.Log();
    ExpectDisconnected(events[0], id, c.user.value_or(""), "not_authorized", from_);
}

// A new connection with the same client id takes the session over: a subscriber sees the old
// connection's end before the new one's start.
TEST_F(BrokerEvents, TakeOverKicksTheOldConnectionFirst) {
    const std::string id = "A1B2C3D4";
    RawClient first(broker_.port());
    ASSERT_EQ(first.Connect(id, 60, kUser, kPassword), 0);
    ASSERT_EQ(watcher_.For(id, 1).size(), 1u);
    RawClient second(broker_.port());
    ASSERT_EQ(second.Connect(id, 30, "dev_s", kPassword), 0);
    EXPECT_TRUE(first.ClosedByBroker(5s));

    auto events = watcher_.SettledFor(id, 3);
    ASSERT_EQ(events.size(), 3u) << broker_.Log();
    ExpectConnected(events[0], id, kUser, 60, from_);
    ExpectDisconnected(events[1], id, kUser, "kicked", from_);
    ExpectConnected(events[2], id, "dev_s", 30, from_);

    second.Send(std::string("\xE0\x00", 2));
    events = watcher_.SettledFor(id, 4);
    ASSERT_EQ(events.size(), 4u) << broker_.Log();
    ExpectDisconnected(events[3], id, "dev_s", "normal", from_);
}

// Many clients at once, their logins (some refused) and disconnections falling into the same
// passes of the broker's loop: each gets exactly its events, in order.
TEST_F(BrokerEvents, ManyClientsGetTheirEventsEach) {
    constexpr int kClients = 1200;
    constexpr int kBatch = 50;  // below the broker's listen backlog
    const auto refused = [](int i) { return i % 5 == 4; };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<RawClient>(broker_.port()));
        clients.back()->SendConnect("many" + std::to_string(i), 60, kUser,
                                    refused(i) ? "wrong" : kPassword);
        if ((i + 1) % kBatch == 0 || i + 1 == kClients) {
            for (int j = i / kBatch * kBatch; j <= i; j++) {
                ASSERT_EQ(clients[j]->ReadConnack(), refused(j) ? 5 : 0);
            }
        }
    }
    std::vector<int> order(kClients);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t expected = 0;
    for (int i : order) {
        expected += refused(i) ? 1 : 2;
        if (i % 2 && !refused(i)) clients[i]->Send(std::string("\xE0\x00", 2));
        clients[i]->Close();
    }

    std::map<std::string, std::vector<Event>> by_id;
    for (auto& e : watcher_.Settled(expected, 60s)) {
        by_id[e.body.value("clientid", "")].push_back(std::move(e));
    }
    for (int i = 0; i < kClients; i++) {
        const std::string id = "many" + std::to_string(i);
        const auto& events = by_id[id];
        if (refused(i)) {
            ASSERT_EQ(events.size(), 1u) << id;
            EXPECT_EQ(events[0].topic, Topic(id, "disconnected"));
            EXPECT_EQ(events[0].body.value("reason", "?"), "not_authorized") << id;
            continue;
        }
        ASSERT_EQ(events.size(), 2u) << id;
        EXPECT_EQ(events[0].topic, Topic(id, "connected"));
        EXPECT_EQ(events[1].topic, Topic(id, "disconnected"));
        EXPECT_EQ(events[1].body.value("reason", "?"), i % 2 ? "normal" : "tcp_closed") << id;
    }
}

// A client that keeps its session (clean session off, as the service connects) comes back after
// losing its connection: the broker then ends the kept session's record, which is no second
// disconnection.
TEST_F(BrokerEvents, ReturnToKeptSessionIsNoTakeOver) {
    const std::string id = "A1B2C3D4_kept";
    {
        RawClient first(broker_.port());
        ASSERT_EQ(first.Connect(id, 60, kUser, kPassword, false), 0);
        ASSERT_EQ(watcher_.For(id, 1).size(), 1u);
        first.Close();
        ASSERT_EQ(watcher_.For(id, 2).size(), 2u) << broker_.Log();
    }
    RawClient second(broker_.port());
    ASSERT_EQ(second.Connect(id, 60, kUser, kPassword, false), 0);

    const auto events = watcher_.SettledFor(id, 3);
    ASSERT_EQ(events.size(), 3u) << broker_.Log();
    ExpectConnected(events[0], id, kUser, 60, from_, false);
    ExpectDisconnected(events[1], id, kUser, "tcp_closed", from_);
    ExpectConnected(events[2], id, kUser, 60, from_, false);
}

// Client ids and user names are the clients' own: the body stays valid JSON with their exact
// text, and the topic keeps one level per client id.
TEST_F(BrokerEvents, ClientTextIsEscaped) {
    const std::string id = "esc\"\\/+#%\xC3\xA9<&>";
    const std::string user = "u\"\\ser";
    RawClient client(broker_.port());
    ASSERT_EQ(client.Connect(id, 60, user, kPassword), 0);
    client.Send(std::string("\xE0\x00", 2));

    const auto events = watcher_.SettledFor(id, 2);
    ASSERT_EQ(events.size(), 2u) << broker_.Log();
    const std::string level = "esc\"\\%2F%2B%23%25\xC3\xA9<&>";
    EXPECT_EQ(events[0].topic, Topic(level, "connected"));
    EXPECT_EQ(events[1].topic, Topic(level, "disconnected"));
    ExpectClientFields(events[0], id, user, from_);
    ExpectClientFields(events[1], id, user, from_);
    EXPECT_EQ(events[1].body.value("reason", "?"), "normal");
}

// A broker without any other authentication: with accept_all_logins the plugin lets clients in
// whatever user name they give (mosquitto would refuse those once an auth plugin passes on
// them), and without plugin_opt_node the node is the host name.
TEST(BrokerEventsOpenBroker, AcceptsEveryLoginOnTheHostNode) {
    Broker broker("plugin_opt_accept_all_logins true\n", {});
    Watcher watcher(broker.port());
    const std::time_t from = std::time(nullptr);
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

    const std::string id = "A1B2C3D4_open";
    RawClient client(broker.port());
    ASSERT_EQ(client.Connect(id, 60, "anyone", "anything"), 0);
    client.Close();

    const auto events = watcher.SettledFor(id, 2);
    ASSERT_EQ(events.size(), 2u) << broker.Log();
    const std::string prefix = std::string("$SYS/brokers/") + host + "/clients/" + id + "/";
    EXPECT_EQ(events[0].topic, prefix + "connected");
    EXPECT_EQ(events[1].topic, prefix + "disconnected");
    ExpectClientFields(events[0], id, "anyone", from);
    EXPECT_EQ(events[1].body.value("reason", "?"), "tcp_closed");
}

}  // namespace
