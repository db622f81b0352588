// How the service binary starts: its options (--version, --check-config), the configuration
// check that stops a start, one instance per HTTP port, a restart that binds at once while the
// old process's connections are in TIME_WAIT, and its READY and WATCHDOG reports to systemd.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <httplib.h>

#include "notify_socket.h"
#include "service_process.h"
#include "stack_env.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds what RunBinary collected: out and err are the child's out.txt and err.txt, read back after
// it ended or was killed.
struct RunResult {
    int status = -1;  // exit status, -1 when it did not exit in time
    std::string out, err;
};

// Runs the binary with args in dir (created when missing) and waits for it to exit.
RunResult RunBinary(const fs::path& dir, const std::vector<std::string>& args) {
    // The child writes out.txt and err.txt here, and freopen with "w" truncates them, so a second
    // run in the same directory replaces the first run's output.
    fs::create_directories(dir);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        // Sends the child's standard output and error to files before exec, so the binary inherits
        // them. Status 127 marks a child that could not get that far.
        if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(127);
        // execv wants char* const*, hence the casts. The strings in args stay alive in the child
        // until exec copies them.
        std::vector<char*> argv{const_cast<char*>(SERVICE_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SERVICE_BINARY, argv.data());
        _exit(127);
    }
    RunResult r;
    int status = 0;
    // Polls every 20 ms for up to 20 s. A normal exit gives its exit code; a death by signal gives
    // 128 plus the signal number, so SIGKILL (9) gives 137.
    if (e2e::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s, 20ms)) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        // On timeout the child is killed and reaped so no zombie is left, and status stays -1.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Read even after a timeout, so a hung run still shows what it printed.
    r.out = e2e::ReadFile(dir / "out.txt");
    r.err = e2e::ReadFile(dir / "err.txt");
    return r;
}

// Runs cmd through popen and returns everything it printed with trailing newlines stripped, so
// "abc\n" becomes "abc". If popen fails, the result is empty.
std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A configuration every check passes: the local stack's, on a port of its own.
std::string GoodConf() {
    return stack_env::ServiceConf("coldchain_check", 1, 28123);
}

TEST(ServiceOptions, VersionNamesTheProjectVersionAndTheCommit) {
    temp_dir::Unique dir("gw_start_");
    const RunResult r = RunBinary(dir.path(), {"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r.out, m, std::regex(R"(MqttServer (\d+\.\d+\.\d+) \(commit (\S+)\)\n)")))
        << r.out;
    // Twelve hex digits of HEAD; the check below uses find, so the commit field only has to
    // contain them.
    const std::string head = Shell(fmt::format("git -C {} rev-parse --short=12 HEAD", SOURCE_DIR));
    ASSERT_FALSE(head.empty());
    EXPECT_NE(m[2].str().find(head), std::string::npos) << m[2] << " vs HEAD " << head;
}

TEST(ServiceOptions, UnknownArgumentsAreRefusedWithTheUsage) {
    temp_dir::Unique dir("gw_start_");
    // A misspelt option must give exit status 2 and the usage on stderr. The missing logs/
    // directory shows nothing of the service ran.
    const RunResult r = RunBinary(dir.path(), {"--chek-config"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: MqttServer"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "logs")) << "the service must not have started";
}

// One configuration per case, with what --check-config prints for it: every line, in order.
TEST(ServiceOptions, CheckConfigReportsEveryProblemOnALineOfItsOwn) {
    const std::string secret = "Pa55-w0rd-never-shown";
    struct Case {
        std::string name;
        std::function<std::string(std::string)> edit;
        std::vector<std::string> lines;  // after "<file>: "
    };
    using stack_env::ReplaceSetting;
    // Removes the whole line of key, including its newline. It matches "\nKEY =", so the key must
    // not sit on the first line. Example: in "a\nK = 1\nb", at is 1 and the next newline is at 7,
    // so erase(2, 6) drops "K = 1\n".
    auto without = [](std::string text, const std::string& key) {
        const auto at = text.find("\n" + key + " =");
        if (at == std::string::npos) throw std::runtime_error("no key " + key);
        return text.erase(at + 1, text.find('\n', at + 1) - at);
    };
    const std::vector<Case> cases = {
        {"good", [](std::string c) { return c; }, {}},
        {"keys in other letter cases and a run-mode section",
         [&](std::string c) {
             // The required HTTPPort is removed and given back in lowercase before the sections
             // and in uppercase inside [prod]; no problem may be reported.
             c = without(c, "HTTPPort");
             return "httpport = 1\n" + c + "[prod]\nHTTPPORT = 28124\n";
         },
         {}},
        {"missing required keys",
         [&](std::string c) {
             // The expected lines come in a different order from the removals (MySQL, MQTT, NATS),
             // so the report follows the checker's order, not the order of the file.
             return without(without(without(c, "MqttServer_Url"), "MysqlServer_Database"),
                            "NatsServer_Url");
         },
         {"MysqlServer_Database: missing (required)", "MqttServer_Url: missing (required)",
          "NatsServer_Url: missing (required)"}},
        {"empty password is a choice, an absent one is not",
         [&](std::string c) {
             // An id set to empty is reported as missing, and so is the password whose key is
             // gone.
             return without(ReplaceSetting(c, "MqttServer_id", ""), "MysqlServer_Password");
         },
         {"MysqlServer_Password: missing (required)", "MqttServer_id: missing (required)"}},
        {"integers",
         [&](std::string c) {
             // Covers a word, trailing junk and a value too large for an integer. Each expected
             // line names the value the service would use instead.
             c = ReplaceSetting(c, "MysqlServer_MaxOpenConnections", "ten");
             c = ReplaceSetting(c, "Redis_dbNum", "1a");
             return c + "MqttServer_DeadLinkTimeout = 99999999999999999999\n";
         },
         {"MysqlServer_MaxOpenConnections: \"ten\" is not an integer (read as 0: no limit, 2 task "
          "workers)",
          "MqttServer_DeadLinkTimeout: \"99999999999999999999\" is not an integer (read as 120)",
          "Redis_dbNum: \"1a\" is not a database number (database 0 would be used)"}},
        {"ports",
         [&](std::string c) { return ReplaceSetting(c, "HTTPPort", "70000"); },
         {"HTTPPort: 70000 is not a TCP port (1-65535)"}},
        {"port text",
         [&](std::string c) { return ReplaceSetting(c, "HTTPPort", "80a"); },
         {"HTTPPort: \"80a\" is not an integer"}},
        {"addresses, passwords masked",
         [&](std::string c) {
             // The part before '@' is expected as "***" in the report.
             c = ReplaceSetting(c, "Redis_address", secret + "@localhost");
             c = ReplaceSetting(c, "MysqlServer_UrlPort", "db host:3306");
             c = ReplaceSetting(c, "MqttServer_Url", "127.0.0.1:0");
             // The trailing comma leaves an empty entry in the NATS list, which the expected line
             // rejects as a whole.
             c = ReplaceSetting(c, "NatsServer_Url", "nats://me:" + secret + "@127.0.0.1:4222,");
             c = ReplaceSetting(c, "MysqlServer_Password", secret);
             return c + "CreateAuth_Url = 127.0.0.1:28090\n";
         },
         {"Redis_address: \"***@localhost\" is not an address (host:port)",
          "MysqlServer_UrlPort: \"db host:3306\" is not an address (host:port)",
          "MqttServer_Url: \"127.0.0.1:0\" is not an address (host:port)",
          "NatsServer_Url: \"nats://***@127.0.0.1:4222,\" is not an address (nats://host:port)",
          "CreateAuth_Url: \"127.0.0.1:28090\" is not an address (http://host:port)"}},
        {"accepted address forms",
         [&](std::string c) {
             c = ReplaceSetting(c, "Redis_address", "redis://" + secret + "@[::1]:6379");
             c = ReplaceSetting(c, "MysqlServer_UrlPort", "db.internal");
             c = ReplaceSetting(c, "MqttServer_Url", "tcp://broker-1.internal:1883");
             c = ReplaceSetting(c, "NatsServer_Url", "nats://a:4222,nats://u:p@b");
             return c + "CreateAuth_Url = https://auth.internal:8443/\n";
         },
         {}},
    };
    // Each case gets a fresh directory and passes its file path explicitly, so the working
    // directory's conf/ plays no part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir::Unique dir("gw_start_");
        const fs::path file = dir.path() / "gateway.conf";
        std::ofstream(file) << c.edit(GoodConf());
        const RunResult r = RunBinary(dir.path(), {"--check-config", file.string()});
        std::string expected;
        // Each expected problem line is prefixed with the file path and ": ". A clean case expects
        // an empty stderr.
        for (const auto& l : c.lines) expected += file.string() + ": " + l + "\n";
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1);
        EXPECT_EQ(r.out, c.lines.empty() ? file.string() + ": ok\n" : "");
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos);
        // The stack's real MySQL password must not leak either.
        EXPECT_EQ((r.out + r.err).find(stack_env::Get().mysql_password), std::string::npos);
    }
}

// Three runs share one directory: no conf/app.conf, a broken one, then a good one.
TEST(ServiceOptions, CheckConfigReadsTheFileTheServiceReads) {
    temp_dir::Unique dir("gw_start_");
    // No file: said so.
    RunResult r = RunBinary(dir.path(), {"--check-config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "conf/app.conf: not found in the working directory nor beside the executable\n");
    // A file that does not parse: the parser's line.
    fs::create_directories(dir.path() / "conf");
    std::ofstream(dir.path() / "conf" / "app.conf") << GoodConf() << "[prod\n";
    r = RunBinary(dir.path(), {"--check-config"});
    EXPECT_EQ(r.status, 1);
    const std::string good = GoodConf();
    const auto lines = std::count(good.begin(), good.end(), '\n');
    EXPECT_EQ(r.err, fmt::format("{}/conf/app.conf:{}: section header without closing ']'\n",
                                 dir.path().string(), lines + 1));
    // The working directory's conf/app.conf.
    std::ofstream(dir.path() / "conf" / "app.conf") << GoodConf();
    r = RunBinary(dir.path(), {"--check-config"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The ok line names the file through its canonical path, unlike the parse error above, which
    // is built from dir.path() as given.
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "/conf/app.conf: ok\n");
}

// A start with a problem that would make it fail later stops before it connects anywhere, with
// the lines of --check-config; a problem it can run with is printed and the start goes on.
TEST(ServiceStart, StopsOnAFatalConfigurationProblemAndWarnsOfOthers) {
    // A scratch schema and Redis database keep this start away from other tests' data.
    const std::string schema = stack_env::CreateScratchSchema();
    const int port = stack_env::FreePort();
    std::string conf = stack_env::ServiceConf(schema, stack_env::ScratchRedisDb(), port);
    {
        temp_dir::Unique dir("gw_start_");
        fs::create_directories(dir.path() / "conf");
        // A broker URL without a port is a fatal problem.
        std::ofstream(dir.path() / "conf" / "app.conf")
            << stack_env::ReplaceSetting(conf, "MqttServer_Url", "127.0.0.1");
        const RunResult check = RunBinary(dir.path(), {"--check-config"});
        const RunResult start = RunBinary(dir.path(), {});
        // A start refused by the check exits with 78, the sysexits configuration-error code, and
        // prints exactly what --check-config printed.
        EXPECT_EQ(start.status, 78);
        EXPECT_EQ(start.err, check.err);
        EXPECT_NE(start.err.find("MqttServer_Url: \"127.0.0.1\" is not an address (host:port)\n"),
                  std::string::npos)
            << start.err;
        EXPECT_FALSE(fs::exists(dir.path() / "logs")) << "nothing may start before the check";
    }
    // A non-integer idle-connection count is only a warning: the service must come up and print it
    // on stdout under the relative path conf/app.conf.
    e2e::ServiceProcess service(
        stack_env::ReplaceSetting(conf, "MysqlServer_MaxIdleConnections", "four"));
    httplib::Client cli("127.0.0.1", port);
    ASSERT_TRUE(e2e::Eventually(
        [&] {
            auto res = cli.Get("/");
            return res && res->status == 200;
        },
        30s))
        << service.Stdout();
    EXPECT_NE(service.Stdout().find(
                  "conf/app.conf: MysqlServer_MaxIdleConnections: \"four\" is not an integer (read "
                  "as 0: no idle connection is kept)"),
              std::string::npos)
        << service.Stdout();
    stack_env::DropSchema(schema);
}

// The one-second connect timeout keeps a polling loop from stalling on a port nobody serves. Only
// HTTP 200 counts.
bool Serves(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1s);
    auto res = cli.Get("/");
    return res && res->status == 200;
}

// Sockets on local port `port` in TIME_WAIT (state 06 of /proc/net/tcp and tcp6).
int TimeWaitCount(int port) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Skips the table's header line.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // The second field is the local address as hex IP:PORT, and the fourth is the state in
            // hex.
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            // The port is parsed as hex after the last colon, so "0100007F:6DBB" gives 28091. Only
            // sockets whose local end is on port count, which are the server's ends.
            if (colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "06")
                ++n;
        }
    }
    return n;
}

// Both instances use the same configuration, and so the same HTTP port.
TEST(ServiceStart, ASecondInstanceOnTheSamePortFailsItsStart) {
    const std::string schema = stack_env::CreateScratchSchema();
    const int port = stack_env::FreePort();
    const std::string conf = stack_env::ServiceConf(schema, stack_env::ScratchRedisDb(), port);
    e2e::ServiceProcess first(conf);
    ASSERT_TRUE(e2e::Eventually([&] { return Serves(port); }, 30s)) << first.Stdout();

    e2e::ServiceProcess second(conf);
    int status = 0;
    // Reaps the second process directly, so its wait status can be inspected.
    ASSERT_TRUE(e2e::Eventually(
        [&] { return waitpid(second.pid(), &status, WNOHANG) == second.pid(); }, 20s))
        << second.Stdout();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    // ServiceProcess sends stdout and stderr to the same file, so this is the whole output:
    // exactly the bind error.
    EXPECT_EQ(second.Stdout(),
              fmt::format("listen tcp 0.0.0.0:{}: bind: Address already in use\n", port));
    // It stopped before it opened its logs, let alone the broker session with the same client id.
    EXPECT_FALSE(fs::exists(second.dir() / "logs"));
    // The failed start must leave the first instance running and serving.
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(Serves(port));
    stack_env::DropSchema(schema);
}

// Another server that held the port, as most servers bind: SO_REUSEADDR. It closes each
// accepted connection first, so its end stays in TIME_WAIT.
void HoldPortAsAnotherServer(int port) {
    // The listener is bound to the wildcard address (a is zeroed) with SO_REUSEADDR set before
    // bind.
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 8), 0);
    for (int i = 0; i < 3; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = a;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The server end is closed first, so its socket on port takes the active close and enters
        // TIME_WAIT.
        const int s = accept(l, nullptr, nullptr);
        close(s);
        char byte;
        (void)recv(c, &byte, 1, 0);  // the server's FIN
        close(c);
    }
    close(l);
}

// The service itself held the port and answered requests ("Connection: close": the server
// closes first).
void HoldPortAsTheService(int port, const std::string& conf) {
    e2e::ServiceProcess old(conf);
    ASSERT_TRUE(e2e::Eventually([&] { return Serves(port); }, 30s)) << old.Stdout();
    // Five more requests, each a connection the service closes first; when the function returns,
    // the destructor SIGKILLs the process and leaves those ends in TIME_WAIT.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Serves(port));
}  // killed

TEST(ServiceStart, ARestartBindsAtOnceWhileTheOldConnectionsAreInTimeWait) {
    const std::string schema = stack_env::CreateScratchSchema();
    const int redis_db = stack_env::ScratchRedisDb();
    // Both kinds of previous holder are tried, each on a new port.
    for (const bool by_service : {false, true}) {
        SCOPED_TRACE(by_service ? "held by the service" : "held by another server");
        const int port = stack_env::FreePort();
        const std::string conf = stack_env::ServiceConf(schema, redis_db, port);
        if (by_service) {
            HoldPortAsTheService(port, conf);
        } else {
            HoldPortAsAnotherServer(port);
        }
        // Without TIME_WAIT entries the test would prove nothing, so it stops here.
        ASSERT_GT(TimeWaitCount(port), 0) << "the fixture needs connections in TIME_WAIT";
        e2e::ServiceProcess restarted(conf);
        // Also stops waiting when the restarted process exits, so a failed bind ends the wait at
        // once instead of after 30 s.
        EXPECT_TRUE(e2e::Eventually([&] { return Serves(port) || !restarted.Running(); }, 30s));
        EXPECT_TRUE(restarted.Running()) << restarted.Stdout();
        EXPECT_TRUE(Serves(port));
    }
    stack_env::DropSchema(schema);
}

// systemd's notification socket, in a directory of its own.
struct NotifySocket {
    // Declared before socket, so the directory exists before the socket is made in it and outlives
    // the socket.
    temp_dir::Unique dir{"gw_start_"};
    test_support::NotifySocket socket{(dir.path() / "notify").string()};
    const std::string& path() const { return socket.path(); }
    int Count(const std::string& needle) { return socket.Count(needle); }
};

// The service started as systemd starts a Type=notify unit with WatchdogSec.
std::unique_ptr<e2e::ServiceProcess> StartNotified(const std::string& conf, const NotifySocket& s) {
    // The child inherits the environment through fork and execl, so the variables need only be set
    // while the constructor runs. They are removed afterwards so later processes do not inherit
    // them. 400000 µs is 400 ms.
    setenv("NOTIFY_SOCKET", s.path().c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    auto p = std::make_unique<e2e::ServiceProcess>(conf);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    return p;
}

TEST(ServiceStart, TellsSystemdItIsReadyOnceEverythingIsUpAndPingsTheWatchdog) {
    const std::string schema = stack_env::CreateScratchSchema();
    const int port = stack_env::FreePort();
    NotifySocket notify;
    auto service =
        StartNotified(stack_env::ServiceConf(schema, stack_env::ScratchRedisDb(), port), notify);
    // READY may take up to 40 s, since it waits for every connection.
    ASSERT_TRUE(e2e::Eventually([&] { return notify.Count("READY=1") > 0; }, 40s))
        << service->Stdout();
    // At READY every connection is up and HTTP answers.
    EXPECT_TRUE(Serves(port));
    EXPECT_NE(service->Log("logx").find("nats OK！"), std::string::npos);
    EXPECT_NE(service->Stdout().find("MQTT ok!"), std::string::npos);
    // READY is sent exactly once.
    EXPECT_EQ(notify.Count("READY=1"), 1);
    // Pings every 200 ms while it runs.
    const int pings = notify.Count("WATCHDOG=1");
    EXPECT_GT(pings, 0);
    EXPECT_TRUE(e2e::Eventually([&] { return notify.Count("WATCHDOG=1") >= pings + 3; }, 10s));
    stack_env::DropSchema(schema);
}

TEST(ServiceStart, IsNotReadyWithoutTheBroker) {
    const std::string schema = stack_env::CreateScratchSchema();
    const int port = stack_env::FreePort();
    NotifySocket notify;
    // Nothing listens on the broker port.
    auto service =
        StartNotified(stack_env::ReplaceSetting(
                          stack_env::ServiceConf(schema, stack_env::ScratchRedisDb(), port),
                          "MqttServer_Url", fmt::format("127.0.0.1:{}", stack_env::FreePort())),
                      notify);
    // NATS and HTTP come up without the broker. Then the MQTT failure text appears on stdout.
    ASSERT_TRUE(service->WaitLog("logx", "nats OK！", 20s)) << service->Log("logx");
    ASSERT_TRUE(e2e::Eventually([&] { return Serves(port); }, 10s));
    ASSERT_TRUE(service->WaitStdout("连接MQTT失败", 20s)) << service->Stdout();
    // No READY is sent, but the watchdog is still pinged and the process stays up.
    EXPECT_EQ(notify.Count("READY=1"), 0);
    EXPECT_GT(notify.Count("WATCHDOG=1"), 0);
    EXPECT_TRUE(service->Running());
    stack_env::DropSchema(schema);
}

}  // namespace
