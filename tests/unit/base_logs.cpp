// Log channels and the rotating file writer: line layout of each channel, rotation names and
// numbering, thresholds, the midnight timer, clean-up of old files, concurrent writers, the
// background writing (order, delay, Flush, exit) and its bounded queue.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logs/FileLogWriter.h"
#include "logs/LogPrintln.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// One scratch root, named with this prefix, holds the directories of every test in this file;
// tests get theirs through TempDir.
temp_dir::ScratchRoot scratch("gw_logs_");

// Each test passes its own name, so tests don't share files; the directory comes from
// temp_dir::Fresh on the shared root.
fs::path TempDir(const std::string& name) {
    return temp_dir::Fresh(scratch, name);
}

// Reads the file's lines with the newline stripped by getline; a file that can't be opened yields
// an empty vector, which the checks on channels that must stay unwritten count on.
std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Builds an instant in the local time zone from calendar fields, months counted from 1 as written;
// tm_isdst of -1 lets mktime work out daylight saving. Milliseconds are added after mktime, which
// deals in whole seconds: Local(2024, 3, 6, 9, 8, 7, 123) is 09:08:07 plus 123 ms.
system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
// regular rw-rw---- file compares equal to 0660. EXPECT rather than ASSERT because the helper
// returns a value.
unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A clock the test moves by hand.
struct ManualClock {
    // Held through a shared_ptr so the clock handed to a writer keeps the counter alive and sees
    // each later Set; atomic because the writer's own threads read it while the test sets it.
    std::shared_ptr<std::atomic<system_clock::rep>> now =
        std::make_shared<std::atomic<system_clock::rep>>(0);
    void Set(system_clock::time_point t) { *now = t.time_since_epoch().count(); }
    // The lambda copies the pointer, not the value, so a Set after the writer is built changes
    // what the writer reads next.
    logs::FileLogOptions::Clock Fn() const {
        auto p = now;
        return [p] { return system_clock::time_point(system_clock::duration(p->load())); };
    }
};

// text has the shape of pattern, where '9' stands for any digit.
bool Shaped(std::string_view text, std::string_view pattern) {
    // Example: "2024/03/06 09:08:07.123 " fits kStamp; a stamp with a letter in a digit place, or
    // one character more or less, does not.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// 24 characters: date, blank, time to the millisecond, blank. The five-character level tag, "[I]
// " or "[E]  ", follows it, which is why the tests below cut at 24 and 29.
constexpr std::string_view kStamp = "9999/99/99 99:99:99.999 ";

// The channels' stamp clock for one test: starts at a given instant and moves on by a step at
// every reading, so records written one after the other carry stamps in that order.
class SteppingStampClock {
  public:
    // Read must be a static function to be handed over as the hook, so its state lives in static
    // members; a second live instance would overwrite the same start and step.
    SteppingStampClock(system_clock::time_point start, std::chrono::milliseconds step) {
        now_ = start.time_since_epoch().count();
        step_ = std::chrono::duration_cast<system_clock::duration>(step).count();
        logs::SetStampClockForTests(&Read);
    }
    // Passes nullptr to the hook when the clock goes out of scope; copying is deleted, so that
    // happens once per clock.
    ~SteppingStampClock() { logs::SetStampClockForTests(nullptr); }
    SteppingStampClock(const SteppingStampClock&) = delete;
    SteppingStampClock& operator=(const SteppingStampClock&) = delete;

  private:
    static system_clock::time_point Read() {
        // fetch_add returns the old count and advances it in one step, so the first reading is the
        // start instant and concurrent readers never get the same stamp.
        return system_clock::time_point(system_clock::duration(now_.fetch_add(step_)));
    }
    static inline std::atomic<system_clock::rep> now_{0};
    static inline system_clock::rep step_ = 0;
};

}  // namespace

// ---- channels ----

TEST(LogChannels, EachChannelWritesItsFileInItsLayout) {
    fs::path dir = TempDir("channels");
    logs::Init(dir.string());
    // Each field of the stamp has a value of its own, so one that is off or misplaced shows.
    SteppingStampClock clock(Local(2024, 3, 6, 9, 8, 7, 123), std::chrono::milliseconds(1));

    logs::Println("MqttServer", "connected", 3);
    logs::PrintlnError("MqttServer", "lost", 7);
    // The '%' signs and "%s" come out as written: a traffic record is not treated as a format.
    logs::PrintlnMqtt("<-/sub/SN0001 {\"type\":1} 100% done %s");
    logs::PrintlnData("INSERT INTO `z_device_data_SN0001` ...");
    // The trailing newline of the mapper's line is dropped, so the file holds one line rather than
    // a line and an empty one.
    logs::OrmPrint("[Queries/default] - [  OK / db.Exec /     0.3ms] - [SELECT 1]\n");
    // Every queued record must be in its file once Flush returns, before the reads below.
    logs::Flush();

    auto general = Lines(dir / "logx/logx.log");
    auto error = Lines(dir / "logxE/logx.log");
    auto mqtt = Lines(dir / "Mqtt/logx.log");
    auto data = Lines(dir / "Data/logx.log");
    auto orm = Lines(dir / "Orm/logx.log");

    ASSERT_EQ(general.size(), 2u);
    EXPECT_EQ(general[0], "2024/03/06 09:08:07.123 [I]  MqttServer connected 3");
    EXPECT_EQ(general[1], "2024/03/06 09:08:07.125 [I]  MqttServer lost 7");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0], "2024/03/06 09:08:07.124 [E]  MqttServer lost 7");
    // The error record is written first: its stamp is earlier than the general copy's.
    EXPECT_LT(error[0].substr(0, 23), general[1].substr(0, 23));

    ASSERT_EQ(mqtt.size(), 1u);
    EXPECT_EQ(mqtt[0], "2024/03/06 09:08:07.126 [I]  <-/sub/SN0001 {\"type\":1} 100% done %s");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], "2024/03/06 09:08:07.127 [I]  INSERT INTO `z_device_data_SN0001` ...");
    ASSERT_EQ(orm.size(), 1u);
    // No level tag: the stamp, one more blank, then the mapper's own stamp (taken first, whole
    // seconds) and line.
    EXPECT_EQ(orm[0],
              "2024/03/06 09:08:07.129  [ORM]2024/03/06 09:08:07 "
              "[Queries/default] - [  OK / db.Exec /     0.3ms] - [SELECT 1]");

    // Every channel file, the mapper's included, is created with mode 0660.
    for (const char* sub : {"logx", "logxE", "Mqtt", "Data", "Orm"}) {
        EXPECT_EQ(Mode(dir / sub / "logx.log"), 0660u) << sub;
    }
}

TEST(LogChannels, RenderFillsVerbsAndKeepsOneLine) {
    // Cases: text without values stays as is; values with no verb left to fill are appended after
    // a blank each; verbs are filled in order and a trailing newline dropped; "%%" becomes "%"
    // while a lone "%" before a blank stays; a verb with no value left is kept as written.
    struct Case {
        std::string text;
        std::vector<std::string> values;
        std::string want;
    } cases[] = {
        {"MqttServer", {}, "MqttServer"},
        {"set key:", {"redis_Device:SN1", "{\"a\":1}"}, "set key: redis_Device:SN1 {\"a\":1}"},
        {"Nats AddWarning: %s\n", {"bad body"}, "Nats AddWarning: bad body"},
        {"%d of %v", {"3", "5", "extra"}, "3 of 5 extra"},
        {"100% and %% and %.2f", {"1.50"}, "100% and % and 1.50"},
        {"missing %s %s", {"one"}, "missing one %s"},
    };
    for (const auto& c : cases) EXPECT_EQ(logs::Render(c.text, c.values), c.want) << c.text;
    // Join takes the values as further arguments and renders them the same way. In the second call
    // the text has no verb, so the value is appended after a blank, and its own leading blank
    // makes two.
    EXPECT_EQ(logs::Join("Nats AddWarning: %s\n", std::string("x")), "Nats AddWarning: x");
    EXPECT_EQ(logs::Join("MqttServer", " ======= 项目启动 ========"),
              "MqttServer  ======= 项目启动 ========");
}

TEST(LogChannels, EchoSwitchPrintsAndKeepsMapperOffItsChannel) {
    fs::path dir = TempDir("echo");
    logs::Init(dir.string());
    // Echo on: general records go to stdout as well as their file, and mapper records go to stderr
    // instead of their file. It is switched off again before the checks.
    logs::Test = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logs::Println("label", "v1");
    logs::OrmPrint("statement");
    logs::Flush();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    logs::Test = false;

    EXPECT_NE(out.find("label v1\n"), std::string::npos) << out;
    EXPECT_NE(err.find("[ORM]"), std::string::npos) << err;
    EXPECT_EQ(Lines(dir / "logx/logx.log").size(), 1u);
    EXPECT_TRUE(Lines(dir / "Orm/logx.log").empty());
}

TEST(LogChannels, UnopenableFileIsReportedOnceAndItsRecordsDropped) {
    fs::path dir = TempDir("unopenable");
    // A regular file named like the error channel's directory keeps that directory from being
    // made.
    std::ofstream(dir / "logxE") << "a file where the directory should be";
    testing::internal::CaptureStderr();
    // Stderr is captured from before Init, so a report made while opening is seen too.
    logs::Init(dir.string());
    logs::PrintlnError("label", "v");
    logs::Flush();
    std::string err = testing::internal::GetCapturedStderr();

    std::istringstream lines(err);
    int reported = 0;
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a starts-with test; exactly one such line may appear even though
        // a record for the broken channel was logged after the failure.
        if (line.rfind("logs.BeeLogger.SetLogger: ", 0) == 0) ++reported;
    }
    EXPECT_EQ(reported, 1) << err;
    // The other channels still work.
    EXPECT_EQ(Lines(dir / "logx/logx.log").size(), 1u);
}

TEST(LogChannels, ConcurrentWritersNeverInterleave) {
    fs::path dir = TempDir("concurrent");
    logs::Init(dir.string());
    // Six threads of 1500 records each go through PrintlnError, so both the error and the general
    // file must end with 9000 whole lines. The 200-character pad makes each line long enough that
    // writes mixed between threads would show.
    constexpr int kThreads = 6, kEach = 1500;
    const std::string pad(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kEach; ++i) logs::PrintlnError("writer", t, i, pad);
        });
    }
    for (auto& th : threads) th.join();
    logs::Flush();

    for (const char* sub : {"logx", "logxE"}) {
        std::set<std::pair<int, int>> seen;
        for (const auto& l : Lines(dir / sub / "logx.log")) {
            ASSERT_GT(l.size(), 24u);
            // The rest splits into tag, label, thread, index and pad as blank-separated words;
            // rest.eof() fails if anything is left over, as it would be if two records ran
            // together.
            ASSERT_TRUE(Shaped(l.substr(0, 24), kStamp)) << sub << ": " << l.substr(0, 80);
            std::istringstream rest(l.substr(24));
            std::string tag, label, tail;
            int t = -1, i = -1;
            rest >> tag >> label >> t >> i >> tail;
            ASSERT_TRUE(rest.eof()) << l.substr(0, 80);
            EXPECT_EQ(l.substr(24, 5), std::string(sub) == "logx" ? "[I]  " : "[E]  ");
            EXPECT_EQ(label, "writer");
            EXPECT_EQ(tail, pad);
            // insert returns false for a pair seen before, so a doubled record fails here and the
            // size check after the loop catches a lost one.
            EXPECT_TRUE(seen.insert({t, i}).second) << t << " " << i;
        }
        EXPECT_EQ(seen.size(), std::size_t(kThreads * kEach)) << sub;
    }
}

TEST(LogChannels, RecordsReachTheirFileInOrderWithoutAFlush) {
    // Nobody flushes: the background thread alone must write every record, soon and in order.
    fs::path dir = TempDir("background");
    logs::Init(dir.string());
    constexpr int kThreads = 4, kEach = 400;
    const fs::path file = dir / "Mqtt" / "logx.log";
    using Steady = std::chrono::steady_clock;
    // Microseconds since the test began, on a steady clock so a wall-clock change can't make a
    // delay negative.
    auto since_start = [start = Steady::now()] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count();
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The send time is taken before the call, so each measured delay covers queueing,
                // writing and the tail's own 2 ms poll. 500 µs between records spreads each
                // thread's 400 records over at least 0.2 s.
                logs::PrintlnMqtt(fmt::format("{} {} {}", t, i, since_start()));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    // Tails the file as a reader would, noting how long after its call each record showed up.
    std::vector<int> next(kThreads, 0);
    std::vector<long> delays;
    std::string carry;
    std::ifstream in;
    const auto give_up = Steady::now() + std::chrono::seconds(20);
    // Stops once all 1600 records are seen, or after 20 s, so a stalled writer fails the size
    // check rather than hanging.
    while (delays.size() < std::size_t(kThreads * kEach) && Steady::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Opening is retried at each poll until the file exists; once open, the stream keeps its
        // read position between passes.
        if (!in.is_open()) in.open(file);
        // clear() resets the end-of-file state from the last pass so bytes appended since can be
        // read.
        in.clear();
        char buf[65536];
        while (in.read(buf, sizeof buf), in.gcount() > 0) carry.append(buf, in.gcount());
        const long now = since_start();
        std::size_t eol;
        while ((eol = carry.find('\n')) != std::string::npos) {
            // Skips 29 characters, the 24 of the stamp and 5 of the tag, leaving "t i at".
            std::istringstream rec(carry.substr(24 + 5, eol - 29));
            carry.erase(0, eol + 1);
            int t = -1, i = -1;
            long at = -1;
            rec >> t >> i >> at;
            ASSERT_TRUE(t >= 0 && t < kThreads) << rec.str();
            // Each thread's indices must arrive as 0, 1, 2 and on, with none skipped or repeated.
            ASSERT_EQ(i, next[t]++) << "thread " << t;
            delays.push_back(now - at);
        }
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(delays.size(), std::size_t(kThreads * kEach));
    // Sorted so the median sits at the middle index and the maximum at the end.
    std::sort(delays.begin(), delays.end());
    std::printf("from the call to the file: median %.1f ms, max %.1f ms over %zu records\n",
                delays[delays.size() / 2] / 1e3, delays.back() / 1e3, delays.size());
    // The aim is 100 ms; the bound leaves room for a loaded machine and still tells a thread
    // that writes on its own from one that waits for its once-a-minute wake-up.
    EXPECT_LT(delays.back(), 2'000'000);
}

TEST(LogChannels, FlushWritesEveryRecordLoggedBeforeIt) {
    // Each thread flushes right after its record, while the other threads' records and the
    // background thread's batches are in flight: its record must be in the file on return.
    fs::path dir = TempDir("flush");
    logs::Init(dir.string());
    // Four threads of 40 records, each record read back right after its own Flush.
    constexpr int kThreads = 4, kEach = 40;
    const fs::path file = dir / "logx" / "logx.log";
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = fmt::format("flush {} {}", t, i);
                logs::Println(text);
                logs::Flush();
                std::ifstream in(file);
                std::stringstream all;
                all << in.rdbuf();
                // Searching with the newline means a line cut short does not count as present, and
                // "flush 1 1" can't match inside "flush 1 10".
                if (all.str().find(text + "\n") == std::string::npos) ++missing;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing.load(), 0);
    // 160 lines: Flush from many threads neither drops nor doubles a record.
    EXPECT_EQ(Lines(file).size(), std::size_t(kThreads * kEach));
}

// Run only by the test below, in a process of its own: logs and returns from main without a
// flush.
TEST(LogChannels, DISABLED_LogsAndReturns) {
    // The directory comes from the environment set by the spawning test; the DISABLED_ prefix
    // keeps gtest from running this in the normal suite.
    const char* dir = std::getenv("LOG_EXIT_DIR");
    ASSERT_NE(dir, nullptr);
    logs::Init(dir);
    // 5000 records and no Flush: returning from the test and then from main leaves them queued at
    // exit.
    for (int i = 0; i < 5000; ++i) logs::PrintlnData(fmt::format("before exit {}", i));
}

TEST(LogChannels, RecordsQueuedAtANormalExitAreWritten) {
    fs::path dir = TempDir("exit");
    const std::string env = "LOG_EXIT_DIR=" + dir.string();
    // /proc/self/exe is this same test binary on Linux; the filter selects one test, and the
    // second flag is needed because gtest skips DISABLED_ tests otherwise.
    std::vector<std::string> args = {"/proc/self/exe",
                                     "--gtest_filter=LogChannels.DISABLED_LogsAndReturns",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    // data() on a non-const string gives the char* posix_spawn wants; args and env outlive the
    // call, so the pointers stay valid.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment holds only this one variable.
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The child's stdout goes to /dev/null so its gtest report does not mix into this run's
    // output.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit with status 0 means the child's own assertions passed and it returned rather
    // than being killed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto lines = Lines(dir / "Data" / "logx.log");
    ASSERT_EQ(lines.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        // All 5000 in their order; substr(24) drops only the stamp.
        ASSERT_EQ(lines[i].substr(24), fmt::format("[I]  before exit {}", i));
    }
}

// ---- rotation ----

TEST(FileLogWriter, RotatedNamesTakeTheLowestFreeNumber) {
    fs::path dir = TempDir("names");
    ManualClock clock;
    clock.Set(Local(2024, 3, 6, 10, 0, 0));
    // With the timer off, rotation here comes only from Rotate; the fixed clock puts 2024-03-06
    // into every rotated name.
    logs::FileLogWriter w({.midnight_timer = false, .clock = clock.Fn()});
    std::string path = (dir / "logx.log").string();
    // Open and Rotate report success as an empty string and failure as a message.
    ASSERT_EQ(w.Open(path), "");

    w.Write("first\n");
    // Rotation renames the current file to base.date.NNN.log, makes it read-only (0440), and opens
    // an empty current file with mode 0660.
    ASSERT_EQ(w.Rotate(), "");
    fs::path r1 = dir / "logx.2024-03-06.001.log";
    EXPECT_EQ(Lines(r1), std::vector<std::string>{"first"});
    EXPECT_EQ(Mode(r1), 0440u);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(Mode(path), 0660u);

    w.Write("second\n");
    ASSERT_EQ(w.Rotate(), "");
    EXPECT_EQ(Lines(dir / "logx.2024-03-06.002.log"), std::vector<std::string>{"second"});

    // A gap is filled before higher numbers.
    std::ofstream(dir / "logx.2024-03-06.004.log") << "other\n";
    fs::remove(dir / "logx.2024-03-06.001.log");
    w.Write("third\n");
    ASSERT_EQ(w.Rotate(), "");
    EXPECT_EQ(Lines(dir / "logx.2024-03-06.001.log"), std::vector<std::string>{"third"});
    w.Write("fourth\n");
    ASSERT_EQ(w.Rotate(), "");
    EXPECT_EQ(Lines(dir / "logx.2024-03-06.003.log"), std::vector<std::string>{"fourth"});
}

TEST(FileLogWriter, RotationTakesNumbersUpTo999ThenFailsAndWritingGoesOn) {
    struct Case {
        int taken;            // logx.2024-03-06.001.log up to this number exist
        std::string rotated;  // the name the rotation takes; empty: it fails
    } cases[] = {
        {998, "logx.2024-03-06.999.log"},
        {999, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken);
        fs::path dir = TempDir("full");
        ManualClock clock;
        clock.Set(Local(2024, 3, 6, 10, 0, 0));
        for (int n = 1; n <= c.taken; ++n) {
            // The temporary stream creates an empty file; {:03} pads the number to three digits,
            // 001 and up.
            std::ofstream(dir / fmt::format("logx.2024-03-06.{:03}.log", n));
        }
        // max_lines of 1: "one" fills the file, so "two" needs a rotation first.
        logs::FileLogWriter w({.max_lines = 1, .midnight_timer = false, .clock = clock.Fn()});
        std::string path = (dir / "logx.log").string();
        ASSERT_EQ(w.Open(path), "");
        w.Write("one\n");

        testing::internal::CaptureStderr();
        w.Write("two\n");  // due by line count
        w.Flush();
        std::string err = testing::internal::GetCapturedStderr();
        if (c.rotated.empty()) {
            // With 999 taken the rotation fails, is reported on stderr under the writer's path,
            // and the record still goes to the current file, which now holds both lines.
            EXPECT_EQ(err.rfind("FileLogWriter(\"" + path + "\"): ", 0), 0u) << err;
            EXPECT_EQ(Lines(path), (std::vector<std::string>{"one", "two"}));
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(Lines(dir / c.rotated), std::vector<std::string>{"one"});
            EXPECT_EQ(Lines(path), std::vector<std::string>{"two"});
        }
    }
}

TEST(FileLogWriter, ThresholdsRotateBeforeTheWriteThatFindsTheFileFull) {
    struct Case {
        std::string name;
        std::int64_t max_lines, max_size;
        std::string preexisting;  // resumed on open
        std::vector<std::string> writes;
        std::vector<std::string> rotated, current;
    } cases[] = {
        {"lines", 3, 1 << 20, "", {"a", "b", "c", "d"}, {"a", "b", "c"}, {"d"}},
        {"lines resumed", 3, 1 << 20, "old1\nold2\n", {"a", "b"}, {"old1", "old2", "a"}, {"b"}},
        {"size", 100, 8, "", {"abc", "def", "ghi"}, {"abc", "def"}, {"ghi"}},
    };
    // Traces: at 3 lines the fourth write, d, rotates first, so 001 holds a, b, c. Lines already
    // in the file count from Open: old1, old2 and a make 3, so b rotates. At 8 bytes, "abc\n" and
    // "def\n" reach 8 and "ghi\n" rotates first.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = TempDir("threshold");
        ManualClock clock;
        clock.Set(Local(2024, 3, 6, 10, 0, 0));
        std::string path = (dir / "logx.log").string();
        // Written before Open so the writer finds and resumes it.
        if (!c.preexisting.empty()) std::ofstream(path) << c.preexisting;
        logs::FileLogWriter w({.max_lines = c.max_lines,
                               .max_size = c.max_size,
                               .midnight_timer = false,
                               .clock = clock.Fn()});
        ASSERT_EQ(w.Open(path), "");
        for (const auto& s : c.writes) w.Write(s + "\n");
        w.Flush();
        EXPECT_EQ(Lines(dir / "logx.2024-03-06.001.log"), c.rotated);
        EXPECT_EQ(Lines(path), c.current);
        // Exactly one rotation in each case.
        EXPECT_FALSE(fs::exists(dir / "logx.2024-03-06.002.log"));
    }
}

TEST(FileLogWriter, ConcurrentRecordsRotateWholeAndInOrder) {
    // Records queued behind a writing thread go out together; a rotation still falls between
    // records, every record arrives once, and each thread's records keep their order.
    fs::path dir = TempDir("concurrent_rotation");
    ManualClock clock;
    clock.Set(Local(2024, 3, 6, 10, 0, 0));
    const std::string path = (dir / "logx.log").string();
    // Each Write carries two lines, so with the odd bound of 101 the count before a write is
    // always even: a file at 100 lines takes one more whole record to 102, and the next record
    // rotates. A rotated file thus holds kMaxLines + 1 lines and never half a record.
    constexpr int kThreads = 6, kEach = 800, kMaxLines = 101;
    {
        // The writer lives in this block; the files are read only after it is destroyed, when
        // every record is expected to be in them.
        logs::FileLogWriter w(
            {.max_lines = kMaxLines, .midnight_timer = false, .clock = clock.Fn()});
        ASSERT_EQ(w.Open(path), "");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&w, t] {
                for (int i = 0; i < kEach; ++i) {
                    w.Write(fmt::format("{} {} first\n{} {} second\n", t, i, t, i));
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    std::vector<fs::path> files;
    // Walks 001, 002 and on until the first missing number, then adds the current file last, the
    // order records were written in.
    for (int n = 1; fs::exists(dir / fmt::format("logx.2024-03-06.{:03}.log", n)); ++n) {
        files.push_back(dir / fmt::format("logx.2024-03-06.{:03}.log", n));
    }
    files.push_back(path);
    std::vector<int> next(kThreads, 0);
    for (const auto& f : files) {
        const auto lines = Lines(f);
        // An odd line count would mean a record's two lines landed in different files.
        ASSERT_EQ(lines.size() % 2, 0u) << f;
        if (f != files.back()) {
            EXPECT_EQ(lines.size(), std::size_t(kMaxLines + 1)) << f;
        }
        for (std::size_t k = 0; k < lines.size(); k += 2) {
            int t = -1, i = -1;
            std::istringstream(lines[k]) >> t >> i;
            ASSERT_TRUE(t >= 0 && t < kThreads) << lines[k];
            EXPECT_EQ(i, next[t]++) << f;
            EXPECT_EQ(lines[k], fmt::format("{} {} first", t, i));
            EXPECT_EQ(lines[k + 1], fmt::format("{} {} second", t, i));
        }
    }
    // Every thread's last index is seen, so no record was lost.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(FileLogWriter, DayChangeRotatesOnTheNextWriteUnderTheNewDate) {
    fs::path dir = TempDir("daychange");
    ManualClock clock;
    // Two seconds before midnight on 5 March.
    clock.Set(Local(2024, 3, 5, 23, 59, 58));
    logs::FileLogWriter w({.midnight_timer = false, .clock = clock.Fn()});
    std::string path = (dir / "logx.log").string();
    ASSERT_EQ(w.Open(path), "");
    w.Write("late\n");
    // The record queued before midnight goes to the old day's file even when it is written
    // after midnight, with the next day's record, in one batch.
    clock.Set(Local(2024, 3, 6, 0, 0, 1));
    w.Write("early\n");
    w.Flush();
    // The rotated file is named for 6 March, the date the clock reads when the rotation runs, and
    // holds only the record from before midnight.
    EXPECT_EQ(Lines(dir / "logx.2024-03-06.001.log"), std::vector<std::string>{"late"});
    EXPECT_EQ(Lines(path), std::vector<std::string>{"early"});
}

TEST(FileLogWriter, MidnightTimerRotatesAFileOpenedBeforeMidnight) {
    fs::path dir = TempDir("midnight");
    // A clock that runs, 300 ms short of midnight when the file is opened.
    auto start_real = system_clock::now();
    auto start_fake = Local(2024, 3, 5, 23, 59, 59, 700);
    // The clock starts at 23:59:59.700 and runs on with real time.
    logs::FileLogWriter w(
        {.clock = [=] { return start_fake + (system_clock::now() - start_real); }});
    std::string path = (dir / "logx.log").string();
    ASSERT_EQ(w.Open(path), "");
    // The coming midnight is 00:00 on 6 March; the deadline lies 100 ns past it.
    EXPECT_EQ(w.MidnightDeadline(), Local(2024, 3, 6, 0, 0, 0) + std::chrono::nanoseconds(100));
    w.Write("before midnight\n");

    fs::path rotated = dir / "logx.2024-03-06.001.log";
    // Waits up to 200 × 50 ms = 10 s for the timer's rotation, with no further write to prompt it.
    for (int i = 0; i < 200 && !fs::exists(rotated); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(rotated));
    // Taken under the writer's lock, so the rotation has finished.
    EXPECT_EQ(w.MidnightDeadline(), Local(2024, 3, 7, 0, 0, 0) + std::chrono::nanoseconds(100));
    EXPECT_EQ(Lines(rotated), std::vector<std::string>{"before midnight"});
    EXPECT_TRUE(fs::exists(path));
    // The current file was reopened empty after the rotation.
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(FileLogWriter, RotationDeletesOwnFilesOlderThanSevenDays) {
    fs::path dir = TempDir("cleanup");
    auto now = system_clock::now();
    // Creates a file and sets its access and modification times to days whole days plus
    // extra_minutes before now; a negative extra_minutes makes it younger.
    auto age = [&](const std::string& name, int days, int extra_minutes) {
        fs::path p = dir / name;
        std::ofstream(p) << "x\n";
        auto t = system_clock::to_time_t(now - std::chrono::hours(24 * days) -
                                         std::chrono::minutes(extra_minutes));
        // utimensat takes the access time first, then the modification time; both are set alike.
        struct timespec times[2] = {{t, 0}, {t, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        return p;
    };
    std::vector<fs::path> kept, gone;
    for (int d = 1; d <= 8; ++d) {
        char name[64];
        std::snprintf(name, sizeof name, "logx.day%d.001.log", d);
        // Days 1..7 lie at most 7 days back (day 7 a minute short of it); day 8 is older.
        (d <= 7 ? kept : gone).push_back(age(name, d, d == 7 ? -1 : 0));
    }
    kept.push_back(age("other.log", 10, 0));     // another base name
    kept.push_back(age("logx.old.txt", 10, 0));  // not a .log file

    // No clock is passed here, and the ages above are measured from system_clock::now().
    logs::FileLogWriter w({.midnight_timer = false});
    ASSERT_EQ(w.Open((dir / "logx.log").string()), "");
    w.Write("line\n");
    // The clean-up runs as part of this rotation; the file it just rotated is new and stays, as
    // does the current file.
    ASSERT_EQ(w.Rotate(), "");
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(dir / "logx.log"));
}

TEST(FileLogWriter, UnopenablePathDropsRecords) {
    fs::path dir = TempDir("badpath");
    // A regular file where a directory is needed makes the path below unopenable.
    std::ofstream(dir / "blocker") << "x";
    logs::FileLogWriter w({.midnight_timer = false});
    std::string err = w.Open((dir / "blocker" / "logx.log").string());
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(w.IsOpen());
    w.Write("dropped\n");  // must not crash or create anything
    // The blocker is still a regular file: nothing replaced it with a directory.
    EXPECT_TRUE(fs::is_regular_file(dir / "blocker"));
}

TEST(FileLogWriter, ARecordLargerThanTheQueueBoundIsWrittenWhole) {
    // A device's whole payload is one traffic record; a bound below it must not drop it.
    fs::path dir = TempDir("large");
    // A 64 KiB bound; the record is 192 KiB, three times over it.
    constexpr std::size_t kBound = 64 << 10;
    const std::string big(3 * kBound, 'p');
    {
        logs::FileLogWriter w({.daily = false, .max_pending = kBound});
        ASSERT_EQ(w.Open((dir / "logx.log").string()), "");
        w.Write("before\n");
        // The queue is empty when the big record arrives, so the record alone is over the bound.
        w.Flush();
        w.Write(big + "\n");
        w.Flush();
        w.Write("after\n");
    }
    // The record comes back as one line of 196,608 'p's between its neighbours.
    EXPECT_EQ(Lines(dir / "logx.log"), (std::vector<std::string>{"before", big, "after"}));
}

TEST(FileLogWriter, StuckFileDropsRecordsPastTheQueueBoundAndSaysSoOnce) {
    // A pipe nobody reads stands for a disk that stopped: the background thread blocks in its
    // write, callers go on, and the queue stops at its bound.
    fs::path dir = TempDir("stuck");
    const std::string path = (dir / "logx.log").string();
    // A FIFO at the log path: its buffer fills and the writer's write blocks while no one reads.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opened for reading, non-blocking, first: such an open returns at once, and the writer's Open
    // then finds a reader on the pipe.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Each record is 100 bytes with its newline, 6 digits, a blank and 92 x's, so 20000 make
    // 2,000,000 bytes, more than the pipe and the queue hold.
    constexpr int kRecords = 20000;
    constexpr std::size_t kBound = 256 << 10;
    testing::internal::CaptureStderr();
    std::string received;
    {
        logs::FileLogWriter w(
            {.daily = false, .delay = std::chrono::milliseconds(1), .max_pending = kBound});
        ASSERT_EQ(w.Open(path), "");
        for (int i = 0; i < kRecords; ++i)
            w.Write(fmt::format("{:06} {}\n", i, std::string(92, 'x')));
        // Only now is the pipe read, while Flush waits for it.
        auto flushed = std::async(std::launch::async, [&w] { w.Flush(); });
        for (;;) {
            char buf[65536];
            // Non-blocking: returns at once with what the pipe holds, or -1 when it is empty.
            ssize_t n = ::read(reader, buf, sizeof buf);
            if (n > 0) {
                received.append(buf, n);
                continue;
            }
            // Once Flush has returned, stop when nothing is left to read.
            if (flushed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
                if (::read(reader, buf, 1) <= 0) break;
            }
            // Waits up to 10 ms for more data before the next round.
            pollfd p{reader, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }
    ::close(reader);
    // Read after the writer is destroyed, so reports made up to then are captured.
    const std::string err = testing::internal::GetCapturedStderr();

    // What arrived is whole records in order, with gaps where the queue was full.
    std::istringstream in(received);
    // Each received line must be a whole record and indices must rise; gaps are allowed.
    int kept = 0, last = -1;
    for (std::string line; std::getline(in, line); ++kept) {
        const int i = std::atoi(line.c_str());
        ASSERT_GT(i, last);
        ASSERT_EQ(line, fmt::format("{:06} {}", i, std::string(92, 'x')));
        last = i;
    }
    EXPECT_GT(kept, 0);
    // Some records were dropped, but not all of them.
    EXPECT_LT(kept, kRecords);
    // Less than the pipe's buffer, a batch in the thread's hands and a full queue.
    EXPECT_LE(static_cast<std::size_t>(kept) * 100, (1u << 20) + 2 * kBound);
    const std::string start = "FileLogWriter(\"" + path + "\"): ";
    std::istringstream lines(err);
    std::vector<std::string> reports;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) reports.push_back(line.substr(start.size()));
    }
    // Two reports: one when dropping begins, one with the count at the end.
    ASSERT_EQ(reports.size(), 2u) << err;
    EXPECT_NE(reports[0].find("records are dropped until they are"), std::string::npos) << err;
    // The count must equal what never arrived, so every missing record was counted as dropped.
    EXPECT_EQ(reports[1], fmt::format("{} records dropped", kRecords - kept)) << err;
}
