// Soak: the real service for a long while at half its closed-loop rate, with alarms, events,
// commands from the platform and devices that come and go, watching whether anything it holds
// (memory, descriptors, threads, MySQL and Redis connections) grows and whether anything it
// acknowledged went missing.
//
// It runs against servers of its own (bench/soak.sh starts them and passes their env file), so
// the figures count only the service's connections. One run:
//  - a fresh schema with D devices of S sensors (the readings fleet, bench/reading_plan.h) and T
//    talking devices (SOAKT00000, ...), half of them in a company whose strategy sends every alarm
//    by WeChat; the stand-in notification services (notify_services) answer on the soak's NATS;
//  - the service started on it all, with its metrics endpoint on;
//  - a warm-up and a closed loop of the fleet, whose rate halved (or --rate) is the soak's rate;
//  - for --duration minutes: the fleet's readings at that rate (open loop); each talker sends an
//    alarm and an event per --alarm-period; a command (Set_RestartShutdown) is handed in over NATS
//    every --command-period seconds to a talker that is online, which answers it; every other
//    pair of talkers disconnects and reconnects every --reconnect-minutes;
//  - every --sample seconds one line: the service's RSS, open descriptors, threads, its MySQL
//    connections (processlist of its own user) and Redis connections (CLIENT LIST less the
//    soak's own);
//  - at the end: first, last and largest of each figure, readings acknowledged against rows,
//    alarms and events acknowledged against records, notified alarms delivered, commands handed
//    in against answered.
//
// Exit status 1 when anything acknowledged was lost, a command went unanswered, the service ended
// early, or a figure grew past its bound (stated in the report: each is compared with the sample
// at minute 5, or the middle sample of a shorter run, when pools have grown to what the load
// needs); 2 for bad flags or a set-up that could not be made.
//
// The service's MySQL user and password come from SOAK_SERVICE_MYSQL_USER and
// SOAK_SERVICE_MYSQL_PASSWORD (not flags: they would show in the process list).
#include <dirent.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nats/nats.h>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "figures.h"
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
using bench::FreePort;
using bench::LoadAverage;
using bench::WritePrivate;
using namespace std::chrono_literals;

// Appended to the NATS subject the command thread publishes on, and written as MqttServer_id in
// the service's configuration, so the commands go to this service.
constexpr const char* kInstance = "soak1";
// Company ID inserted by AddNoticeRows and set as t_pid on the even-numbered talkers' device rows,
// which puts exactly the notified talkers into the WeChat company.
constexpr std::int64_t kSoakCompany = 914;

// Growth bounds against the baseline sample.
constexpr double kRssFactor = 1.5;
// Every cache keeps a pool of its own whose idle connections close after 180 s, so Redis
// connections (and with them descriptors) move by a few dozen with the mix of work; a leak grows
// without end.
constexpr std::int64_t kFdMargin = 32;
// Thread, MySQL and Redis bounds are absolute additions to the baseline. For example, with a
// baseline of 40 threads, a last sample of 56 passes and 57 is reported EXCEEDED.
constexpr std::int64_t kThreadMargin = 16;
constexpr std::int64_t kMysqlMargin = 4;
constexpr std::int64_t kRedisMargin = 24;

// A rate of 0 means it is derived from the closed loop. A measure_messages of -1 means Parse
// derives it from the device count.
struct Options {
    double duration_min = 30;
    int sample_s = 60;
    double rate = 0;
    int devices = 100, sensors = 4, pool = 20, talkers = 20;
    std::int64_t measure_messages = -1;
    int alarm_period_s = 60, command_period_s = 5;
    double reconnect_min = 3;
    std::string schema = "coldchain_soak";
    std::string service, notify, stack_env, workdir;
};

// Help (code 0) goes to stdout and errors go to stderr. It never returns, which is why the flag
// checks can call it inline.
[[noreturn]] void Usage(int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: soak --stack-env FILE [--duration MINUTES] [--sample SECONDS]\n"
                 "  [--rate MSG_PER_S] [--devices D] [--sensors S] [--pool N] [--talkers T]\n"
                 "  [--measure-messages M] [--alarm-period S] [--command-period S]\n"
                 "  [--reconnect-minutes MIN] [--schema NAME] [--service PATH]\n"
                 "  [--notify PATH] [--workdir DIR]\n");
    std::exit(code);
}

// Rejects an empty value and any trailing characters. For example, "12x" exits with status 2. The
// range is not checked here; the int flags are truncated by their casts in Parse and range-checked
// there.
double ToNumber(const std::string& flag, const std::string& v) {
    char* end = nullptr;
    const double n = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0') {
        std::fprintf(stderr, "%s: not a number: %s\n", flag.c_str(), v.c_str());
        std::exit(2);
    }
    return n;
}

// Every flag takes exactly one value. A flag given as the last argument ends with usage status 2,
// except -h and --help, which are tested before the value is required.
Options Parse(int argc, char** argv) {
    Options o;
    // Directory of the running soak binary. The default service, notify and workdir paths are its
    // siblings.
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") Usage(0);
        if (i + 1 >= argc) Usage(2);
        const std::string v = argv[++i];
        auto num = [&] { return ToNumber(a, v); };
        if (a == "--duration") {
            o.duration_min = num();
        } else if (a == "--sample") {
            // The cast truncates, so "--sample 2.9" samples every 2 s and "--sample 0.5" becomes 0
            // and fails the check below.
            o.sample_s = static_cast<int>(num());
        } else if (a == "--rate") {
            o.rate = num();
        } else if (a == "--devices") {
            o.devices = static_cast<int>(num());
        } else if (a == "--sensors") {
            o.sensors = static_cast<int>(num());
        } else if (a == "--pool") {
            o.pool = static_cast<int>(num());
        } else if (a == "--talkers") {
            o.talkers = static_cast<int>(num());
        } else if (a == "--measure-messages") {
            o.measure_messages = static_cast<std::int64_t>(num());
        } else if (a == "--alarm-period") {
            o.alarm_period_s = static_cast<int>(num());
        } else if (a == "--command-period") {
            o.command_period_s = static_cast<int>(num());
        } else if (a == "--reconnect-minutes") {
            o.reconnect_min = num();
        } else if (a == "--schema") {
            o.schema = v;
        } else if (a == "--service") {
            o.service = v;
        } else if (a == "--notify") {
            o.notify = v;
        } else if (a == "--stack-env") {
            o.stack_env = v;
        } else if (a == "--workdir") {
            o.workdir = v;
        } else {
            Usage(2);
        }
    }
    if (o.service.empty()) o.service = (self / "MqttServer").string();
    if (o.notify.empty()) o.notify = (self / "notify_services").string();
    if (o.workdir.empty()) o.workdir = (self / "soak-run").string();
    // At least 2000 messages, or 10 per device. For example, 500 devices give 5000 and 100 devices
    // give 2000.
    if (o.measure_messages < 0) o.measure_messages = std::max<std::int64_t>(2000, 10 * o.devices);
    // The name must begin with "coldchain" and hold only lowercase letters, digits and
    // underscores. It goes as it is into the schema recreation and the service's configuration.
    const bool bad_schema =
        o.schema.rfind("coldchain", 0) != 0 ||
        o.schema.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos;
    // With at least two talkers there is both a notified talker (index 0) and an unnotified one
    // (index 1).
    if (o.duration_min <= 0 || o.sample_s < 1 || o.devices < 1 || o.sensors < 1 || o.pool < 1 ||
        o.talkers < 2 || o.talkers > 9999 || o.alarm_period_s < 1 || o.command_period_s < 1 ||
        o.reconnect_min <= 0 || o.rate < 0 || bad_schema || o.stack_env.empty()) {
        std::fprintf(stderr, "bad flags (--stack-env is required; schema coldchain[a-z0-9_]*)\n");
        Usage(2);
    }
    return o;
}

// For example, talker 3 becomes "SOAKT00003". The SQL in main (SUBSTRING from position 6) and the
// warning check (substr(5)) both depend on this five-letter prefix.
std::string TalkerSn(int i) {
    return fmt::format("SOAKT{:05}", i);
}
// Even indices are notified. This matches the UPDATE in main that moves even serials into
// kSoakCompany and the rows AddNoticeRows writes.
bool Notified(int i) {
    return i % 2 == 0;
}
// Talkers 0, 1, 4, 5, 8, 9, ...: half of them, notified or not.
bool Reconnects(int i) {
    // Since i % 4 < 2 picks pairs, each pair holds one notified and one unnotified talker, so
    // reconnects are tested on both kinds.
    return i % 4 < 2;
}

// ---- the per-minute figures ----

struct Sample {
    // Minutes since the soak started. Every figure stays -1 when it could not be read, and such a
    // value fails its bound in the report.
    double minute = 0;
    std::int64_t rss_kib = -1, fds = -1, threads = -1, mysql = -1, redis = -1;
    double load = -1;
};

// Counts the entries of /proc/PID/fd, skipping "." and "..". Returns -1 when the directory cannot
// be opened, for example once the process is gone.
std::int64_t CountFds(pid_t pid) {
    DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str());
    if (!d) return -1;
    std::int64_t n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// Open must succeed before Take is used. Take is called by the sampler thread and, after that
// thread is joined, once more by the main thread, so it never runs on two threads at once.
class Sampler {
  public:
    // The MySQL session is the service's own user, so that processlist shows its threads
    // without the PROCESS privilege; the soak's session is one of them and is left out.
    std::string Open(const bench::StackSettings& s, const std::string& user,
                     const std::string& password) {
        std::string err;
        // Connects with no default database; the query names information_schema explicitly.
        if (!db_.Connect(s.mysql_host, s.mysql_port, user, password, "", err)) {
            return "mysql as " + user + ": " + err;
        }
        user_ = user;
        redis_ = redisConnect("127.0.0.1", s.redis_port);
        // A context returned with err set is still kept in redis_, and the destructor frees it.
        if (!redis_ || redis_->err) return "cannot connect to Redis";
        if (!s.redis_password.empty()) {
            auto* r = static_cast<redisReply*>(
                redisCommand(redis_, "AUTH %b", s.redis_password.data(), s.redis_password.size()));
            // A null reply means the connection failed and counts as a failed AUTH, just as an
            // error reply does.
            const bool ok = r && r->type != REDIS_REPLY_ERROR;
            if (r) freeReplyObject(r);
            if (!ok) return "Redis AUTH failed";
        }
        return "";
    }
    ~Sampler() {
        if (redis_) redisFree(redis_);
    }

    Sample Take(pid_t pid, double minute) {
        Sample s;
        s.minute = minute;
        // Threads is read through the same status-field helper; its value is a count, not KiB.
        s.rss_kib = bench::ProcessStatusKiB(pid, "VmRSS");
        s.threads = bench::ProcessStatusKiB(pid, "Threads");
        s.fds = CountFds(pid);
        std::vector<bench::SqlRow> rows;
        // Counts the sessions of the service's MySQL user, minus this sampler's own connection. If
        // the query fails or returns no row, mysql stays -1.
        if (db_.Exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user_ +
                         "' AND ID <> CONNECTION_ID()",
                     &rows)
                .empty() &&
            !rows.empty()) {
            // A NULL count becomes -1, the same as an unread figure.
            s.mysql = std::stoll(rows[0][0].value_or("-1"));
        }
        // CLIENT LIST returns one newline-terminated line per client. Only the sampler's own line
        // is subtracted, so 13 lines give 12 connections. A failed command leaves redis at -1.
        if (auto* r = static_cast<redisReply*>(redisCommand(redis_, "CLIENT LIST"))) {
            if (r->type == REDIS_REPLY_STRING) {
                const std::string list(r->str, r->len);
                s.redis = std::count(list.begin(), list.end(), '\n') - 1;  // less this one
            }
            freeReplyObject(r);
        }
        // Host load average, printed for context only; it is not compared with any bound.
        s.load = LoadAverage();
        return s;
    }

  private:
    bench::SqlSession db_;
    std::string user_;
    redisContext* redis_ = nullptr;
};

void PrintSample(const Sample& s) {
    std::printf(
        "sample %6.1f min  RSS %7.1f MiB  fds %4lld  threads %4lld  mysql %3lld  redis %3lld"
        "  load %.2f\n",
        s.minute, double(s.rss_kib) / 1024.0, (long long)s.fds, (long long)s.threads,
        (long long)s.mysql, (long long)s.redis, s.load);
    // Flushed so each line appears when it is taken, even when stdout is a file or pipe read
    // during the run.
    std::fflush(stdout);
}

// ---- the talking devices ----

// What the talkers sent and what came back. One mutex; the MQTT client threads write here.
struct Tally {
    std::mutex m;
    std::condition_variable cv;
    // Every entry starts as bench::kNoReply when sent and takes the first status the service
    // returns for that mid.
    std::map<std::int64_t, int> alarms, events;  // mid -> answer status (bench::kNoReply)
    std::map<std::int64_t, int> mid_talker;      // alarm and event mids -> talker
    // commands_answered counts every answer, including repeats of the same mid.
    // command_repeats_seen counts only the receipts after the first. commands_handed is raised by
    // the command thread before it publishes.
    std::int64_t commands_handed = 0, commands_answered = 0, command_repeats_seen = 0;
    std::set<std::int64_t> commands_received;  // mids of type 97 received
    // Raised by the reconnecting talker threads. An online timeout is a reconnect that WaitOnline
    // did not confirm within 30 s, and any timeout fails the soak.
    std::int64_t reconnects = 0, online_timeouts = 0;

    // The caller must hold m. Scans every mid the talker ever sent, so the cost grows with the
    // run. For example, 20 talkers sending an alarm and an event each minute for 30 min give 1200
    // entries.
    std::int64_t Waiting(int talker) {
        std::int64_t n = 0;
        for (const auto& [mid, t] : mid_talker) {
            if (t != talker) continue;
            auto a = alarms.find(mid);
            auto e = events.find(mid);
            if ((a != alarms.end() && a->second == bench::kNoReply) ||
                (e != events.end() && e->second == bench::kNoReply)) {
                ++n;
            }
        }
        return n;
    }
};

// One talking device. life_ guards replacing client_ and handing in a command. Where both locks
// are held, life_ is always taken before tally_.m. The MQTT client threads call OnMessage without
// life_.
class Talker {
  public:
    Talker(int index, std::string broker, Tally& tally)
        : i_(index), sn_(TalkerSn(index)), broker_(std::move(broker)), tally_(tally) {}

    const std::string& sn() const { return sn_; }
    int index() const { return i_; }
    std::mutex& life() { return life_; }
    bool commandable() const { return commandable_; }

    // Connects a fresh client. REQUIRES life() held.
    std::string Connect() {
        // Assigning the new client destroys the previous one. The callback below captures this
        // client's raw pointer, which stays valid while client_ owns it.
        client_ = std::make_unique<sim::DeviceClient>(broker_, sn_);
        sim::DeviceClient* c = client_.get();
        // Replies go out on the client the message came in on, so the callback never reads
        // client_, which only life_ guards.
        c->OnMessage([this, c](const sim::Received& r) { OnMessage(*c, r); });
        return c->Connect();
    }
    // REQUIRES life() held.
    void Disconnect() {
        // Cleared first, so the command thread stops picking this talker before its client goes
        // away.
        commandable_ = false;
        client_.reset();
    }
    void SetCommandable(bool on) { commandable_ = on; }

    // Records the mid as unanswered before publishing, so an answer that arrives at once already
    // finds its entry.
    void Send(int type, std::int64_t mid, const std::string& item) {
        {
            std::lock_guard<std::mutex> g(tally_.m);
            (type == 2 ? tally_.alarms : tally_.events)[mid] = bench::kNoReply;
            tally_.mid_talker[mid] = i_;
        }
        // tally_.m is released before life_ is taken. Holding them in the opposite order here
        // could deadlock with the reconnect and command paths, which take life_ first.
        std::lock_guard<std::mutex> g(life_);
        if (client_)
            client_->Send(fmt::format(R"({{"type":{},"mid":{},"data":[{}]}})", type, mid, item));
    }

  private:
    void OnMessage(sim::DeviceClient& c, const sim::Received& r) {
        // Parsing without exceptions yields a value that is not an object for bad JSON, so such
        // messages are dropped by the check below.
        const auto j = nlohmann::json::parse(r.text, nullptr, false);
        if (!j.is_object() || !j.contains("type") || !j.contains("mid") ||
            !j["type"].is_number_integer() || !j["mid"].is_number_integer()) {
            return;
        }
        const std::int64_t type = j["type"], mid = j["mid"];
        if (type == 97 && !j.contains("status")) {
            // A command: answered with its mid, as a device does, each time it comes. (With a
            // status it is the service's reply to such an answer, which a device leaves alone.)
            c.Send(fmt::format(R"({{"type":97,"mid":{}}})", mid));
            std::lock_guard<std::mutex> g(tally_.m);
            // The first receipt of a mid inserts it; each later receipt counts as a repeat.
            if (!tally_.commands_received.insert(mid).second) ++tally_.command_repeats_seen;
            ++tally_.commands_answered;
            // Wakes the command thread waiting for commands_received to grow, and any Waiting
            // check.
            tally_.cv.notify_all();
            return;
        }
        // Only type 2 (alarms) and type 12 (events) are tracked here. Replies for mids this run
        // did not send find no entry and are ignored.
        if ((type == 2 || type == 12) && j.contains("status") && j["status"].is_number_integer()) {
            std::lock_guard<std::mutex> g(tally_.m);
            auto& book = type == 2 ? tally_.alarms : tally_.events;
            // Only the first status is kept, so a duplicate reply cannot turn a failure into
            // status 1 or the reverse.
            if (auto it = book.find(mid); it != book.end() && it->second == bench::kNoReply) {
                it->second = j["status"];
            }
            tally_.cv.notify_all();
        }
    }

    const int i_;
    const std::string sn_;
    const std::string broker_;
    Tally& tally_;
    std::mutex life_;  // held while the client is replaced or a command is handed in
    // Atomic because the command thread reads it without life_, and SetCommandable(true) is also
    // called without the lock at start-up.
    std::atomic<bool> commandable_{false};
    std::unique_ptr<sim::DeviceClient> client_;
};

// Waits until the service has handled the talker's connect event (t_online 1 in its row).
bool WaitOnline(bench::SqlSession& db, std::mutex& db_mu, const std::string& sn,
                std::chrono::seconds limit) {
    // Polls every 200 ms. A failed query, a missing row or a value other than "1" keeps it
    // polling. Returns false once the limit passes. db_mu is held only for each query.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::vector<bench::SqlRow> rows;
        {
            std::lock_guard<std::mutex> g(db_mu);
            db.Exec("SELECT t_online FROM device WHERE t_sn = '" + sn + "'", &rows);
        }
        if (!rows.empty() && rows[0][0].value_or("") == "1") return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::string AlarmItem(std::int64_t now) {
    // Sensor 1 at 9.5 degrees, above its upper limit of 8, for ten minutes.
    return fmt::format(R"({{"tp":1,"id":1,"t":9.5,"h":56,"ut":{},"fut":{}}})", now - 1, now - 600);
}
std::string EventItem(std::int64_t now, bool start) {
    // tp 15 carries the start text and tp 17 the end text. Each talker alternates them, starting
    // with 15.
    return fmt::format(R"({{"tp":{},"msg":"{}","ut":{},"fut":0}})", start ? 15 : 17,
                       start ? "开始" : "结束", now - 1);
}

// The rows the platform would hold for the notified talkers: the company, and per talker a
// WeChat recipient and a strategy bound to its sensor 1 that sends every alarm type by WeChat
// at once without a count limit. The tables exist once the service has started.
std::string AddNoticeRows(bench::SqlSession& db, int talkers) {
    // Statements run in order and stop at the first error, which is returned; the rows before it
    // stay. For example, 20 talkers give 1 company row plus 2 rows for each of the 10 notified
    // talkers, 21 statements in all.
    std::vector<std::string> sql{
        fmt::format("INSERT INTO company (ID, t_name, t_money, t__state, create_time, update_time) "
                    "VALUES ({}, 'soak company', 0, 1, NOW(), NOW())",
                    kSoakCompany)};
    for (int i = 0; i < talkers; ++i) {
        if (!Notified(i)) continue;
        // The admin's t_uuid is written into the strategy's t__notice_wx, linking the recipient to
        // the strategy. The bind column names the talker's serial.
        const std::string uuid = fmt::format("soak-admin-{:05}", i);
        sql.push_back(fmt::format(
            "INSERT INTO admin (t_uuid, t_pids, t_name, t_phone, t_wx, t__state, create_time, "
            "update_time) VALUES ('{}', '', 'soak {}', '', 'soak-openid-{:05}/soak|', 1, NOW(), "
            "NOW())",
            uuid, i, i));
        sql.push_back(fmt::format(
            "INSERT INTO company_notice (t_pid, t_name, t__notice_wx, t__notice_phone, "
            "t__notice_message, t__notice_mailbox, t__notice_mechanism, t__notice_bind, t__state, "
            "create_time, update_time) VALUES ({}, 'soak {}', '{}/soak|', '', '', '', "
            "',0,1,0,0,0,0,0,0,0,0,0,0,0|', '{},1|', 1, NOW(), NOW())",
            kSoakCompany, i, uuid, TalkerSn(i)));
    }
    for (const auto& q : sql) {
        if (auto e = db.Exec(q); !e.empty()) return e;
    }
    return "";
}

// Prometheus text: the value of one series without labels, or -1.
double Series(const std::string& text, const std::string& name) {
    std::size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
        const bool line_start = at == 0 || text[at - 1] == '\n';
        const std::size_t after = at + name.size();
        if (line_start && after < text.size() && text[after] == ' ') {
            return std::strtod(text.c_str() + after + 1, nullptr);
        }
        // Resumes after this occurrence, so a prefix match does not loop.
        at = after;
    }
    return -1;
}

// Counts matching lines in every regular file under dir, so a line with two matches counts once.
// The error_code overload turns a missing directory into an empty walk that returns 0.
std::int64_t CountInLogs(const fs::path& dir, const std::string& needle) {
    std::int64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(needle) != std::string::npos) ++n;
        }
    }
    return n;
}

struct Figure {
    const char* name;
    // Member pointer selecting which Sample field the report row reads.
    std::int64_t Sample::*field;
    std::int64_t margin;  // allowed growth over the baseline; 0: the RSS factor applies
};

}  // namespace

int main(int argc, char** argv) {
    // The order below matters: the schema and registrations come before the service starts, the
    // notice rows after it answers, talkers go online before the rate is measured, and the checks
    // run only after every worker thread has joined and the service has stopped.
    const Options o = Parse(argc, argv);
    bench::StackSettings stack;
    std::string err;
    if (!bench::LoadStackSettings(o.stack_env, stack, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    const char* svc_user = std::getenv("SOAK_SERVICE_MYSQL_USER");
    const char* svc_password = std::getenv("SOAK_SERVICE_MYSQL_PASSWORD");
    // An empty password is accepted; an empty user is not.
    if (!svc_user || !svc_password || !*svc_user) {
        std::fprintf(stderr,
                     "SOAK_SERVICE_MYSQL_USER and SOAK_SERVICE_MYSQL_PASSWORD must name the "
                     "service's own MySQL user (bench/soak.sh creates one)\n");
        return 2;
    }
    // Both binaries are checked before anything in the working directory is removed.
    for (const auto& bin : {o.service, o.notify}) {
        if (access(bin.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "no binary at %s\n", bin.c_str());
            return 2;
        }
    }
    const fs::path work = fs::absolute(o.workdir);
    const fs::path service_dir = work / "service";
    // Emptied each run, so the service's logs that CountInLogs reads hold only this run.
    fs::remove_all(service_dir);
    fs::create_directories(service_dir / "conf");
    fs::remove_all(work / "soak-logs");
    logs::Init((work / "soak-logs").string());

    const std::int64_t base_ut = std::time(nullptr) - 60;
    // base_ut, one minute before now, is the base time handed to the readings plan.
    const bench::ReadingPlan plan(o.devices, o.sensors, 1, base_ut);
    std::printf("soak: %.1f min, D=%d S=%d, %d talkers, pool %d, schema %s, load average %.2f\n",
                o.duration_min, o.devices, o.sensors, o.talkers, o.pool, o.schema.c_str(),
                LoadAverage());
    std::fflush(stdout);

    // ---- schema, registry ----
    if (auto e = bench::RecreateSchema(stack.mysql_host, stack.mysql_port, stack.mysql_user,
                                       stack.mysql_password, o.schema);
        !e.empty()) {
        std::fprintf(stderr, "mysql: %s\n", e.c_str());
        return 2;
    }
    // The device-table sync and the device registrations below come after this registration.
    if (auto e = orm::RegisterDataBase("default", stack.mysql_user, stack.mysql_password,
                                       fmt::format("{}:{}", stack.mysql_host, stack.mysql_port),
                                       o.schema, 8, 8)) {
        std::fprintf(stderr, "mysql: %s\n", e.str().c_str());
        return 2;
    }
    if (auto e = sim::SyncDeviceTables(); !e.empty()) {
        std::fprintf(stderr, "table sync: %s\n", e.c_str());
        return 2;
    }
    {
        // Thread t registers indices t, t+8, t+16 and so on. Indices below o.devices are fleet
        // devices with S sensors, and the rest are talkers with 2 sensors. For example, with 100
        // devices, index 103 is talker 3. A thread stops at its first error, and the first error
        // in the list is reported.
        constexpr int kThreads = 8;
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        const int total = o.devices + o.talkers;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int d = t; d < total && errors[t].empty(); d += kThreads) {
                    errors[t] = d < o.devices
                                    ? sim::RegisterDevice(bench::ReadingPlan::Sn(d), o.sensors)
                                    : sim::RegisterDevice(TalkerSn(d - o.devices), 2);
                }
            });
        }
        for (auto& th : threads) th.join();
        for (const auto& e : errors) {
            if (!e.empty()) {
                std::fprintf(stderr, "register: %s\n", e.c_str());
                return 2;
            }
        }
    }
    // Admin session on the soak schema, used for setup, the online checks and the final checks.
    // Threads share it only under db_mu.
    bench::SqlSession db;
    if (!db.Connect(stack.mysql_host, stack.mysql_port, stack.mysql_user, stack.mysql_password,
                    o.schema, err)) {
        std::fprintf(stderr, "mysql: %s\n", err.c_str());
        return 2;
    }
    std::mutex db_mu;  // db is shared by the talkers' online checks and the main thread
    // SUBSTRING from position 6 skips "SOAKT", and the even test matches Notified, so exactly the
    // notified talkers join kSoakCompany.
    if (auto e = db.Exec(fmt::format("UPDATE device SET t_pid = {} WHERE t_sn LIKE 'SOAKT%' AND "
                                     "CAST(SUBSTRING(t_sn, 6) AS UNSIGNED) % 2 = 0",
                                     kSoakCompany));
        !e.empty()) {
        std::fprintf(stderr, "mysql: %s\n", e.c_str());
        return 2;
    }
    // Maps (fleet device index, sensor id) to the ID of its sensor parameter row. Talkers are left
    // out because only fleet serials are in device_of. VerifyRows receives this map.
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
            if (d != device_of.end()) {
                // A NULL sensor id or ID becomes 0.
                param_id[{d->second, std::stoll(r[1].value_or("0"))}] =
                    std::stoll(r[2].value_or("0"));
            }
        }
    }

    // ---- notification stand-ins and the service ----
    const std::string nats_url = fmt::format("nats://127.0.0.1:{}", stack.nats_port);
    bench::ChildProcess notify, service;
    if (!notify.Start({o.notify, "--url", nats_url, "--no-realtime"}, work.string(),
                      (work / "notify_services.out").string(), err)) {
        std::fprintf(stderr, "notify_services: %s\n", err.c_str());
        return 2;
    }
    const int metrics_port = FreePort();
    // The pool size sets both the idle and the open MySQL connection limits. The credentials are
    // the service's own user, so the processlist count sees only the service's sessions.
    const std::string conf = fmt::format(
        "appname = MqttServer\nHTTPPort = {}\n"
        "Redis_address = 127.0.0.1:{}\nRedis_password = {}\nRedis_dbNum = 0\n"
        "MysqlServer_UrlPort = {}:{}\nMysqlServer_Database = {}\n"
        "MysqlServer_Username = {}\nMysqlServer_Password = {}\n"
        "MysqlServer_MaxIdleConnections = {}\nMysqlServer_MaxOpenConnections = {}\n"
        "MqttServer_id = {}\nMqttServer_Url = 127.0.0.1:{}\nMqttServer_ClientID = "
        "MqttServer_soak_\n"
        "NatsServer_Url = {}\nMetrics_Address = 127.0.0.1:{}\n",
        FreePort(), stack.redis_port, stack.redis_password, stack.mysql_host, stack.mysql_port,
        o.schema, svc_user, svc_password, o.pool, o.pool, kInstance, stack.mqtt_port, nats_url,
        metrics_port);
    // The file holds both the MySQL and the Redis password.
    if (!WritePrivate(service_dir / "conf" / "app.conf", conf)) {
        std::fprintf(stderr, "cannot write the service's configuration\n");
        return 2;
    }
    if (!service.Start({o.service}, service_dir.string(), (service_dir / "service.out").string(),
                       err)) {
        std::fprintf(stderr, "service: %s\n", err.c_str());
        return 2;
    }
    {
        // For bench/soak.sh: a soak interrupted by a signal leaves these running otherwise.
        std::ofstream pids(work / "children.pid");
        // Written only after both children have started.
        pids << notify.pid() << "\n" << service.pid() << "\n";
    }
    const std::string broker = fmt::format("127.0.0.1:{}", stack.mqtt_port);
    bench::FleetLoad load(plan, "tcp://" + broker, 2);
    if (auto e = load.Connect(); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 2;
    }
    // If nothing is answered within 60 s, the run stops with status 2 and points to the service's
    // output.
    if (!load.WaitUntilAnswering(60s, 0)) {
        std::fprintf(stderr, "the service did not answer within 60 s; see %s\n",
                     (service_dir / "service.out").c_str());
        return 2;
    }
    std::printf("service pid %d, broker 127.0.0.1:%d, metrics 127.0.0.1:%d\n", int(service.pid()),
                stack.mqtt_port, metrics_port);
    // Added only after the service answers, since its tables exist once it has started.
    if (auto e = AddNoticeRows(db, o.talkers); !e.empty()) {
        std::fprintf(stderr, "notice rows: %s\n", e.c_str());
        return 2;
    }

    Tally tally;
    std::vector<std::unique_ptr<Talker>> talkers;
    // Talkers connect one by one, and the first failure ends the run with status 2.
    for (int i = 0; i < o.talkers; ++i) {
        talkers.push_back(std::make_unique<Talker>(i, broker, tally));
        std::lock_guard<std::mutex> g(talkers.back()->life());
        if (auto e = talkers.back()->Connect(); !e.empty()) {
            std::fprintf(stderr, "talker %s: %s\n", TalkerSn(i).c_str(), e.c_str());
            return 2;
        }
    }
    for (auto& t : talkers) {
        // A talker becomes commandable only after the service shows it online, so no command is
        // handed in before then.
        if (!WaitOnline(db, db_mu, t->sn(), 30s)) {
            std::fprintf(stderr, "the service did not take %s online within 30 s\n",
                         t->sn().c_str());
            return 2;
        }
        t->SetCommandable(true);
    }

    // ---- the rate ----
    std::printf("warm-up and closed loop: %lld + %lld messages\n",
                (long long)(o.sensors * o.devices), (long long)o.measure_messages);
    std::fflush(stdout);
    // Each phase begins a fresh phase in the load's log. Only phase 2, the closed loop, is
    // summarised from t0.
    load.BeginPhase();
    load.RunClosed(1, std::int64_t(o.sensors) * o.devices, 10s, 300s);
    load.BeginPhase();
    const std::map<std::string, double> no_cpu;
    auto t0 = Clock::now();
    load.RunClosed(2, o.measure_messages, 10s, 300s);
    const bench::PhaseFigures closed =
        bench::Summarize("closed loop", 2, load.Log(), 1, t0, no_cpu, no_cpu);
    // For example, a closed loop of 800 msg/s gives a soak rate of 400 msg/s. A positive --rate
    // replaces the derived rate.
    const double rate = o.rate > 0 ? o.rate : closed.messages_per_s / 2;
    // A zero rate from an unanswered closed loop ends the run with status 1, not 2.
    if (rate <= 0) {
        std::fprintf(stderr, "the closed loop was not answered\n");
        return 1;
    }
    // Fractional minutes become a Clock duration, so 0.5 becomes 30 s.
    const auto duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(o.duration_min * 60));
    std::printf("closed loop %.1f msg/s; soak at %.1f msg/s for %.1f min\n", closed.messages_per_s,
                rate, o.duration_min);
    std::fflush(stdout);

    // ---- the soak ----
    std::atomic<bool> stop{false};
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    // Returns true when the deadline is reached, and false as soon as stop is set. Every loop
    // below stops on false.
    auto sleep_until = [&](Clock::time_point when) {
        std::unique_lock<std::mutex> g(stop_mu);
        return !stop_cv.wait_until(g, when, [&] { return stop.load(); });
    };
    const auto soak_start = Clock::now();
    std::vector<Sample> samples;
    std::mutex samples_mu;
    Sampler sampler;
    if (auto e = sampler.Open(stack, svc_user, svc_password); !e.empty()) {
        std::fprintf(stderr, "sampler: %s\n", e.c_str());
        return 2;
    }
    const pid_t service_pid = service.pid();
    // Called by the sampler thread during the soak and once by the main thread at the end.
    // samples_mu guards the vector.
    auto take = [&] {
        const Sample s = sampler.Take(
            service_pid, std::chrono::duration<double>(Clock::now() - soak_start).count() / 60);
        PrintSample(s);
        std::lock_guard<std::mutex> g(samples_mu);
        samples.push_back(s);
    };
    std::vector<std::thread> threads;
    // The first sample is taken at minute 0. Later samples run on an absolute schedule (soak_start
    // + n × sample_s), so a slow sample does not push the later ones back.
    threads.emplace_back([&] {
        for (int n = 1;; ++n) {
            take();
            if (!sleep_until(soak_start + std::chrono::seconds(std::int64_t(o.sample_s) * n)))
                break;
        }
    });
    const auto alarm_period = std::chrono::seconds(o.alarm_period_s);
    const auto reconnect_period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(o.reconnect_min * 60));
    for (auto& tp : talkers) {
        threads.emplace_back([&, t = tp.get()] {
            const int i = t->index();
            // Spread over the period, so that the service sees a steady trickle.
            auto next_alarm = soak_start + alarm_period * i / o.talkers;
            auto next_event = next_alarm + alarm_period / 2;
            // Reconnects are spread so that none falls at the start. For example, with 3 min and
            // 20 talkers, talker 0 first reconnects at 180 × 1 / 21 ≈ 8.6 s.
            auto next_reconnect = soak_start + reconnect_period * (i + 1) / (o.talkers + 1);
            bool start_event = true;
            while (!stop) {
                const auto now = Clock::now();
                if (now >= next_alarm) {
                    t->Send(2, sim::FreshMid(), AlarmItem(sim::NowUnix()));
                    next_alarm += alarm_period;
                }
                if (now >= next_event) {
                    t->Send(12, sim::FreshMid(), EventItem(sim::NowUnix(), start_event));
                    start_event = !start_event;
                    next_event += alarm_period;
                }
                if (Reconnects(i) && now >= next_reconnect) {
                    next_reconnect += reconnect_period;
                    // life_ is held for the whole cycle, so the command thread's try_lock skips
                    // this talker until it is back online.
                    std::lock_guard<std::mutex> life(t->life());
                    t->SetCommandable(false);
                    {
                        // Answers to what it sent arrive on this connection only.
                        std::unique_lock<std::mutex> g(tally.m);
                        // Waits at most 30 s. Anything still unanswered after that stays kNoReply
                        // and counts against the alarms or events check.
                        tally.cv.wait_for(g, 30s, [&] { return tally.Waiting(i) == 0; });
                    }
                    t->Disconnect();
                    std::this_thread::sleep_for(2s);
                    // A failed reconnect is only printed. The WaitOnline below then decides
                    // whether it counts as an online timeout.
                    if (auto e = t->Connect(); !e.empty()) {
                        std::printf("talker %s: reconnect failed: %s\n", t->sn().c_str(),
                                    e.c_str());
                    }
                    const bool online = WaitOnline(db, db_mu, t->sn(), 30s);
                    // tally.m is taken while life_ is still held, keeping the life-then-tally
                    // order.
                    std::lock_guard<std::mutex> g(tally.m);
                    ++tally.reconnects;
                    if (online) {
                        t->SetCommandable(true);
                    } else {
                        ++tally.online_timeouts;
                    }
                }
                // Sleeps until the earliest of the next alarm, the next event, the next reconnect
                // (only for reconnecting talkers) and one second from now. Stop wakes it at once.
                sleep_until(
                    std::min({next_alarm, next_event, Reconnects(i) ? next_reconnect : next_alarm,
                              Clock::now() + 1s}));
            }
        });
    }
    // Commands from the platform: one at a time to an online talker, which must receive it
    // before its next reconnect.
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, nats_url.c_str()) != NATS_OK) {
        std::fprintf(stderr, "NATS connect failed\n");
        return 2;
    }
    threads.emplace_back([&] {
        // Uses the same instance suffix as MqttServer_id in the service's configuration.
        const std::string subject = std::string("Set_RestartShutdown") + kInstance;
        std::size_t next = 0;
        // Commands follow the absolute schedule soak_start + n × command_period_s. The loop ends
        // when stop wakes sleep_until.
        for (int n = 1; sleep_until(soak_start + std::chrono::seconds(o.command_period_s) * n);
             ++n) {
            // Round robin that resumes after the last talker tried. After one full pass with no
            // talker free and online, nothing is handed in that period.
            for (std::size_t tries = 0; tries < talkers.size(); ++tries) {
                Talker& t = *talkers[next++ % talkers.size()];
                // try_to_lock skips a talker in the middle of a reconnect instead of blocking the
                // schedule.
                std::unique_lock<std::mutex> life(t.life(), std::try_to_lock);
                if (!life.owns_lock() || !t.commandable()) continue;
                msgpack::sbuffer b;
                msgpack::pack(b, std::vector<std::string>{t.sn(), "1"});
                std::unique_lock<std::mutex> g(tally.m);
                // The count of distinct commands received, taken before publishing. The wait below
                // ends when any new mid arrives, or after 10 s.
                const std::size_t received = tally.commands_received.size();
                ++tally.commands_handed;
                g.unlock();
                natsConnection_Publish(nc, subject.c_str(), b.data(), static_cast<int>(b.size()));
                natsConnection_FlushTimeout(nc, 5000);
                g.lock();
                // life_ stays held across the wait, so this talker cannot start a reconnect until
                // the command arrives or the 10 s pass.
                tally.cv.wait_for(g, 10s,
                                  [&] { return tally.commands_received.size() > received; });
                break;
            }
        }
    });

    // For example, 400 msg/s for 30 min gives 720000 readings.
    const auto open_total = static_cast<std::int64_t>(rate * o.duration_min * 60);
    load.BeginPhase();
    t0 = Clock::now();
    load.RunOpen(3, open_total, rate, 30s,
                 std::chrono::duration_cast<std::chrono::seconds>(duration) + 300s);
    const bench::PhaseFigures open = bench::Summarize(fmt::format("open loop @{:.0f}/s", rate), 3,
                                                      load.Log(), 1, t0, no_cpu, no_cpu);
    {
        // Set under stop_mu so that a thread between its predicate check and its wait cannot miss
        // the wake-up.
        std::lock_guard<std::mutex> g(stop_mu);
        stop = true;
    }
    stop_cv.notify_all();
    // Joins the sampler, every talker thread and the command thread.
    for (auto& th : threads) th.join();
    // What the talkers sent last is answered before the checks.
    {
        std::unique_lock<std::mutex> g(tally.m);
        // Waits at most 60 s. Whatever is still unanswered is reported as unanswered by the
        // checks.
        tally.cv.wait_for(g, 60s, [&] {
            for (int i = 0; i < o.talkers; ++i) {
                if (tally.Waiting(i) > 0) return false;
            }
            return true;
        });
    }
    std::this_thread::sleep_for(3s);  // answered commands clear 1 s after the answer
    // The final sample, taken after the load has ended, is the "last" figure the bounds are
    // checked against.
    take();
    // Checked before Stop, so a service that ended early shows here rather than through the
    // shutdown.
    const bool survived = service.Alive();
    std::string metrics_text;
    {
        httplib::Client http("127.0.0.1", metrics_port);
        http.set_read_timeout(10, 0);
        // On any failure metrics_text stays empty, every Series value becomes -1, and given_up of
        // -1 fails the command check.
        if (auto res = http.Get("/metrics"); res && res->status == 200) metrics_text = res->body;
    }
    const double published = Series(metrics_text, "gateway_commands_published_total");
    const double answered_m = Series(metrics_text, "gateway_commands_answered_total");
    const double given_up = Series(metrics_text, "gateway_commands_given_up_total");
    const double repeated = Series(metrics_text, "gateway_commands_repeated_total");
    service.Stop(std::chrono::seconds(30));
    const int service_status = service.exit_status();
    notify.Stop();
    // Removed once both children are stopped, since nothing is left for bench/soak.sh to clean up.
    fs::remove(work / "children.pid");
    for (auto& t : talkers) {
        std::lock_guard<std::mutex> g(t->life());
        t->Disconnect();
    }
    natsConnection_Destroy(nc);
    // The log is copied before the load disconnects; VerifyRows uses the copy.
    const auto log = load.Log();
    load.Disconnect();

    // ---- checks ----
    const bench::VerifyResult verify = bench::VerifyRows(db, plan, log, param_id);
    std::set<std::int64_t> stored_mids;
    std::int64_t notified_rows = 0, delivered_rows = 0;
    {
        std::vector<bench::SqlRow> rows;
        // Warning records of the talkers, excluding tp 103 and 1001. The third column is 1 when
        // the record's log contains the success text.
        if (auto e = db.Exec("SELECT t__msid, t_sn, t__log LIKE '%发送成功%' FROM warning WHERE "
                             "t_sn LIKE 'SOAKT%' AND t_tp NOT IN (103, 1001)",
                             &rows);
            !e.empty()) {
            std::fprintf(stderr, "mysql: %s\n", e.c_str());
            return 1;
        }
        for (const auto& r : rows) {
            const std::int64_t mid = std::stoll(r[0].value_or("0"));
            stored_mids.insert(mid);
            // Only mids the talkers sent as alarms count, and only for even talker indices parsed
            // from the serial after "SOAKT". A NULL serial falls back to "SOAKT0", which is index
            // 0.
            if (tally.alarms.count(mid) && Notified(std::stoi(r[1].value_or("SOAKT0").substr(5)))) {
                ++notified_rows;
                if (r[2].value_or("0") == "1") ++delivered_rows;
            }
        }
    }
    struct Kind {
        const char* name;
        const std::map<std::int64_t, int>& book;
        std::int64_t sent = 0, acked = 0, other = 0, unanswered = 0, lost = 0;
    };
    Kind kinds[] = {{"alarms", tally.alarms}, {"events", tally.events}};
    for (auto& k : kinds) {
        for (const auto& [mid, status] : k.book) {
            ++k.sent;
            // Status 1 counts as acknowledged and must have a stored warning record. Any other
            // status counts as other, and both lost and other fail the check.
            if (status == 1) {
                ++k.acked;
                if (!stored_mids.count(mid)) ++k.lost;
            } else if (status == bench::kNoReply) {
                ++k.unanswered;
            } else {
                ++k.other;
            }
        }
    }
    // Commands the service refused as offline are counted from lines in its logs containing that
    // text, and are not treated as lost.
    const std::int64_t refused_offline =
        CountInLogs(service_dir / "logs", "Set_RestartShutdown 设备不在线");

    // ---- report ----
    std::printf("\nsoak of %.1f min at %.1f msg/s; load average at the end %.2f\n",
                std::chrono::duration<double>(Clock::now() - soak_start).count() / 60, rate,
                LoadAverage());
    std::printf("%-12s %10s %10s %10s %10s  %s\n", "figure", "first", "baseline", "last", "largest",
                "bound (last against the baseline)");
    // The baseline is the first sample at or after min(5, duration/2) minutes, less half a sample
    // period. For example, a 30 min run with 60 s samples accepts 4.5 min and picks the 5.0 min
    // sample; a 4 min run accepts from 1.5 min.
    const Sample* base = nullptr;
    for (const auto& s : samples) {
        const double want = std::min(5.0, o.duration_min / 2);
        if (s.minute >= want - double(o.sample_s) / 120) {
            base = &s;
            break;
        }
    }
    // Falls back to the last sample when none reaches that time.
    if (!base && !samples.empty()) base = &samples.back();
    // Fewer than two samples, or no baseline, counts as growth and fails the run.
    bool grew = samples.size() < 2 || !base;
    const Figure figures[] = {{"RSS KiB", &Sample::rss_kib, 0},
                              {"fds", &Sample::fds, kFdMargin},
                              {"threads", &Sample::threads, kThreadMargin},
                              {"mysql conns", &Sample::mysql, kMysqlMargin},
                              {"redis conns", &Sample::redis, kRedisMargin}};
    for (const auto& f : figures) {
        if (samples.empty() || !base) break;
        std::int64_t largest = samples.front().*f.field;
        for (const auto& s : samples) largest = std::max(largest, s.*f.field);
        const std::int64_t last = samples.back().*f.field, b = base->*f.field;
        // A figure of -1 on either side fails its bound. For RSS, a baseline of 200 MiB allows a
        // last sample up to 300 MiB.
        const bool within =
            b >= 0 && last >= 0 &&
            (f.margin == 0 ? double(last) <= kRssFactor * double(b) : last <= b + f.margin);
        grew = grew || !within;
        std::printf("%-12s %10lld %10lld %10lld %10lld  %s %s\n", f.name,
                    (long long)(samples.front().*f.field), (long long)b, (long long)last,
                    (long long)largest,
                    f.margin == 0 ? fmt::format("<= {:.1f} x baseline", kRssFactor).c_str()
                                  : fmt::format("<= baseline + {}", f.margin).c_str(),
                    within ? "ok" : "EXCEEDED");
    }
    if (base) std::printf("(baseline: the sample at %.1f min)\n", base->minute);
    std::printf("%-22s %7s %7s %9s %8s %8s %8s %8s\n", "phase", "sent", "ok", "msg/s", "p50 ms",
                "p90 ms", "p99 ms", "max ms");
    for (const auto* f : {&closed, &open}) {
        std::printf("%-22s %7lld %7lld %9.1f %8.2f %8.2f %8.2f %8.2f\n", f->name.c_str(),
                    (long long)f->sent, (long long)f->answered, f->messages_per_s, f->p50_ms,
                    f->p90_ms, f->p99_ms, f->max_ms);
    }
    std::printf(
        "readings: %lld acknowledged, %lld rows; missing %lld, extra %lld, altered %lld; "
        "%lld messages unanswered, %lld other status: %s\n",
        (long long)verify.acknowledged, (long long)verify.rows, (long long)verify.missing,
        (long long)verify.extra, (long long)verify.wrong,
        (long long)(closed.unanswered + open.unanswered),
        (long long)(closed.bad_status + open.bad_status), verify.ok() ? "OK" : "FAILED");
    for (const auto& ex : verify.examples) std::printf("  %s\n", ex.c_str());
    if (!verify.error.empty()) std::printf("  rows check error: %s\n", verify.error.c_str());
    bool kinds_ok = true;
    for (const auto& k : kinds) {
        const bool ok = k.lost == 0 && k.unanswered == 0 && k.other == 0;
        kinds_ok = kinds_ok && ok;
        std::printf(
            "%s: %lld sent, %lld acknowledged, %lld records of them missing, %lld "
            "unanswered, %lld other status: %s\n",
            k.name, (long long)k.sent, (long long)k.acked, (long long)k.lost,
            (long long)k.unanswered, (long long)k.other, ok ? "OK" : "FAILED");
    }
    // Every stored notified alarm must carry the delivered marker. Zero alarms and zero deliveries
    // also pass.
    const bool notices_ok = delivered_rows == notified_rows;
    std::printf("notified alarms: %lld stored, %lld with the delivered WeChat notice: %s\n",
                (long long)notified_rows, (long long)delivered_rows, notices_ok ? "OK" : "FAILED");
    // For example, 360 handed in, 355 received and 5 refused as offline give 0 lost.
    const std::int64_t unanswered_commands =
        tally.commands_handed - std::int64_t(tally.commands_received.size()) - refused_offline;
    // The service must have given up on no command, with -1 from a failed metrics fetch failing
    // this too. Its answered counter must reach at least the number of distinct commands the
    // talkers received.
    const bool commands_ok = unanswered_commands == 0 && given_up == 0 &&
                             answered_m >= double(tally.commands_received.size());
    std::printf(
        "commands: %lld handed in, %lld received and answered by the devices (%lld answers "
        "incl. repeats), %lld refused as offline, %lld lost; service counters: published %.0f, "
        "repeated %.0f, answered %.0f, given up %.0f: %s\n",
        (long long)tally.commands_handed, (long long)tally.commands_received.size(),
        (long long)tally.commands_answered, (long long)refused_offline,
        (long long)unanswered_commands, published, repeated, answered_m, given_up,
        commands_ok ? "OK" : "FAILED");
    std::printf("presence: %lld reconnects, %lld not seen online by the service within 30 s\n",
                (long long)tally.reconnects, (long long)tally.online_timeouts);
    // Shows -1 when the service did not exit normally, for example when a signal ended it.
    std::printf("service: %s; exit status after SIGTERM %d\n",
                survived ? "ran to the end" : "ENDED DURING THE SOAK",
                WIFEXITED(service_status) ? WEXITSTATUS(service_status) : -1);
    // Any online timeout also fails the run, along with every check reported above.
    const bool ok = verify.ok() && kinds_ok && notices_ok && commands_ok && survived && !grew &&
                    tally.online_timeouts == 0;
    std::printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}
