// The caches against the local Redis: the forms of the address and password, failed caches,
// the commands of the cache scheme as another Redis client sees them, recovery from dropped
// connections, and reading ahead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cache/cache.h"
#include "logs/LogPrintln.h"
#include "stack_env.h"

namespace {

// The scratch Redis database picked in SetUpTestSuite. Every cache of these tests is opened on it,
// RedisCmd talks to it, and TearDownTestSuite flushes it, so keys with fixed names do not carry
// over into a later run.
int db = 0;
// Holds the process id, so test programs running at the same time write to separate log
// directories.
std::filesystem::path log_dir;

// Flushes the logger first, so lines written by the calls just made are already in logx/logx.log.
// It then returns the whole file, and tests search it for what must or must not have been logged.
std::string GeneralLog() {
    logs::Flush();
    std::ifstream in(log_dir / "logx" / "logx.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The plain host:port form, with no scheme and no password. OpensWithEachAddressForm builds the
// other address forms from it.
std::string Address() {
    return fmt::format("127.0.0.1:{}", stack_env::Get().redis_port);
}

// A second client on the same database, independent of the caches under test. Going by the tests,
// it gives no value for a missing key, so has_value() is false after a DEL.
std::optional<std::string> RedisCmd(const std::vector<std::string>& argv) {
    return stack_env::Redis(db, argv);
}

// The trailing true keeps the open out of the log, as the redis_Quiet check below shows. An open
// that fails here also fails the calling test through EXPECT_EQ.
cache::CachePtr OpenGood(const std::string& name) {
    std::string err;
    auto c = cache::Cache::Open(name, Address(), std::to_string(db),
                                stack_env::Get().redis_password, err, true);
    EXPECT_EQ(err, "");
    return c;
}

class Caches : public ::testing::Test {
  protected:
    // The old log directory is removed before logs::Init, so a file left by an earlier run with
    // the same pid cannot satisfy or spoil the log searches.
    static void SetUpTestSuite() {
        log_dir =
            std::filesystem::temp_directory_path() / fmt::format("store_cache_logs_{}", ::getpid());
        std::filesystem::remove_all(log_dir);
        logs::Init(log_dir.string());
        db = stack_env::ScratchRedisDb();
    }
    static void TearDownTestSuite() {
        // Clears every key the tests wrote under their fixed cache names.
        RedisCmd({"FLUSHDB"});
        std::filesystem::remove_all(log_dir);
    }
};

// A password inside the address wins over the password argument: case 3 passes an empty argument
// and case 4 passes a different one, yet both open without error.
TEST_F(Caches, OpensWithEachAddressForm) {
    const std::string pass = stack_env::Get().redis_password;
    struct Case {
        std::string address, password;
    };
    const std::vector<Case> cases = {
        {Address(), pass},
        {"redis://" + Address(), pass},
        {pass + "@" + Address(), ""},
        {"redis://" + pass + "@" + Address(), "ignored-when-the-address-has-one"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The names redis_Form0 to redis_Form3 keep the cases' keys apart. Each key lands in Redis
        // as "<name>:<entry>".
        const std::string name = fmt::format("redis_Form{}", i++);
        std::string err;
        auto cache = cache::Cache::Open(name, c.address, std::to_string(db), c.password, err);
        ASSERT_EQ(err, "") << c.address;
        EXPECT_EQ(cache->SetEx("e|1", "v", 100), "");
        EXPECT_EQ(RedisCmd({"GET", name + ":e|1"}).value_or("<nil>"), "v") << c.address;
        EXPECT_EQ(cache->Get("e|1").value_or("<miss>"), "v");
    }
    const std::string log = GeneralLog();
    // redis_Form2 was given "pass@host:port", yet its log line shows only "name host:port db". The
    // password is taken out before logging.
    EXPECT_NE(log.find(fmt::format("redis_Form2 {} {}", Address(), db)), std::string::npos) << log;
    EXPECT_EQ(log.find(pass), std::string::npos) << "the password is never logged";

    std::string err;
    // Opened only so the log can be checked for the absence of its name; the cache itself is
    // dropped.
    cache::Cache::Open("redis_Quiet", Address(), std::to_string(db), pass, err, true);
    EXPECT_EQ(err, "");
    EXPECT_EQ(GeneralLog().find("redis_Quiet"), std::string::npos);
}

// "first" is not a number, so database 0 is selected. The test checks this through a raw client on
// database 0.
TEST_F(Caches, NonNumericDatabaseSelectsZero) {
    std::string err;
    auto c = cache::Cache::Open("redis_DbText", Address(), "first", stack_env::Get().redis_password,
                                err, true);
    ASSERT_EQ(err, "");
    // Database 0 is shared with other programs and is not flushed by TearDownTestSuite. The pid in
    // the entry name and the Del below keep this test from colliding with them or leaving data
    // behind.
    const std::string entry = fmt::format("db-probe-{}", ::getpid());
    ASSERT_EQ(c->SetEx(entry, "zero", 30), "");
    EXPECT_EQ(stack_env::Redis(0, {"GET", "redis_DbText:" + entry}).value_or("<nil>"), "zero");
    c->Del(entry);
    EXPECT_FALSE(stack_env::Redis(0, {"GET", "redis_DbText:" + entry}).has_value());
}

// Open still returns a cache object when the connection fails, with err set. That cache misses on
// reads, returns an error text from SetEx, and answers SetNx with nullopt ("unknown") rather than
// false.
TEST_F(Caches, FailedCacheMissesAndRefusesWrites) {
    struct Case {
        std::string what, address, password;
    };
    const std::vector<Case> cases = {
        {"wrong password", Address(), "Wr0ng-Redis-Secret"},
        {"nothing listening", fmt::format("127.0.0.1:{}", stack_env::FreePort()), ""},
        {"no port", "127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        std::string err;
        auto cache =
            cache::Cache::Open("redis_Bad", c.address, std::to_string(db), c.password, err);
        ASSERT_TRUE(cache) << c.what;
        EXPECT_NE(err, "") << c.what;
        EXPECT_FALSE(cache->Exists("x")) << c.what;
        EXPECT_FALSE(cache->Get("x").has_value()) << c.what;
        EXPECT_NE(cache->SetEx("x", "v", 10), "") << c.what;
        EXPECT_FALSE(cache->SetNx("x", "v", 10).has_value()) << c.what;
    }
    // None of the failed caches wrote anything under redis_Bad.
    EXPECT_EQ(RedisCmd({"EXISTS", "redis_Bad:x"}).value_or(""), "0");
    EXPECT_EQ(GeneralLog().find("Wr0ng-Redis-Secret"), std::string::npos);
}

TEST_F(Caches, SchemeCommandsAsAnotherClientSeesThem) {
    auto c = OpenGood("redis_Scheme");
    EXPECT_FALSE(c->Exists("sn|1"));
    EXPECT_FALSE(c->Get("sn|1").has_value());

    // Values are binary-safe, keys may hold blanks.
    const std::string value("a b\r\n\0z\"{}", 11);
    // The value holds a NUL, CR LF, a quote and braces. Its length is given explicitly because the
    // literal alone would stop at the NUL. The key also holds a blank.
    ASSERT_EQ(c->SetEx("sn 1|2", value, 3600), "");
    EXPECT_EQ(RedisCmd({"GET", "redis_Scheme:sn 1|2"}).value_or("<nil>"), value);
    EXPECT_EQ(c->Get("sn 1|2").value_or("<miss>"), value);
    EXPECT_TRUE(c->Exists("sn 1|2"));
    // The window 3590 to 3600 leaves room for a slow run between the write and the TTL query.
    const auto ttl = std::stoll(RedisCmd({"TTL", "redis_Scheme:sn 1|2"}).value());
    EXPECT_GT(ttl, 3590);
    EXPECT_LE(ttl, 3600);
    EXPECT_EQ(c->Ttl("sn 1|2"), ttl);
    // Ttl passes on Redis's own TTL reply; -2 means the key does not exist.
    EXPECT_EQ(c->Ttl("absent"), -2);

    // Every write restarts the lifetime.
    ASSERT_EQ(c->SetEx("sn 1|2", "new", 86400), "");
    // A TTL above 86390 can only come from the second write, so the lifetime was restarted rather
    // than kept.
    EXPECT_GT(std::stoll(RedisCmd({"TTL", "redis_Scheme:sn 1|2"}).value()), 86390);

    // Redis refuses a lifetime that is not positive; the error comes back as it is.
    EXPECT_NE(c->SetEx("zero", "v", 0).find("invalid expire time"), std::string::npos);
    // The refused write left no key behind.
    EXPECT_FALSE(RedisCmd({"GET", "redis_Scheme:zero"}).has_value());

    // SetNx writes only when the key is absent. The first call gives true and the second gives
    // false, and the stored value stays "1" with its 120 s lifetime.
    EXPECT_EQ(c->SetNx("mark", "1", 120), std::optional<bool>(true));
    EXPECT_EQ(c->SetNx("mark", "2", 120), std::optional<bool>(false));
    EXPECT_EQ(RedisCmd({"GET", "redis_Scheme:mark"}).value_or(""), "1");
    EXPECT_GT(std::stoll(RedisCmd({"TTL", "redis_Scheme:mark"}).value()), 110);
    // Del returns an empty text on success.
    EXPECT_EQ(c->Del("mark"), "");
    EXPECT_FALSE(c->Exists("mark"));

    // An entry that expired between EXISTS and GET reads as a miss like any other.
    RedisCmd({"SET", "redis_Scheme:short", "v", "PX", "1"});
    // 20 ms is far past the 1 ms lifetime, so the key is gone, and Get must report a miss rather
    // than an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(c->Get("short").has_value());
}

TEST_F(Caches, RecoversWhenServerDropsItsConnectionsAndKeepsFewIdle) {
    auto c = OpenGood("redis_Recover");
    // Many at once: the pool opens what it needs, then keeps at most 3 idle.
    std::vector<std::thread> threads;
    // Counts failures across all eight threads, hence atomic.
    std::atomic<int> failed{0};
    // Eight threads write at once, 50 times each, each to its own key k0 to k7. This forces the
    // pool to open several connections.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!c->SetEx(fmt::format("k{}", t), std::to_string(i), 60).empty()) failed++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);

    // Each CLIENT LIST line starts "id=<n> ". For "id=42 addr=…", find(' ') is 5, so substr(3, 2)
    // gives "42". The filter includes the blanks on both sides so that db=1 does not match db=10.
    auto our_clients = [] {
        // Clients on our database, the asking one included.
        std::vector<std::string> ids;
        std::istringstream in(RedisCmd({"CLIENT", "LIST"}).value_or(""));
        std::string line;
        const std::string db_field = fmt::format(" db={} ", db);
        while (std::getline(in, line)) {
            if (line.find(db_field) == std::string::npos) continue;
            auto id = line.substr(3, line.find(' ') - 3);
            ids.push_back(id);
        }
        return ids;
    };
    // At most 3 idle pool connections, plus the connection RedisCmd itself uses.
    EXPECT_LE(our_clients().size(), 3u + 1u);

    const auto ids = our_clients();
    ASSERT_GE(ids.size(), 2u) << "the cache's idle connections and the asking one";
    // Kills every connection on this database, the pool's idle ones included. The cache must then
    // notice its dead connections and serve the next write and read on new ones.
    for (const auto& id : ids) RedisCmd({"CLIENT", "KILL", "ID", id});
    ASSERT_EQ(c->SetEx("after", "kill", 60), "");
    EXPECT_EQ(c->Get("after").value_or("<miss>"), "kill");
}

}  // namespace

// Read-ahead values belong to a ReadAheadScope and to the thread that read them. Each value is
// handed out by the first matching Get; later Gets go to Redis.
TEST_F(Caches, ReadAheadServesEachEntryOnceWithinItsScope) {
    auto a = OpenGood("redis_AheadA");
    auto b = OpenGood("redis_AheadB");
    RedisCmd({"SET", "redis_AheadA:x", "1"});
    RedisCmd({"SET", "redis_AheadB:y", "2"});

    // Outside a scope nothing is kept.
    cache::ReadAhead({{a, "x"}});
    // With no scope open, ReadAhead kept nothing, so Get sees the value written after it.
    RedisCmd({"SET", "redis_AheadA:x", "changed"});
    EXPECT_EQ(a->Get("x").value_or("<miss>"), "changed");

    {
        cache::ReadAheadScope scope;
        // Three entries are read in one go. z is absent at that moment, and that miss is
        // remembered like a value.
        cache::ReadAhead({{a, "x"}, {b, "y"}, {b, "z"}});
        RedisCmd({"SET", "redis_AheadA:x", "later"});
        RedisCmd({"DEL", "redis_AheadB:y"});
        RedisCmd({"SET", "redis_AheadB:z", "now"});
        // The values as they were when read ahead, a miss included, each once.
        EXPECT_EQ(a->Get("x").value_or("<miss>"), "changed");
        EXPECT_EQ(b->Get("y").value_or("<miss>"), "2");
        EXPECT_FALSE(b->Get("z").has_value());
        // The second Get of x is no longer served from the read-ahead and sees the later write.
        EXPECT_EQ(a->Get("x").value_or("<miss>"), "later");
        EXPECT_EQ(b->Get("z").value_or("<miss>"), "now");

        // A write from this thread drops what was read ahead.
        cache::ReadAhead({{a, "x"}});
        // The read-ahead of x (taken while x was "later") is dropped by this thread's own write,
        // so Get returns "mine".
        ASSERT_EQ(a->SetEx("x", "mine", 60), "");
        EXPECT_EQ(a->Get("x").value_or("<miss>"), "mine");

        // Another thread never sees this thread's values.
        cache::ReadAhead({{a, "x"}});
        RedisCmd({"SET", "redis_AheadA:x", "theirs"});
        std::string other;
        // The other thread has no read-ahead values of its own, so it reads Redis directly.
        std::thread([&] { other = a->Get("x").value_or("<miss>"); }).join();
        EXPECT_EQ(other, "theirs");
    }
    // What was left unread goes with the scope.
    cache::ReadAheadScope next;
    // The value read ahead at the third ReadAhead ("mine") was never consumed. It went away with
    // the first scope, so the new scope reads "theirs" from Redis.
    EXPECT_EQ(a->Get("x").value_or("<miss>"), "theirs");
}

TEST_F(Caches, SetNxReadAheadMarksOnceAndReadsAlong) {
    auto marks = OpenGood("redis_AheadMark");
    auto recs = OpenGood("redis_AheadRec");
    RedisCmd({"SET", "redis_AheadRec:r", "before"});
    cache::ReadAheadScope scope;

    // Sets the mark and reads the listed records in one round trip. It returns true because the
    // mark was absent, and r is then served at the value it had during that trip.
    EXPECT_EQ(cache::SetNxReadAhead(marks, "sn|1", 120, {{recs, "r"}}), std::optional<bool>(true));
    RedisCmd({"SET", "redis_AheadRec:r", "after"});
    EXPECT_EQ(recs->Get("r").value_or("<miss>"), "before");
    const auto ttl = RedisCmd({"TTL", "redis_AheadMark:sn|1"});
    // Allows one second to have passed before the TTL query.
    EXPECT_TRUE(ttl == "120" || ttl == "119") << ttl.value_or("<none>");
    // The mark is stored as an empty value.
    EXPECT_EQ(RedisCmd({"GET", "redis_AheadMark:sn|1"}).value_or("<miss>"), "");

    // The mark exists, so the answer is false; the record list may be empty.
    EXPECT_EQ(cache::SetNxReadAhead(marks, "sn|1", 120, {}), std::optional<bool>(false));

    // A cache that cannot reach Redis answers "failed", like SetNx.
    std::string err;
    auto down =
        cache::Cache::Open("redis_AheadDown", "127.0.0.1:1", std::to_string(db), "", err, true);
    // Like SetNx on a failed cache, the answer is nullopt, not false.
    EXPECT_FALSE(cache::SetNxReadAhead(down, "sn|2", 120, {{recs, "r"}}).has_value());
}

TEST_F(Caches, RaisedIdleLimitReusesConnectionsOfConcurrentUsers) {
    // Raises the number of idle connections kept from the 3 seen in the earlier test to 8, so one
    // burst's connections survive into the next.
    cache::Cache::SetMaxIdle(8);
    auto c = OpenGood("redis_Busy");
    // Reads the server's total_connections_received counter. 27 is the length of
    // "total_connections_received:", and -1 is returned if the line is absent.
    auto connections = [] {
        std::istringstream in(RedisCmd({"INFO", "stats"}).value_or(""));
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("total_connections_received:")) return std::stoll(line.substr(27));
        }
        return -1LL;
    };
    // Eight threads, 200 writes each. At most eight connections are in use at once.
    auto hammer = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) c->SetEx(fmt::format("k{}", t), "v", 60);
            });
        }
        for (auto& t : threads) t.join();
    };
    const long long before = connections();
    // Over six bursts the pool dials at most eight connections once, and the counter queries add
    // their own. With only three kept idle, every burst would dial about five anew.
    for (int round = 0; round < 6; ++round) hammer();
    // Eight users at most at once: never more than eight connections, each dialled once (the
    // assertion's own client counts one). With three idle, each burst would dial again.
    EXPECT_LE(connections() - before, 8 + 2);
}

TEST_F(Caches, ReadAheadLaterRidesAlongWithTheNextRoundTrip) {
    auto a = OpenGood("redis_LaterA");
    RedisCmd({"SET", "redis_LaterA:d", "1"});
    RedisCmd({"SET", "redis_LaterA:e", "x"});
    cache::ReadAheadScope scope;

    // Put off rather than read now, so the write of "2" below happens before d is read.
    cache::ReadAheadLater({{a, "d"}});
    RedisCmd({"SET", "redis_LaterA:d", "2"});
    cache::ReadAhead({{a, "e"}});  // the round trip that carries the put-off read
    RedisCmd({"SET", "redis_LaterA:d", "3"});
    // d was read during the trip at the ReadAhead call, so the first Get sees "2". The second Get
    // goes to Redis and sees "3".
    EXPECT_EQ(a->Get("d").value_or("<miss>"), "2");
    EXPECT_EQ(a->Get("d").value_or("<miss>"), "3");

    // Asked for before any round trip: read at once, and not read again later.
    cache::ReadAheadLater({{a, "d"}});
    // The read is still put off at this point, so Get reads d now. This also drops the pending
    // read, which is why the next ReadAhead does not carry d and the later Get sees "4".
    EXPECT_EQ(a->Get("d").value_or("<miss>"), "3");
    cache::ReadAhead({{a, "e"}});
    RedisCmd({"SET", "redis_LaterA:d", "4"});
    EXPECT_EQ(a->Get("d").value_or("<miss>"), "4");
}
