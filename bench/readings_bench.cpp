// Readings benchmark: how many recorded readings a second the gateway stores and answers, how
// quickly a device gets its answer, and what that costs the service in CPU and memory, measured
// against the local stack with the real service binary.
//
// One run: a fresh schema (dropped and re-created) with D registered devices of S sensors each,
// their parameter rows in force and readings tables; the fleet's cache entries cleared; a broker
// of the run's own on a free loopback port (or the stack's, with --broker stack); the service
// started on all of that. Then type 1 messages of R readings from every device: a warm-up, a closed
// loop (each device sends its next message when the previous one is answered) and an open loop at a
// fixed total rate (half the closed loop's rate unless given). The service is stopped, every
// acknowledged reading is checked to be a row (a missing, extra or altered row fails the run).
// The floor: the floor_gateway binary (only the I/O a reading's storage and answer need) takes
// the service's place on the same broker, servers, pool and conf for a warm-up and the same
// closed loop. The closed loop's INSERTs are then replayed straight into MySQL over as many
// connections as the service's pool for the ceiling. Figures go to standard output as a table
// and one JSON line.
//
// With --held-alarms N the run also measures readings while N alarms of N other devices wait on
// a silent WeChat service (played here, on a nats-server of the run's own): a closed loop
// without them, the alarms sent and seen to reach their WeChat send, the same closed loop while
// they are held, then the alarms released and the closed loop once more. The rate while held is
// compared with the mean of the two around it.
//
//   readings_bench [--devices 200] [--sensors 4] [--readings 1] [--messages 20000]
//       [--open-messages N] [--open-rate MSG_PER_S] [--warmup PER_DEVICE] [--pool 20]
//       [--idle N] [--connections 2] [--schema coldchain_bench] [--redis-db 0]
//       [--broker own|stack] [--service PATH] [--stack-env PATH] [--workdir DIR]
//       [--time-limit S] [--reply-timeout-ms MS] [--drain S] [--json-out FILE]
//       [--held-alarms N] [--floor PATH]
//
// Exit status: 0 when every check passed, 1 when the rows check, the floor or the ceiling failed
// (or the alarms of --held-alarms were not seen held while measured, or not stored once released),
// 2 for bad flags or a set-up that could not be made. Targets are reported, never enforced.
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "MqttServer/task_executor.h"
#include "ceiling.h"
#include "child_process.h"
#include "figures.h"
#include "held_alarms.h"
#include "load_client.h"
#include "local_host.h"
#include "logs/LogPrintln.h"
#include "orm/orm.h"
#include "reading_plan.h"
#include "sql_session.h"
#include "stack_settings.h"
#include "verify_rows.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::FindProgram;
using bench::FreePort;
using bench::LoadAverage;
using bench::PortAnswers;
using bench::WritePrivate;

// Targets on the reference machine; reported beside the figures.
constexpr double kTargetRatio = 0.8;
constexpr double kTargetOpenP99Ms = 25;
constexpr double kTargetCpuMsPer1k = 100;
constexpr double kTargetRssMiB = 64;
constexpr double kTargetHeldRatio = 0.9;

// The company of the held alarms' devices; its strategies send every alarm of a held device to
// that device's own WeChat recipient, so that each alarm waits on a request of its own.
constexpr std::int64_t kHeldCompany = 913;
// A WeChat request is waited for 60 s before the next attempt; the phase measured while the
// alarms are held must end well inside that window (the check below says when it did not).
constexpr auto kHeldSeenTimeout = std::chrono::seconds(60);
constexpr auto kReleaseTimeout = std::chrono::seconds(120);

struct Options {
    int devices = 200, sensors = 4, readings = 1;
    std::int64_t messages = 20000, open_messages = -1, warmup = -1;
    double open_rate = 0;
    int pool = 20, idle = -1, connections = 2;
    std::string schema = "coldchain_bench";
    int redis_db = 0;
    std::string broker = "own";
    std::string service, floor, stack_env, workdir, json_out;
    int time_limit = 300, reply_timeout_ms = 10000, drain = 30;
    int held_alarms = 0;
    std::string settings;  // extra lines of the service's configuration
};

[[noreturn]] void Usage(int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: readings_bench [--devices D] [--sensors S] [--readings R] [--messages M]\n"
                 "  [--open-messages N] [--open-rate MSG_PER_S] [--warmup PER_DEVICE]\n"
                 "  [--pool N] [--idle N] [--connections C] [--schema NAME] [--redis-db N]\n"
                 "  [--broker own|stack] [--service PATH] [--stack-env PATH] [--workdir DIR]\n"
                 "  [--time-limit S] [--reply-timeout-ms MS] [--drain S] [--json-out FILE]\n"
                 "  [--held-alarms N] [--floor PATH]\n"
                 "  [--setting 'KEY = VALUE']...  (added to the service's configuration)\n");
    std::exit(code);
}

std::int64_t ToInt(const std::string& flag, const std::string& v) {
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') {
        std::fprintf(stderr, "%s: not an integer: %s\n", flag.c_str(), v.c_str());
        std::exit(2);
    }
    return n;
}

fs::path SelfDir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

Options Parse(int argc, char** argv) {
    Options o;
    auto integer = [](int& field) {
        return [&field](const std::string& flag, const std::string& v) {
            field = static_cast<int>(ToInt(flag, v));
        };
    };
    auto integer64 = [](std::int64_t& field) {
        return [&field](const std::string& flag, const std::string& v) { field = ToInt(flag, v); };
    };
    auto text = [](std::string& field) {
        return [&field](const std::string&, const std::string& v) { field = v; };
    };
    const std::map<std::string, std::function<void(const std::string&, const std::string&)>>
        setters{
            {"--devices", integer(o.devices)},
            {"--sensors", integer(o.sensors)},
            {"--readings", integer(o.readings)},
            {"--messages", integer64(o.messages)},
            {"--open-messages", integer64(o.open_messages)},
            {"--open-rate",
             [&](const std::string&, const std::string& v) {
                 o.open_rate = std::strtod(v.c_str(), nullptr);
             }},
            {"--warmup", integer64(o.warmup)},
            {"--pool", integer(o.pool)},
            {"--idle", integer(o.idle)},
            {"--connections", integer(o.connections)},
            {"--schema", text(o.schema)},
            {"--redis-db", integer(o.redis_db)},
            {"--broker", text(o.broker)},
            {"--service", text(o.service)},
            {"--floor", text(o.floor)},
            {"--stack-env", text(o.stack_env)},
            {"--workdir", text(o.workdir)},
            {"--time-limit", integer(o.time_limit)},
            {"--reply-timeout-ms", integer(o.reply_timeout_ms)},
            {"--drain", integer(o.drain)},
            {"--json-out", text(o.json_out)},
            {"--held-alarms", integer(o.held_alarms)},
            {"--setting",
             [&](const std::string&, const std::string& v) { o.settings += v + "\n"; }},
        };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") Usage(0);
        auto setter = setters.find(a);
        if (setter == setters.end() || i + 1 >= argc) Usage(2);
        setter->second(a, argv[++i]);
    }
    if (o.open_messages < 0) o.open_messages = o.messages;
    if (o.warmup < 0) o.warmup = o.sensors;
    if (o.idle < 0) o.idle = o.pool;
    if (o.service.empty()) o.service = (SelfDir() / "MqttServer").string();
    if (o.floor.empty()) o.floor = (SelfDir() / "floor_gateway").string();
    if (o.workdir.empty()) o.workdir = (SelfDir() / "bench-run").string();
    if (o.stack_env.empty()) {
        for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
            if (fs::exists(p / ".stack" / "env")) {
                o.stack_env = (p / ".stack" / "env").string();
                break;
            }
            if (p == p.root_path()) break;
        }
    }
    // The service user may create schemas named after its own database only.
    const bool bad_schema =
        o.schema.rfind("coldchain", 0) != 0 ||
        o.schema.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos;
    if (o.devices < 1 || o.sensors < 1 || o.readings < 1 || o.messages < 1 || o.pool < 1 ||
        o.connections < 1 || o.held_alarms < 0 || o.held_alarms > 99999 || o.redis_db < 0 ||
        o.redis_db > 63 || bad_schema || (o.broker != "own" && o.broker != "stack") ||
        o.stack_env.empty()) {
        std::fprintf(stderr,
                     "bad flags (schema must be coldchain[a-z0-9_]*; --stack-env needed "
                     "when no .stack/env is found above the working directory)\n");
        Usage(2);
    }
    return o;
}

// Deletes the cache entries of earlier runs: every key of the fleet's serial numbers (and of
// the held-alarm devices'), and no other. Stack databases 1..63 are flushed by test runs (each
// picks one by its pid) and 0 is the development service's, so the benchmark shares a database and
// touches only its own keys.
std::string ClearFleetKeys(const bench::StackSettings& s, int db) {
    redisContext* c = redisConnect("127.0.0.1", s.redis_port);
    if (!c || c->err) {
        if (c) redisFree(c);
        return "cannot connect to Redis";
    }
    std::string err;
    auto run = [&](const std::vector<std::string>& argv) -> redisReply* {
        std::vector<const char*> ptrs;
        std::vector<size_t> lens;
        for (const auto& x : argv) {
            ptrs.push_back(x.data());
            lens.push_back(x.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(c, int(argv.size()), ptrs.data(), lens.data()));
        if (!r) {
            err = "Redis: no reply";
        } else if (r->type == REDIS_REPLY_ERROR) {
            err = std::string("Redis: ") + r->str;
            freeReplyObject(r);
            r = nullptr;
        }
        return r;
    };
    auto simple = [&](const std::vector<std::string>& argv) {
        if (redisReply* r = run(argv)) freeReplyObject(r);
    };
    if (!s.redis_password.empty()) simple({"AUTH", s.redis_password});
    if (err.empty()) simple({"SELECT", std::to_string(db)});
    for (const char* pattern : {"*:BENCH[0-9]*", "*:BENCHH[0-9]*"}) {
        std::string cursor = "0";
        while (err.empty()) {
            redisReply* r = run({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
            if (!r) break;
            std::vector<std::string> keys{"DEL"};
            if (r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
                cursor.assign(r->element[0]->str, r->element[0]->len);
                const redisReply* list = r->element[1];
                for (size_t i = 0; i < list->elements; ++i) {
                    keys.emplace_back(list->element[i]->str, list->element[i]->len);
                }
            } else {
                err = "Redis: unexpected SCAN reply";
            }
            freeReplyObject(r);
            if (keys.size() > 1) simple(keys);
            if (cursor == "0") break;
        }
    }
    redisFree(c);
    return err;
}

struct Machine {
    unsigned cores = 0;
    double mem_gib = 0;
    std::string cpu, kernel;
};

Machine ReadMachine() {
    Machine m;
    m.cores = std::thread::hardware_concurrency();
    std::ifstream mem("/proc/meminfo");
    std::string key;
    long long kib = 0;
    while (mem >> key >> kib) {
        if (key == "MemTotal:") {
            m.mem_gib = double(kib) / (1024.0 * 1024.0);
            break;
        }
        mem.ignore(1 << 10, '\n');
    }
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpu, line)) {
        if (line.rfind("model name", 0) == 0) {
            m.cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    if (uname(&u) == 0) m.kernel = u.release;
    return m;
}

// Registers the fleet as the platform's other services would: device tables, devices with
// their sensors and parameter rows in force, readings tables. In parallel, since every insert
// is a durable commit.
std::string RegisterFleet(const bench::ReadingPlan& plan, int held) {
    if (auto e = sim::SyncDeviceTables(); !e.empty()) return "table sync: " + e;
    constexpr int kThreads = 8;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int d = t; d < plan.devices() && errors[t].empty(); d += kThreads) {
                const std::string sn = bench::ReadingPlan::Sn(d);
                errors[t] = sim::RegisterDevice(sn, plan.sensors());
                // Tables created empty and filled in step cross InnoDB's 10 % threshold for new
                // statistics together; recalculating hundreds of them at once stalls every
                // commit for about a second, mid-run. A fleet's long-lived tables never do that
                // together, so the bench keeps the statistics of its fresh tables as they are.
                if (errors[t].empty()) {
                    errors[t] = orm::Exec("ALTER TABLE " + orm::QuoteIdent("z_device_data_" + sn) +
                                          " STATS_AUTO_RECALC=0")
                                    .err.str();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) {
        if (!e.empty()) return "register: " + e;
    }
    // The held alarms' devices: one sensor, no readings, in the company whose strategies notify.
    for (int i = 0; i < held; ++i) {
        if (auto e = sim::RegisterDevice(bench::HeldSn(i), 1, false); !e.empty()) {
            return "register: " + e;
        }
    }
    if (held > 0) {
        if (auto e = orm::Exec(fmt::format("UPDATE device SET t_pid = {} WHERE t_sn LIKE 'BENCHH%'",
                                           kHeldCompany))
                         .err;
            e) {
            return "register: " + e.str();
        }
    }
    return "";
}

// The rows the platform would hold for the held alarms: the company, and per device a WeChat
// recipient and a strategy bound to its sensor 1 that sends every alarm type by WeChat at once,
// without a count limit (interval 0 keeps no counter, so earlier runs cannot use it up). The
// tables exist once the service has started.
std::string AddHeldNoticeRows(bench::SqlSession& db, int held) {
    std::vector<std::string> sql{
        fmt::format("INSERT INTO company (ID, t_name, t_money, t__state, create_time, update_time) "
                    "VALUES ({}, 'bench company', 0, 1, NOW(), NOW())",
                    kHeldCompany)};
    for (int i = 0; i < held; ++i) {
        const std::string uuid = fmt::format("bench-held-admin-{:05}", i);
        sql.push_back(fmt::format(
            "INSERT INTO admin (t_uuid, t_pids, t_name, t_phone, t_wx, t__state, create_time, "
            "update_time) VALUES ('{}', '', 'held {}', '', '{}/held|', 1, NOW(), NOW())",
            uuid, i, bench::HeldOpenid(i)));
        sql.push_back(fmt::format(
            "INSERT INTO company_notice (t_pid, t_name, t__notice_wx, t__notice_phone, "
            "t__notice_message, t__notice_mailbox, t__notice_mechanism, t__notice_bind, t__state, "
            "create_time, update_time) VALUES ({}, 'held {}', '{}/held|', '', '', '', "
            "',0,1,0,0,0,0,0,0,0,0,0,0,0|', '{},1|', 1, NOW(), NOW())",
            kHeldCompany, i, uuid, bench::HeldSn(i)));
    }
    for (const auto& q : sql) {
        if (auto e = db.Exec(q); !e.empty()) return e;
    }
    return "";
}

// Held-alarm devices' alarms stored so far, and how many of them have a delivered WeChat notice
// in their trail.
std::pair<std::int64_t, std::int64_t> HeldAlarmRows(bench::SqlSession& db, std::string& err) {
    std::vector<bench::SqlRow> rows;
    err = db.Exec(
        "SELECT COUNT(*), COALESCE(SUM(t__log LIKE '%发送成功%'), 0) FROM warning "
        "WHERE t_sn LIKE 'BENCHH%'",
        &rows);
    if (!err.empty() || rows.empty()) return {-1, -1};
    return {std::stoll(rows[0][0].value_or("0")), std::stoll(rows[0][1].value_or("0"))};
}

std::string ServiceConf(const Options& o, const bench::StackSettings& s, int http_port,
                        int mqtt_port, int nats_port) {
    return fmt::format(
        "appname = MqttServer\n"
        "HTTPPort = {}\n"
        "Redis_address = 127.0.0.1:{}\nRedis_password = {}\nRedis_dbNum = {}\n"
        "MysqlServer_UrlPort = {}:{}\nMysqlServer_Database = {}\n"
        "MysqlServer_Username = {}\nMysqlServer_Password = {}\n"
        "MysqlServer_MaxIdleConnections = {}\nMysqlServer_MaxOpenConnections = {}\n"
        "MqttServer_id = bench1\nMqttServer_Url = 127.0.0.1:{}\n"
        "MqttServer_ClientID = MqttServer_bench_\n"
        "NatsServer_Url = nats://127.0.0.1:{}\n{}",
        http_port, s.redis_port, s.redis_password, o.redis_db, s.mysql_host, s.mysql_port, o.schema,
        s.mysql_user, s.mysql_password, o.idle, o.pool, mqtt_port, nats_port, o.settings);
}

nlohmann::json PhaseJson(const bench::PhaseFigures& f) {
    nlohmann::json j{{"sent", f.sent},
                     {"answered", f.answered},
                     {"bad_status", f.bad_status},
                     {"unanswered", f.unanswered},
                     {"late", f.late},
                     {"seconds", f.seconds},
                     {"messages_per_s", f.messages_per_s},
                     {"readings_per_s", f.readings_per_s},
                     {"latency_ms",
                      {{"p50", f.p50_ms}, {"p90", f.p90_ms}, {"p99", f.p99_ms}, {"max", f.max_ms}}},
                     {"cpu_ms_per_1k_messages", f.cpu_ms_per_1k}};
    if (f.offered_per_s > 0) {
        j["offered_per_s"] = f.offered_per_s;
        j["max_send_lag_ms"] = f.max_send_lag_ms;
    }
    return j;
}

std::string Cpu(const std::map<std::string, double>& per_1k, const std::string& proc) {
    auto it = per_1k.find(proc);
    return it == per_1k.end() ? "-" : fmt::format("{:.1f}", it->second);
}

void PrintPhase(const bench::PhaseFigures& f) {
    std::printf("%-22s %7lld %7lld %9.1f %10.1f %8.2f %8.2f %8.2f %8.2f\n", f.name.c_str(),
                (long long)f.sent, (long long)f.answered, f.messages_per_s, f.readings_per_s,
                f.p50_ms, f.p90_ms, f.p99_ms, f.max_ms);
}

const char* Mark(bool ok) {
    return ok ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    bench::StackSettings stack;
    std::string err;
    if (!bench::LoadStackSettings(o.stack_env, stack, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    if (access(o.service.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no service binary at %s (build the MqttServer target)\n",
                     o.service.c_str());
        return 2;
    }
    const fs::path work = fs::absolute(o.workdir);
    const fs::path service_dir = work / "service";
    fs::remove_all(service_dir);
    fs::create_directories(service_dir / "conf");
    fs::remove_all(work / "bench-logs");
    logs::Init((work / "bench-logs").string());  // the mapper's statements of the registration

    const Machine machine = ReadMachine();
    const double load_before = LoadAverage();  // what else ran on the machine before this run
    const std::int64_t base_ut = std::time(nullptr) - 60;
    const bench::ReadingPlan plan(o.devices, o.sensors, o.readings, base_ut);
    std::printf(
        "readings benchmark: D=%d S=%d R=%d M=%lld, pool %d (idle %d), schema %s, "
        "Redis db %d\n",
        o.devices, o.sensors, o.readings, (long long)o.messages, o.pool, o.idle, o.schema.c_str(),
        o.redis_db);
    std::fflush(stdout);

    // ---- the schema, the registry and the cache ----
    if (auto e = bench::RecreateSchema(stack.mysql_host, stack.mysql_port, stack.mysql_user,
                                       stack.mysql_password, o.schema);
        !e.empty()) {
        std::fprintf(stderr, "mysql: %s\n", e.c_str());
        return 2;
    }
    if (auto e = ClearFleetKeys(stack, o.redis_db); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 2;
    }
    const auto reg_started = Clock::now();
    if (auto e = orm::RegisterDataBase("default", stack.mysql_user, stack.mysql_password,
                                       fmt::format("{}:{}", stack.mysql_host, stack.mysql_port),
                                       o.schema, 8, 8)) {
        std::fprintf(stderr, "mysql: %s\n", e.str().c_str());
        return 2;
    }
    if (auto e = RegisterFleet(plan, o.held_alarms); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 2;
    }
    bench::SqlSession db;
    if (!db.Connect(stack.mysql_host, stack.mysql_port, stack.mysql_user, stack.mysql_password,
                    o.schema, err)) {
        std::fprintf(stderr, "mysql: %s\n", err.c_str());
        return 2;
    }
    std::map<std::pair<int, std::int64_t>, std::int64_t> param_id;
    {
        std::vector<bench::SqlRow> rows;
        if (auto e = db.Exec(
                "SELECT t_sn, t_id, ID FROM device_sensor_parameter WHERE t__state = 1", &rows);
            !e.empty()) {
            std::fprintf(stderr, "mysql: %s\n", e.c_str());
            return 2;
        }
        std::map<std::string, int> device_of;
        for (int d = 0; d < plan.devices(); ++d) device_of[bench::ReadingPlan::Sn(d)] = d;
        for (const auto& r : rows) {
            auto d = device_of.find(r[0].value_or(""));
            if (d == device_of.end()) continue;  // a held alarm's device
            param_id[{d->second, std::stoll(r[1].value_or("0"))}] = std::stoll(r[2].value_or("0"));
        }
    }
    std::printf("registered %d devices with %d sensors each in %.1f s\n", o.devices, o.sensors,
                std::chrono::duration<double>(Clock::now() - reg_started).count());
    std::fflush(stdout);

    // ---- broker and service ----
    bench::ChildProcess broker, service;
    int mqtt_port = stack.mqtt_port;
    if (o.broker == "own") {
        const std::string mosquitto = FindProgram("mosquitto");
        if (mosquitto.empty()) {
            std::fprintf(stderr, "mosquitto not found\n");
            return 2;
        }
        mqtt_port = FreePort();
        // The stack broker's settings, on a port of this run's own: other test runs that use
        // the stack's broker neither see this load nor add their traffic to it.
        const bool written = WritePrivate(
            work / "mosquitto.conf",
            fmt::format("listener {} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 100000\nlog_dest file {}\n{}",
                        mqtt_port, (work / "mosquitto.log").string(),
                        geteuid() == 0 ? "user root\n" : ""));
        if (!written) err = "cannot write mosquitto.conf";
        if (!written || !broker.Start({mosquitto, "-c", (work / "mosquitto.conf").string()},
                                      work.string(), (work / "mosquitto.out").string(), err)) {
            std::fprintf(stderr, "mosquitto: %s\n", err.c_str());
            return 2;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!PortAnswers(mqtt_port) && Clock::now() < deadline && broker.Alive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!PortAnswers(mqtt_port)) {
            std::fprintf(stderr, "mosquitto did not start; see %s\n",
                         (work / "mosquitto.log").c_str());
            return 2;
        }
    }
    // The held alarms' WeChat service is silent on a nats-server of the run's own: a stand-in
    // answering on the stack's shared server would release them.
    bench::ChildProcess nats;
    int nats_port = stack.nats_port;
    if (o.held_alarms > 0) {
        const std::string nats_server = FindProgram("nats-server");
        if (nats_server.empty()) {
            std::fprintf(stderr, "nats-server not found\n");
            return 2;
        }
        nats_port = FreePort();
        if (!nats.Start({nats_server, "-a", "127.0.0.1", "-p", std::to_string(nats_port)},
                        work.string(), (work / "nats-server.out").string(), err)) {
            std::fprintf(stderr, "nats-server: %s\n", err.c_str());
            return 2;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!PortAnswers(nats_port) && Clock::now() < deadline && nats.Alive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!PortAnswers(nats_port)) {
            std::fprintf(stderr, "nats-server did not start; see %s\n",
                         (work / "nats-server.out").c_str());
            return 2;
        }
    }
    bench::SilentWechat wechat;
    if (o.held_alarms > 0) {
        if (auto e = wechat.Start(fmt::format("nats://127.0.0.1:{}", nats_port)); !e.empty()) {
            std::fprintf(stderr, "%s\n", e.c_str());
            return 2;
        }
    }
    if (!WritePrivate(service_dir / "conf" / "app.conf",
                      ServiceConf(o, stack, FreePort(), mqtt_port, nats_port))) {
        std::fprintf(stderr, "cannot write %s\n", (service_dir / "conf" / "app.conf").c_str());
        return 2;
    }
    if (!service.Start({o.service}, service_dir.string(), (service_dir / "service.out").string(),
                       err)) {
        std::fprintf(stderr, "service: %s\n", err.c_str());
        return 2;
    }

    std::printf("service pid %d, broker on 127.0.0.1:%d\n", int(service.pid()), mqtt_port);
    std::fflush(stdout);
    bench::FleetLoad load(plan, fmt::format("tcp://127.0.0.1:{}", mqtt_port), o.connections);
    if (auto e = load.Connect(); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 2;
    }
    if (!load.WaitUntilAnswering(std::chrono::seconds(60), 0)) {
        std::fprintf(stderr, "the service did not answer within 60 s; see %s\n",
                     (service_dir / "service.out").c_str());
        return 2;
    }

    bench::CpuMeter cpu;
    cpu.Watch("service", service.pid());
    cpu.Watch("broker", o.broker == "own" ? broker.pid() : 0);
    const fs::path stack_dir = fs::path(o.stack_env).parent_path();
    cpu.Watch("mysqld", bench::PidFromFile((stack_dir / "mysql" / "mysqld.pid").string()));
    cpu.Watch("redis", bench::PidFromFile((stack_dir / "redis" / "redis.pid").string()));
    cpu.Watch("load client", getpid());

    const auto reply_timeout = std::chrono::milliseconds(o.reply_timeout_ms);
    const auto limit = std::chrono::seconds(o.time_limit);

    // ---- warm-up: caches, statement caches, the first write-back of every device ----
    std::printf("warm-up: %lld messages\n", (long long)(o.warmup * o.devices));
    std::fflush(stdout);
    load.BeginPhase();
    load.RunClosed(1, o.warmup * o.devices, reply_timeout, limit);

    // ---- closed loop ----
    std::printf("closed loop: %lld messages\n", (long long)o.messages);
    std::fflush(stdout);
    load.BeginPhase();
    auto cpu0 = cpu.Sample();
    auto t0 = Clock::now();
    load.RunClosed(2, o.messages, reply_timeout, limit);
    auto cpu1 = cpu.Sample();
    bench::PhaseFigures closed =
        bench::Summarize("closed loop", 2, load.Log(), o.readings, t0, cpu0, cpu1);

    // ---- the same closed loop while alarms are held, and once more after their release ----
    struct HeldCheck {
        std::int64_t openids_before = 0;   // WeChat requests' distinct openids when it began
        std::int64_t answered_before = 0;  // alarms answered when it began
        std::int64_t answered_after = 0;   // ... and when it ended
        std::int64_t stored_after = 0;     // alarms stored when it ended
        std::int64_t requests_after = 0;   // WeChat requests when it ended (1 each: no retry)
        std::int64_t answered_released = 0, stored_released = 0, delivered_released = 0;
        bool held() const {
            return openids_before == at_send && answered_before == 0 && answered_after == 0 &&
                   stored_after == 0;
        }
        bool released() const {
            return answered_released == n && stored_released == n && delivered_released == n;
        }
        std::int64_t n = 0;
        // Alarms that can wait at their send at once: one per slow-lane thread of the service;
        // the others wait for a thread.
        std::int64_t at_send = 0;
    } held_check;
    bench::PhaseFigures held, after;
    std::string held_err;
    if (o.held_alarms > 0) {
        held_check.n = o.held_alarms;
        held_check.at_send = std::min<std::int64_t>(
            o.held_alarms, static_cast<std::int64_t>(MqttServer::kSlowLaneThreads));
        bench::HeldAlarms alarms(fmt::format("tcp://127.0.0.1:{}", mqtt_port), o.held_alarms);
        if (auto e = AddHeldNoticeRows(db, o.held_alarms); !e.empty()) {
            std::fprintf(stderr, "notice rows: %s\n", e.c_str());
            return 2;
        }
        if (auto e = alarms.Connect(); !e.empty()) {
            std::fprintf(stderr, "held alarms: %s\n", e.c_str());
            return 2;
        }
        if (auto e = alarms.SendAll(); !e.empty()) {
            std::fprintf(stderr, "held alarms: %s\n", e.c_str());
            return 2;
        }
        wechat.WaitOpenids(static_cast<std::size_t>(held_check.at_send), kHeldSeenTimeout);
        held_check.openids_before = static_cast<std::int64_t>(wechat.Openids());
        held_check.answered_before = static_cast<std::int64_t>(alarms.Answered());
        std::printf(
            "closed loop with %d alarms held (%lld of them seen at their WeChat send): "
            "%lld messages\n",
            o.held_alarms, (long long)held_check.openids_before, (long long)o.messages);
        std::fflush(stdout);
        load.BeginPhase();
        cpu0 = cpu.Sample();
        t0 = Clock::now();
        load.RunClosed(4, o.messages, reply_timeout, limit);
        cpu1 = cpu.Sample();
        held = bench::Summarize(fmt::format("closed, {} held", o.held_alarms), 4, load.Log(),
                                o.readings, t0, cpu0, cpu1);
        held_check.answered_after = static_cast<std::int64_t>(alarms.Answered());
        held_check.requests_after = wechat.Requests();
        held_check.stored_after = HeldAlarmRows(db, held_err).first;

        // Released, each alarm must be answered and stored with its delivered notice in its trail.
        wechat.Release();
        alarms.WaitAllAnswered(kReleaseTimeout);
        held_check.answered_released = static_cast<std::int64_t>(alarms.Answered());
        std::tie(held_check.stored_released, held_check.delivered_released) =
            HeldAlarmRows(db, held_err);

        std::printf("closed loop after their release: %lld messages\n", (long long)o.messages);
        std::fflush(stdout);
        load.BeginPhase();
        cpu0 = cpu.Sample();
        t0 = Clock::now();
        load.RunClosed(5, o.messages, reply_timeout, limit);
        cpu1 = cpu.Sample();
        after = bench::Summarize("closed, released", 5, load.Log(), o.readings, t0, cpu0, cpu1);
    }
    const double around = (closed.messages_per_s + after.messages_per_s) / 2;
    const double held_ratio = around > 0 ? held.messages_per_s / around : 0;

    // ---- open loop ----
    const double rate = o.open_rate > 0 ? o.open_rate : closed.messages_per_s / 2;
    bench::PhaseFigures open;
    if (rate > 0 && o.open_messages > 0) {
        std::printf("open loop: %lld messages at %.1f/s\n", (long long)o.open_messages, rate);
        std::fflush(stdout);
        load.BeginPhase();
        cpu0 = cpu.Sample();
        t0 = Clock::now();
        load.RunOpen(3, o.open_messages, rate, std::chrono::seconds(o.drain), limit);
        cpu1 = cpu.Sample();
        open = bench::Summarize(fmt::format("open loop @{:.0f}/s", rate), 3, load.Log(), o.readings,
                                t0, cpu0, cpu1);
        open.offered_per_s = rate;
        if (const char* trace = std::getenv("BENCH_TRACE")) {
            // Per-message send offset and latency of the open loop, for finding stalls.
            if (FILE* f = std::fopen(trace, "w")) {
                for (const auto& m : load.Log()) {
                    if (m.phase != 3 || m.status == bench::kNoReply) continue;
                    std::fprintf(
                        f, "%.3f %.3f\n",
                        std::chrono::duration<double, std::milli>(m.sent - t0).count(),
                        std::chrono::duration<double, std::milli>(m.answered - m.sent).count());
                }
                std::fclose(f);
            }
        }
        open.max_send_lag_ms = std::chrono::duration<double, std::milli>(load.MaxSendLag()).count();
    }

    const double load_after = LoadAverage();
    // Late answers settle, then the service stops so that nothing writes during the checks.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::int64_t peak_rss_kib = bench::ProcessStatusKiB(service.pid(), "VmHWM");
    const std::int64_t rss_kib = bench::ProcessStatusKiB(service.pid(), "VmRSS");
    const bool service_survived = service.Alive();
    const auto log = load.Log();
    service.Stop();

    // ---- the rows check, before the floor adds rows of its own ----
    const bench::VerifyResult verify = bench::VerifyRows(db, plan, log, param_id);

    // ---- the floor: the same closed loop answered by a gateway that does only the I/O ----
    bench::PhaseFigures floor_closed;
    std::string floor_error;
    {
        bench::ChildProcess floor;
        if (!floor.Start({o.floor}, service_dir.string(), (service_dir / "floor.out").string(),
                         floor_error)) {
            floor_error = "floor: " + floor_error;
        } else if (!load.WaitUntilAnswering(std::chrono::seconds(60), 6)) {
            floor_error =
                "the floor did not answer within 60 s; see " + (service_dir / "floor.out").string();
        } else {
            cpu.Watch("floor", floor.pid());
            std::printf("floor: %lld warm-up and %lld measured messages\n",
                        (long long)(o.warmup * o.devices), (long long)o.messages);
            std::fflush(stdout);
            load.BeginPhase();
            load.RunClosed(6, o.warmup * o.devices, reply_timeout, limit);
            load.BeginPhase();
            const auto f0 = cpu.Sample();
            const auto ft = Clock::now();
            load.RunClosed(7, o.messages, reply_timeout, limit);
            const auto f1 = cpu.Sample();
            floor_closed =
                bench::Summarize("floor, closed loop", 7, load.Log(), o.readings, ft, f0, f1);
            if (!floor.Alive()) floor_error = "the floor ended during its loop";
            floor.Stop();
        }
    }
    load.Disconnect();
    broker.Stop();
    nats.Stop();

    // ---- the ceiling: the closed loop's INSERTs straight into MySQL ----
    std::printf("ceiling: the closed loop's inserts over %d connections\n", o.pool);
    std::fflush(stdout);
    std::vector<bench::SentMessage> closed_msgs;
    for (const auto& s : log) {
        if (s.phase == 2) closed_msgs.push_back(s);
    }
    const bench::CeilingFigures ceiling =
        bench::RunCeiling(stack, o.schema, plan, closed_msgs, param_id, o.pool, cpu);
    const double ratio = ceiling.rows_per_s > 0 ? closed.readings_per_s / ceiling.rows_per_s : 0;
    const double floor_ratio =
        floor_closed.readings_per_s > 0 ? closed.readings_per_s / floor_closed.readings_per_s : 0;

    // ---- report ----
    const double peak_mib = double(peak_rss_kib) / 1024.0;
    const double service_cpu_open =
        open.cpu_ms_per_1k.count("service") ? open.cpu_ms_per_1k.at("service") : -1;
    const double service_cpu_closed =
        closed.cpu_ms_per_1k.count("service") ? closed.cpu_ms_per_1k.at("service") : -1;
    const bool ceiling_ok = ceiling.errors == 0 && ceiling.rows > 0;
    const bool held_ok = o.held_alarms == 0 || (held_check.held() && held_check.released() &&
                                                held.answered > 0 && after.answered > 0);
    const bool floor_ok = floor_error.empty() && floor_closed.answered > 0;
    const bool ok =
        verify.ok() && ceiling_ok && floor_ok && service_survived && closed.answered > 0 && held_ok;

    std::printf(
        "\nmachine: %u cores, %.1f GiB memory, %s, Linux %s; load average %.2f before the run, "
        "%.2f after the measured phases\n",
        machine.cores, machine.mem_gib, machine.cpu.c_str(), machine.kernel.c_str(), load_before,
        load_after);
    std::printf("%-22s %7s %7s %9s %10s %8s %8s %8s %8s\n", "phase", "sent", "ok", "msg/s",
                "readings/s", "p50 ms", "p90 ms", "p99 ms", "max ms");
    PrintPhase(closed);
    if (held.sent > 0) PrintPhase(held);
    if (after.sent > 0) PrintPhase(after);
    if (open.sent > 0) PrintPhase(open);
    if (floor_closed.sent > 0) PrintPhase(floor_closed);
    std::printf("%-22s %7lld %7lld %9s %10.1f   over %d connections, %lld failed\n", "ceiling",
                (long long)(ceiling.rows + ceiling.errors), (long long)ceiling.rows, "-",
                ceiling.rows_per_s, ceiling.connections, (long long)ceiling.errors);
    std::printf("\nCPU ms per 1,000 messages   %10s %10s %10s %10s %12s\n", "service", "broker",
                "mysqld", "redis", "load client");
    std::printf("  (MySQL and Redis are the stack's: other clients' work there counts too)\n");
    for (const auto* f : {&closed, &held, &after, &open}) {
        if (f->sent == 0) continue;
        std::printf("  %-25s %10s %10s %10s %10s %12s\n", f->name.c_str(),
                    Cpu(f->cpu_ms_per_1k, "service").c_str(),
                    Cpu(f->cpu_ms_per_1k, "broker").c_str(),
                    Cpu(f->cpu_ms_per_1k, "mysqld").c_str(), Cpu(f->cpu_ms_per_1k, "redis").c_str(),
                    Cpu(f->cpu_ms_per_1k, "load client").c_str());
    }
    if (floor_closed.sent > 0) {
        std::printf("  %-25s %10s %10s %10s %10s %12s\n", "floor (in the service column)",
                    Cpu(floor_closed.cpu_ms_per_1k, "floor").c_str(),
                    Cpu(floor_closed.cpu_ms_per_1k, "broker").c_str(),
                    Cpu(floor_closed.cpu_ms_per_1k, "mysqld").c_str(),
                    Cpu(floor_closed.cpu_ms_per_1k, "redis").c_str(),
                    Cpu(floor_closed.cpu_ms_per_1k, "load client").c_str());
    }
    std::printf("  %-25s %10s %10s %10s %10s %12s\n", "ceiling (per 1,000 rows)", "-", "-",
                Cpu(ceiling.cpu_ms_per_1k, "mysqld").c_str(),
                Cpu(ceiling.cpu_ms_per_1k, "redis").c_str(),
                Cpu(ceiling.cpu_ms_per_1k, "load client").c_str());
    std::printf("\nservice peak RSS (VmHWM) %.1f MiB, RSS at end %.1f MiB\n", peak_mib,
                double(rss_kib) / 1024.0);
    std::printf("service / floor (closed loop readings/s) = %.2f; service / ceiling = %.2f\n",
                floor_ratio, ratio);
    if (!floor_error.empty()) std::printf("  floor: %s\n", floor_error.c_str());
    std::printf(
        "rows check: %lld acknowledged readings, %lld rows; missing %lld, extra %lld, "
        "altered %lld, unacknowledged but stored %lld: %s\n",
        (long long)verify.acknowledged, (long long)verify.rows, (long long)verify.missing,
        (long long)verify.extra, (long long)verify.wrong, (long long)verify.unconfirmed,
        verify.ok() ? "OK" : "FAILED");
    for (const auto& ex : verify.examples) std::printf("  %s\n", ex.c_str());
    if (!verify.error.empty()) std::printf("  rows check error: %s\n", verify.error.c_str());
    if (!ceiling.first_error.empty()) {
        std::printf("  ceiling error: %s\n", ceiling.first_error.c_str());
    }
    if (!service_survived) std::printf("  the service ended during the run\n");
    if (o.held_alarms > 0) {
        std::printf(
            "held alarms: %d sent; at the start of the held phase %lld had reached their WeChat "
            "send (expected %lld) and %lld were answered; at its end %lld answered, %lld stored, "
            "%lld WeChat requests (1 per alarm at its send: none timed out): %s\n",
            o.held_alarms, (long long)held_check.openids_before, (long long)held_check.at_send,
            (long long)held_check.answered_before, (long long)held_check.answered_after,
            (long long)held_check.stored_after, (long long)held_check.requests_after,
            held_check.held() ? "held" : "NOT HELD");
        std::printf(
            "  released: %lld answered, %lld stored, %lld with the delivered notice in "
            "their trail: %s\n",
            (long long)held_check.answered_released, (long long)held_check.stored_released,
            (long long)held_check.delivered_released, held_check.released() ? "OK" : "FAILED");
        if (!held_err.empty()) std::printf("  held alarms check error: %s\n", held_err.c_str());
        std::printf(
            "closed loop with %d alarms held / mean of the closed loops around it = "
            "%.1f / %.1f = %.3f (%.3f against the one before, %.3f after)\n",
            o.held_alarms, held.messages_per_s, around, held_ratio,
            closed.messages_per_s > 0 ? held.messages_per_s / closed.messages_per_s : 0,
            after.messages_per_s > 0 ? held.messages_per_s / after.messages_per_s : 0);
    }
    const std::int64_t unanswered =
        closed.unanswered + held.unanswered + after.unanswered + open.unanswered;
    const std::int64_t bad_status =
        closed.bad_status + held.bad_status + after.bad_status + open.bad_status;
    if (unanswered + bad_status > 0) {
        std::printf(
            "  unanswered messages: closed %lld, held %lld, released %lld, open %lld; "
            "other status: %lld\n",
            (long long)closed.unanswered, (long long)held.unanswered, (long long)after.unanswered,
            (long long)open.unanswered, (long long)bad_status);
        int shown = 0;
        for (const auto& s : log) {
            if (s.k < 0 || s.status == 1 || shown++ >= 5) continue;
            std::printf("    %s mid %lld: %s\n", bench::ReadingPlan::Sn(s.device).c_str(),
                        (long long)s.mid,
                        s.status == bench::kNoReply || s.status == bench::kTimedOut
                            ? "no answer"
                            : fmt::format("status {}", s.status).c_str());
        }
    }
    if (load.SendErrors() + load.UnexpectedReplies() > 0) {
        std::printf("  load client: %lld failed publishes, %lld unexpected messages\n",
                    (long long)load.SendErrors(), (long long)load.UnexpectedReplies());
    }
    std::printf(
        "targets: service/floor >= %.1f %s; open loop p99 <= %.0f ms %s; "
        "service CPU <= %.0f ms per 1,000 messages %s; peak RSS <= %.0f MiB %s%s\n",
        kTargetRatio, Mark(floor_ratio >= kTargetRatio), kTargetOpenP99Ms,
        Mark(open.sent > 0 && open.p99_ms <= kTargetOpenP99Ms), kTargetCpuMsPer1k,
        Mark(service_cpu_open >= 0 && service_cpu_open <= kTargetCpuMsPer1k &&
             service_cpu_closed <= kTargetCpuMsPer1k),
        kTargetRssMiB, Mark(peak_mib <= kTargetRssMiB),
        o.devices == 1000 ? "" : " (the RSS target is for D=1000)");
    if (o.held_alarms > 0) {
        std::printf(
            "target: closed loop with alarms held >= %.1f of it without, no reading lost "
            "%s\n",
            kTargetHeldRatio,
            Mark(held_ratio >= kTargetHeldRatio && held.unanswered == 0 && held.bad_status == 0 &&
                 verify.ok()));
    }

    nlohmann::json j{{"machine",
                      {{"cores", machine.cores},
                       {"mem_gib", machine.mem_gib},
                       {"cpu", machine.cpu},
                       {"kernel", machine.kernel},
                       {"load_avg_before", load_before},
                       {"load_avg_after", load_after}}},
                     {"config",
                      {{"devices", o.devices},
                       {"sensors", o.sensors},
                       {"readings", o.readings},
                       {"messages", o.messages},
                       {"open_messages", o.open_messages},
                       {"warmup", o.warmup},
                       {"pool", o.pool},
                       {"idle", o.idle},
                       {"mqtt_connections", o.connections},
                       {"broker", o.broker},
                       {"held_alarms", o.held_alarms}}},
                     {"closed", PhaseJson(closed)},
                     {"open", PhaseJson(open)},
                     {"ceiling",
                      {{"connections", ceiling.connections},
                       {"rows", ceiling.rows},
                       {"errors", ceiling.errors},
                       {"seconds", ceiling.seconds},
                       {"rows_per_s", ceiling.rows_per_s},
                       {"cpu_ms_per_1k_rows", ceiling.cpu_ms_per_1k}}},
                     {"load_client",
                      {{"failed_publishes", load.SendErrors()},
                       {"unexpected_messages", load.UnexpectedReplies()}}},
                     {"floor", PhaseJson(floor_closed)},
                     {"service_over_floor", floor_ratio},
                     {"service_over_ceiling", ratio},
                     {"service_peak_rss_mib", peak_mib},
                     {"rows_check",
                      {{"acknowledged", verify.acknowledged},
                       {"rows", verify.rows},
                       {"missing", verify.missing},
                       {"extra", verify.extra},
                       {"altered", verify.wrong},
                       {"unacknowledged_stored", verify.unconfirmed},
                       {"ok", verify.ok()}}},
                     {"ok", ok}};
    if (o.held_alarms > 0) {
        j["held"] = {{"closed_held", PhaseJson(held)},
                     {"closed_released", PhaseJson(after)},
                     {"held_over_around", held_ratio},
                     {"seen_at_send", held_check.openids_before},
                     {"answered_before", held_check.answered_before},
                     {"answered_during", held_check.answered_after},
                     {"stored_during", held_check.stored_after},
                     {"wechat_requests_during", held_check.requests_after},
                     {"held", held_check.held()},
                     {"answered_released", held_check.answered_released},
                     {"stored_released", held_check.stored_released},
                     {"delivered_released", held_check.delivered_released},
                     {"released", held_check.released()}};
    }
    const std::string line = j.dump();
    std::printf("%s\n", line.c_str());
    if (!o.json_out.empty()) {
        std::ofstream out(o.json_out, std::ios::app);
        out << line << "\n";
    }
    return ok ? 0 : 1;
}
