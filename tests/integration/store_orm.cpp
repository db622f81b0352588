// The mapper against the local MariaDB: table definitions and their synchronisation, record
// inserts, reads, updates and queries, raw statements with hostile identifiers and values, the
// statement log, registration failures, the pool's connection limits and its recovery from
// connections the server dropped or a statement abandoned by an exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "conf/config.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

// Allocations of at least this many bytes fail on the thread that sets it (0: none fail), as
// they do when a large result meets exhausted memory.
thread_local std::size_t fail_allocations_from = 0;

}  // namespace

// The replacements pair malloc with free; g++ misreads them once inlined into callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Only the thread that set the threshold is affected, because the variable is thread_local.
    // With a threshold of 524288, a 1 MiB request throws bad_alloc while smaller ones go through.
    if (fail_allocations_from != 0 && n >= fail_allocations_from) throw std::bad_alloc();
    // A zero-byte new still gets a distinct pointer. A null result from malloc is then a real
    // failure.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Both the plain and the sized delete release memory with free, matching the malloc above.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// A record with every kind of field the conventions know.
struct Probe {
    std::int64_t Id = 0;
    std::string T_sn;
    std::int64_t T_count = 0;
    std::int64_t T_big = 0;
    float T_t = 0;
    float T_RHvalue = 0;
    std::string T_Note;
    lib::Time T_seen;
    std::string T_opt;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    // Built once as a function-local static. Id maps to column ID, T_count defaults to 7,
    // T_RHvalue has 5 digits with 1 decimal, T_seen and T_opt may be NULL, and the two times map
    // to create_time and update_time, which Insert and Update stamp.
    static const orm::Descriptor<Probe>& Meta() {
        using orm::Kind;
        static const orm::Descriptor<Probe> d{
            "probe",
            {
                {.name = "Id",
                 .kind = Kind::Int,
                 .member = &Probe::Id,
                 .primary = true,
                 .auto_increment = true,
                 .column = "ID"},
                {.name = "T_sn",
                 .kind = Kind::Text,
                 .member = &Probe::T_sn,
                 .size = 64,
                 .indexed = true},
                {.name = "T_count", .kind = Kind::Int, .member = &Probe::T_count, .def = "7"},
                {.name = "T_big", .kind = Kind::Int64, .member = &Probe::T_big},
                {.name = "T_t", .kind = Kind::Float32, .member = &Probe::T_t},
                {.name = "T_RHvalue",
                 .kind = Kind::Float32,
                 .member = &Probe::T_RHvalue,
                 .digits = 5,
                 .decimals = 1,
                 .indexed = true},
                {.name = "T_Note", .kind = Kind::LongText, .member = &Probe::T_Note},
                {.name = "T_seen",
                 .kind = Kind::DateTime,
                 .member = &Probe::T_seen,
                 .nullable = true},
                {.name = "T_opt", .kind = Kind::Text, .member = &Probe::T_opt, .nullable = true},
                {.name = "CreateTime",
                 .kind = Kind::DateTime,
                 .member = &Probe::CreateTime,
                 .column = "create_time"},
                {.name = "UpdateTime",
                 .kind = Kind::DateTime,
                 .member = &Probe::UpdateTime,
                 .column = "update_time"},
            }};
        return d;
    }
};

// Keyed by its serial number, as the device table is.
struct Keyed {
    std::string T_sn;
    std::int64_t T_State = 0;
    lib::Time UpdateTime;

    static const orm::Descriptor<Keyed>& Meta() {
        using orm::Kind;
        // Has a text primary key and no auto-increment column, so inserts and updates go by T_sn.
        static const orm::Descriptor<Keyed> d{
            "keyed",
            {
                {.name = "T_sn",
                 .kind = Kind::Text,
                 .member = &Keyed::T_sn,
                 .size = 256,
                 .primary = true},
                {.name = "T_State", .kind = Kind::Int, .member = &Keyed::T_State, .def = "1"},
                {.name = "UpdateTime",
                 .kind = Kind::DateTime,
                 .member = &Keyed::UpdateTime,
                 .column = "update_time"},
            }};
        return d;
    }
};

// Registered only by the synchronisation test, to make one statement fail: the name is longer
// than the server accepts.
struct TooLong {
    std::int64_t Id = 0;
    static const orm::Descriptor<TooLong>& Meta() {
        // 70 characters, beyond the 64 the server allows for a table name.
        static const orm::Descriptor<TooLong> d{std::string(70, 't'),
                                                {{.name = "Id",
                                                  .kind = orm::Kind::Int,
                                                  .member = &TooLong::Id,
                                                  .primary = true,
                                                  .auto_increment = true,
                                                  .column = "ID"}}};
        return d;
    }
};
struct AfterTooLong {
    std::int64_t Id = 0;
    static const orm::Descriptor<AfterTooLong>& Meta() {
        // Registered right after TooLong. The absence of its table proves that synchronisation
        // stops at the first failing statement.
        static const orm::Descriptor<AfterTooLong> d{"after_too_long",
                                                     {{.name = "Id",
                                                       .kind = orm::Kind::Int,
                                                       .member = &AfterTooLong::Id,
                                                       .primary = true,
                                                       .auto_increment = true,
                                                       .column = "ID"}}};
        return d;
    }
};

// The scratch schema the "default" pool points at for every test except the temporary one in the
// sync test.
std::string schema;
std::filesystem::path log_dir;

// Reads the mapper's own "Orm" log file under log_dir.
std::string OrmLog() {
    return store_fixture::ReadLog(log_dir, "Orm");
}

using store_fixture::One;

// Runs f on a thread of its own and waits at most `limit` for its result; nullopt when it has not
// finished by then. A thread still waiting is left behind, so that a hang fails the test instead
// of stalling the run.
template <class F>
auto Within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
    using R = decltype(f());
    // The task is held by a shared_ptr, so the detached thread keeps it alive even after Within
    // has returned nullopt.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    // Detached rather than joined: joining a hung task would stall the whole run.
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // get() rethrows any exception f threw.
    return result.get();
}

// Each call points the "default" alias at the given schema with new idle and open limits. Tests
// call it again to switch pools.
orm::Error Register(const std::string& db, int max_idle, int max_open) {
    const auto& s = stack_env::Get();
    return orm::RegisterDataBase("default", s.mysql_user, s.mysql_password,
                                 fmt::format("{}:{}", s.mysql_host, s.mysql_port), db, max_idle,
                                 max_open);
}

// Set in SetUpTestSuite and checked in FailedRegistrationReportsWithoutThePassword. The initial
// values are the opposite of the expected ones, so a setup that never got this far fails that
// test.
bool failed_before_registration = false;
bool registered_after_failure = true;

class Store : public ::testing::Test {
  protected:
    // Order matters here. The zone is pinned before any time is written. The bad-password
    // registration runs while no pool exists, so Registered() reports that failure alone. Only
    // then is the real pool registered and the models synchronised.
    static void SetUpTestSuite() {
        // Stored date-times are local wall-clock times; pin the zone so the texts are known.
        store_fixture::SetTimeZone("Asia/Shanghai");
        log_dir = store_fixture::InitLogs("store_orm_logs");
        schema = stack_env::CreateScratchSchema();

        const auto& s = stack_env::Get();
        // A true Error means the registration failed.
        failed_before_registration = static_cast<bool>(
            orm::RegisterDataBase("default", s.mysql_user, "not-the-password",
                                  fmt::format("127.0.0.1:{}", s.mysql_port), schema, 2, 4));
        registered_after_failure = orm::Registered();

        ASSERT_FALSE(Register(schema, 2, 4));
        orm::RegisterModel<Probe>();
        orm::RegisterModel<Keyed>();
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    static void TearDownTestSuite() { store_fixture::Remove(schema, log_dir); }
    void SetUp() override {
        // Only the rows are deleted; the tables created by the suite's synchronisation stay.
        stack_env::Sql(schema, "DELETE FROM probe");
        stack_env::Sql(schema, "DELETE FROM keyed");
    }
};

// Float32 becomes double, digits and decimals give decimal(p,s), and Text with no size gives
// varchar(255). Non-null fields get type defaults, except longtext and datetime, which have none;
// nullable fields default to NULL.
TEST_F(Store, TableDefinitionFollowsTheConventions) {
    auto rows = stack_env::Sql(
        schema,
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), EXTRA, "
        "COLUMN_KEY FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'probe' ORDER BY ORDINAL_POSITION");
    // name, type, nullable, default ("-": none), extra, key
    const std::vector<std::vector<std::string>> want = {
        {"ID", "int(11)", "NO", "-", "auto_increment", "PRI"},
        {"t_sn", "varchar(64)", "NO", "''", "", "MUL"},
        {"t_count", "int(11)", "NO", "7", "", ""},
        {"t_big", "bigint(20)", "NO", "0", "", ""},
        {"t_t", "double", "NO", "0", "", ""},
        {"t__r_hvalue", "decimal(5,1)", "NO", "0.0", "", "MUL"},
        {"t__note", "longtext", "NO", "-", "", ""},
        {"t_seen", "datetime", "YES", "NULL", "", ""},
        {"t_opt", "varchar(255)", "YES", "NULL", "", ""},
        {"create_time", "datetime", "NO", "-", "", ""},
        {"update_time", "datetime", "NO", "-", "", ""},
    };
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        for (std::size_t k = 0; k < want[i].size(); ++k) {
            EXPECT_EQ(rows[i][k].value_or("NULL"), want[i][k]) << want[i][0] << " item " << k;
        }
    }
    // Indexes are named "<table>_<column>".
    std::set<std::pair<std::string, std::string>> indexes;
    for (const auto& r : stack_env::Sql(schema,
                                        "SELECT INDEX_NAME, COLUMN_NAME FROM "
                                        "information_schema.STATISTICS WHERE TABLE_SCHEMA "
                                        "= DATABASE() AND TABLE_NAME = 'probe'")) {
        indexes.emplace(r[0].value_or(""), r[1].value_or(""));
    }
    EXPECT_EQ(
        indexes,
        (std::set<std::pair<std::string, std::string>>{
            {"PRIMARY", "ID"}, {"probe_t_sn", "t_sn"}, {"probe_t__r_hvalue", "t__r_hvalue"}}));

    // The second column of SHOW CREATE TABLE is the statement text. It is searched for the text
    // primary key, the default and the character set.
    const std::string keyed = stack_env::Sql(schema, "SHOW CREATE TABLE keyed")[0][1].value();
    for (const char* part :
         {"`t_sn` varchar(256) NOT NULL", "`t__state` int(11) NOT NULL DEFAULT 1",
          "PRIMARY KEY (`t_sn`)", "CHARSET=utf8mb4"}) {
        EXPECT_NE(keyed.find(part), std::string::npos) << part << "\n" << keyed;
    }
}

// Every capital after the first letter becomes "_" plus the lower-case letter, even after an
// existing underscore. So "T_Site" becomes "t__site" and "T_RHlower" becomes "t__r_hlower"; digits
// and lower-case letters stay as they are.
TEST_F(Store, ColumnNamingRule) {
    const std::map<std::string, std::string> cases = {
        {"T_sn", "t_sn"},
        {"T_Site", "t__site"},
        {"T_SendState", "t__send_state"},
        {"T_devName", "t_dev_name"},
        {"T_RHlower", "t__r_hlower"},
        {"T_3dview", "t_3dview"},
    };
    for (const auto& [field, column] : cases) EXPECT_EQ(orm::ColumnName(field), column);
}

TEST_F(Store, SyncCreatesThenAddsMissingColumnsAndIndexesOnly) {
    const std::string fresh = stack_env::CreateScratchSchema();
    // From here on the "default" pool points at the fresh schema, until it is registered back onto
    // schema at the end.
    ASSERT_FALSE(Register(fresh, 2, 4));

    testing::internal::CaptureStdout();
    // With true, the synchronisation prints each step and its statement, captured here from
    // stdout.
    orm::Error e = orm::RunSyncdb(true);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(e) << e.str();
    EXPECT_NE(out.find("create table `probe` \n"), std::string::npos) << out;
    EXPECT_NE(out.find("    CREATE TABLE IF NOT EXISTS `probe` ("), std::string::npos) << out;
    EXPECT_NE(out.find("CREATE INDEX `probe_t_sn` ON `probe` (`t_sn`)"), std::string::npos);
    EXPECT_EQ(One(fresh,
                  "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                  "DATABASE() AND TABLE_NAME IN ('probe', 'keyed')"),
              "2");

    // Take a column and an index away, keep a row: the next sync puts both back and keeps the row.
    stack_env::Sql(fresh,
                   "INSERT INTO probe (t_sn, t__note, create_time, update_time) VALUES "
                   "('kept', '', NOW(), NOW())");
    // The dropped column and index stand for a table made by an older descriptor.
    stack_env::Sql(fresh, "ALTER TABLE probe DROP COLUMN t_big");
    stack_env::Sql(fresh, "DROP INDEX probe_t_sn ON probe");
    testing::internal::CaptureStdout();
    e = orm::RunSyncdb(true);
    out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(e) << e.str();
    EXPECT_NE(out.find("table `probe` already exists, skip"), std::string::npos) << out;
    EXPECT_NE(out.find("add column `t_big` for table `probe`\n    ALTER TABLE `probe` ADD COLUMN "
                       "`t_big` bigint NOT NULL DEFAULT 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("create index `probe_t_sn` for table `probe`"), std::string::npos) << out;
    // The kept row gets the new column's default, 0.
    EXPECT_EQ(One(fresh, "SELECT CONCAT(t_sn, '/', t_big) FROM probe"), "kept/0");
    EXPECT_EQ(One(fresh,
                  "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA "
                  "= DATABASE() AND INDEX_NAME = 'probe_t_sn'"),
              "1");

    // A second sync finds nothing to do.
    const std::string before = stack_env::Sql(fresh, "SHOW CREATE TABLE probe")[0][1].value();
    // The statement text is compared before and after, to show that this run changed nothing.
    testing::internal::CaptureStdout();
    e = orm::RunSyncdb(true);
    out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(e) << e.str();
    EXPECT_EQ(out.find("add column"), std::string::npos) << out;
    EXPECT_EQ(out.find("create "), std::string::npos) << out;
    EXPECT_EQ(stack_env::Sql(fresh, "SHOW CREATE TABLE probe")[0][1].value(), before);

    // The first failing statement ends the synchronisation with its error.
    orm::RegisterModel<TooLong>();
    orm::RegisterModel<AfterTooLong>();
    testing::internal::CaptureStdout();
    e = orm::RunSyncdb(true);
    // The output is drained so capture ends, but it is not checked.
    testing::internal::GetCapturedStdout();
    // MariaDB answers 1103 for a table name beyond 64 characters (1059 for other identifiers).
    EXPECT_TRUE(e.code == 1103u || e.code == 1059u) << e.str();
    EXPECT_EQ(One(fresh,
                  "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                  "DATABASE() AND TABLE_NAME = 'after_too_long'"),
              "0");

    // Switches back to the suite's schema before the fresh one is dropped.
    ASSERT_FALSE(Register(schema, 2, 4));
    stack_env::DropSchema(fresh);
}

TEST_F(Store, InsertStampsTimesAndReadsEveryKindBack) {
    Probe p;
    p.T_sn = "SN-1";
    p.T_count = 3;
    // This is 2^53 + 1, which a double cannot hold, so it only survives if it never passes through
    // one.
    p.T_big = 9007199254740993;  // beyond double precision
    p.T_t = 0.1f;
    p.T_RHvalue = 45.67f;
    p.T_Note = std::string(100000, 'n') + "温度";
    p.T_opt = "opt";
    std::int64_t id = 0;
    // Truncated to whole seconds, since the stamped CreateTime may be compared at second
    // precision.
    const lib::Time before = lib::Time::FromUnix(lib::Now().Unix());
    // Insert fills id, sets p.Id, and stamps CreateTime and UpdateTime to the same instant.
    orm::Error e = orm::Insert(p, &id);
    ASSERT_FALSE(e) << e.str();
    EXPECT_GT(id, 0);
    EXPECT_EQ(p.Id, id);
    EXPECT_FALSE(p.CreateTime.IsZero());
    EXPECT_EQ(p.CreateTime, p.UpdateTime);
    EXPECT_GE(p.CreateTime.UnixNano(), before.UnixNano());

    auto row = stack_env::Sql(schema, fmt::format("SELECT t_big, t_t, t__r_hvalue, t_seen, "
                                                  "create_time FROM probe WHERE ID = {}",
                                                  id))
                   .at(0);
    EXPECT_EQ(row[0].value_or(""), "9007199254740993");
    // decimal(5,1) rounds 45.67 to 45.7.
    EXPECT_EQ(row[2].value_or(""), "45.7");
    EXPECT_FALSE(row[3].has_value()) << "zero time is stored as NULL";
    EXPECT_EQ(row[4].value_or(""), p.CreateTime.Local19());

    Probe back;
    back.Id = id;
    e = orm::Read(back, {"Id"});
    ASSERT_FALSE(e) << e.str();
    EXPECT_EQ(back.T_sn, "SN-1");
    EXPECT_EQ(back.T_count, 3);
    EXPECT_EQ(back.T_big, 9007199254740993);
    // 0.1f comes back exactly, because the double column holds the float's value without loss.
    EXPECT_EQ(back.T_t, 0.1f);
    EXPECT_EQ(back.T_RHvalue, 45.7f);
    EXPECT_EQ(back.T_Note, p.T_Note);
    EXPECT_TRUE(back.T_seen.IsZero());
    EXPECT_EQ(back.T_opt, "opt");
    // Times come back at second precision.
    EXPECT_EQ(back.CreateTime, lib::Time::FromUnix(p.CreateTime.Unix()));

    // A time the record carries is kept, and written as local wall-clock time.
    Probe q;
    q.T_sn = "SN-2";
    q.T_seen = lib::Time::FromUnix(1700000000);  // 2023-11-14 22:13:20 UTC
    q.CreateTime = lib::Time::FromUnix(1600000000);
    ASSERT_FALSE(orm::Insert(q));
    // With the zone pinned at UTC+8, 22:13:20 UTC becomes 06:13:20 the next day, and 1600000000
    // (12:26:40 UTC) becomes 20:26:40.
    EXPECT_EQ(One(schema, fmt::format("SELECT CONCAT(t_seen, ' / ', create_time) FROM probe "
                                      "WHERE ID = {}",
                                      q.Id)),
              "2023-11-15 06:13:20 / 2020-09-13 20:26:40");
    Probe qb;
    qb.Id = q.Id;
    // Reading back turns the local text into the same instant.
    ASSERT_FALSE(orm::Read(qb, {"Id"}));
    EXPECT_EQ(qb.T_seen, q.T_seen);
    EXPECT_EQ(qb.CreateTime, q.CreateTime);
}

TEST_F(Store, ReadByFieldsAndReadOrCreate) {
    Probe p;
    p.T_sn = "R1";
    p.T_count = 5;
    ASSERT_FALSE(orm::Insert(p));

    Probe miss;
    miss.T_sn = "R1";
    miss.T_count = 6;
    // Read matches every listed field. No row has T_sn R1 with count 6, so the error is no_row,
    // with its fixed text.
    orm::Error e = orm::Read(miss, {"T_sn", "T_count"});
    EXPECT_TRUE(e.no_row);
    EXPECT_EQ(e.str(), "<QuerySeter> no row found");

    Probe unknown;
    // A field the descriptor lacks is an error, but not no_row.
    e = orm::Read(unknown, {"T_nothing"});
    EXPECT_TRUE(e);
    EXPECT_FALSE(e.no_row);

    bool created = false;
    Probe a;
    a.T_sn = "R2";
    ASSERT_FALSE(orm::ReadOrCreate(a, {"T_sn"}, created));
    EXPECT_TRUE(created);
    Probe b;
    b.T_sn = "R2";
    // The second call finds the row the first created: same Id, created false, and still one row.
    ASSERT_FALSE(orm::ReadOrCreate(b, {"T_sn"}, created));
    EXPECT_FALSE(created);
    EXPECT_EQ(b.Id, a.Id);
    EXPECT_EQ(One(schema, "SELECT COUNT(*) FROM probe WHERE t_sn = 'R2'"), "1");
}

TEST_F(Store, UpdateWritesListedColumnsAndUpdateTime) {
    Probe p;
    p.T_sn = "U1";
    p.T_count = 1;
    p.T_big = 1;
    // Insert keeps times the record already carries, so create_time is 2020-09-13 20:26:40 local.
    p.CreateTime = p.UpdateTime = lib::Time::FromUnix(1600000000);
    ASSERT_FALSE(orm::Insert(p));

    p.T_count = 2;
    p.T_big = 2;  // not listed: stays 1 in the table
    std::int64_t rows = -1;
    // Only the listed columns are written; rows receives the affected count.
    orm::Error e = orm::Update(p, {"T_count"}, &rows);
    ASSERT_FALSE(e) << e.str();
    EXPECT_EQ(rows, 1);
    auto row = stack_env::Sql(schema, fmt::format("SELECT t_count, t_big, create_time, "
                                                  "update_time FROM probe WHERE ID = {}",
                                                  p.Id))
                   .at(0);
    EXPECT_EQ(row[0].value_or(""), "2");
    EXPECT_EQ(row[1].value_or(""), "1");
    EXPECT_EQ(row[2].value_or(""), "2020-09-13 20:26:40");
    // UpdateTime is written and stamped into the record without being listed.
    EXPECT_EQ(row[3].value_or(""), p.UpdateTime.Local19()) << "stamped into the record";
    EXPECT_GT(p.UpdateTime.Unix(), 1600000000);

    // Listing create_time does not change it either.
    p.CreateTime = lib::Now();
    // create_time is never rewritten, even when listed.
    ASSERT_FALSE(orm::Update(p, {"CreateTime", "T_count"}));
    EXPECT_EQ(One(schema, fmt::format("SELECT create_time FROM probe WHERE ID = {}", p.Id)),
              "2020-09-13 20:26:40");

    e = orm::Update(p, {"T_nothing"});
    EXPECT_TRUE(e);
    // The error text names the unknown field.
    EXPECT_NE(e.str().find("T_nothing"), std::string::npos);

    Probe gone = p;
    gone.Id = p.Id + 1000;
    // Updating a missing Id is not an error; it just affects 0 rows.
    ASSERT_FALSE(orm::Update(gone, {"T_count"}, &rows));
    EXPECT_EQ(rows, 0);

    // A table keyed by text is updated by that key.
    Keyed k{"K-1", 1, {}};
    ASSERT_FALSE(orm::Insert(k));
    k.T_State = 2;
    // The WHERE uses the text key T_sn.
    ASSERT_FALSE(orm::Update(k, {"T_State"}, &rows));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(One(schema, "SELECT t__state FROM keyed WHERE t_sn = 'K-1'"), "2");
}

TEST_F(Store, DuplicateKeyReportsTheServerError) {
    Keyed k{"DUP", 1, {}};
    ASSERT_FALSE(orm::Insert(k));
    orm::Error e = orm::Insert(k);
    EXPECT_EQ(e.code, 1062u);
    // rfind(…, 0) returning 0 means the text starts with this prefix.
    EXPECT_EQ(e.str().rfind("Error 1062 (23000): Duplicate entry 'DUP'", 0), 0u) << e.str();
    // A failed statement is logged with a FAIL outcome.
    EXPECT_NE(OrmLog().find("[FAIL /     db.Exec /"), std::string::npos);
}

TEST_F(Store, QueryFiltersOrdersAndPages) {
    for (int i = 1; i <= 5; ++i) {
        Probe p;
        p.T_sn = "Q";
        p.T_count = i;
        ASSERT_FALSE(orm::Insert(p));
    }
    Probe other;
    other.T_sn = "other";
    ASSERT_FALSE(orm::Insert(other));

    auto counts = [](const orm::Query<Probe>& q) {
        std::vector<Probe> out;
        orm::Error e = q.All(out);
        EXPECT_FALSE(e) << e.str();
        std::vector<std::int64_t> c;
        for (const auto& p : out) c.push_back(p.T_count);
        return c;
    };
    using V = std::vector<std::int64_t>;
    // A "-" prefix orders descending. Limit(n, offset) on 5,4,3,2,1 with (2, 1) skips 5 and gives
    // 4, 3. Limit(-1, 3) means no cap, so 1..5 offset by 3 gives 4, 5.
    EXPECT_EQ(counts(orm::Query<Probe>().Filter("T_sn", std::string("Q")).OrderBy("T_count")),
              (V{1, 2, 3, 4, 5}));
    EXPECT_EQ(
        counts(
            orm::Query<Probe>().Filter("T_sn", std::string("Q")).OrderBy("-T_count").Limit(2, 1)),
        (V{4, 3}));
    EXPECT_EQ(
        counts(orm::Query<Probe>().Filter("T_sn", std::string("Q")).OrderBy("Id").Limit(-1, 3)),
        (V{4, 5}));
    // Filters combine with AND.
    EXPECT_EQ(counts(orm::Query<Probe>()
                         .Filter("T_sn", std::string("Q"))
                         .Filter("T_count", std::int64_t{2})),
              (V{2}));

    Probe first;
    ASSERT_FALSE(
        orm::Query<Probe>().Filter("T_sn", std::string("Q")).OrderBy("-T_count").One(first));
    // One returns the first row of the ordering.
    EXPECT_EQ(first.T_count, 5);
    EXPECT_TRUE(orm::Query<Probe>().Filter("T_sn", std::string("none")).One(first).no_row);

    std::vector<Probe> out;
    // Ordering by an unknown field is an error.
    EXPECT_TRUE(orm::Query<Probe>().OrderBy("-T_nothing").All(out));
}

TEST_F(Store, HostileIdentifiersAndValuesDoNotChangeStatements) {
    const std::vector<std::string> names = {
        "a`b", "x'; DROP TABLE probe; --", "50%_off name", "t\"q", "back``tick", "_",
    };
    const std::string hostile_value = "'); DELETE FROM probe; --`%_";
    Probe keep;
    keep.T_sn = "keep";
    ASSERT_FALSE(orm::Insert(keep));

    for (const auto& name : names) {
        // Names reach the statement only through QuoteIdent, and values only through ? parameters.
        // Names holding backticks, quotes and wildcards still create exactly the intended tables.
        const std::string t = orm::QuoteIdent(name);
        orm::ExecResult r = orm::Exec("CREATE TABLE " + t + " (`v` varchar(64) NOT NULL)");
        ASSERT_FALSE(r.err) << name << ": " << r.err.str();
        r = orm::Exec("INSERT INTO " + t + " (`v`) VALUES (?)", {hostile_value});
        ASSERT_FALSE(r.err) << name << ": " << r.err.str();
        EXPECT_EQ(r.rows_affected, 1);
        std::vector<orm::Row> rows;
        ASSERT_FALSE(
            orm::RawQuery("SELECT `v` FROM " + t + " WHERE `v` = ?", {hostile_value}, rows));
        ASSERT_EQ(rows.size(), 1u) << name;
        EXPECT_EQ(rows[0][0].value_or(""), hostile_value);
    }
    auto tables = stack_env::Sql(
        schema, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    std::set<std::string> got;
    for (const auto& r : tables) got.insert(r[0].value_or(""));
    std::set<std::string> want(names.begin(), names.end());
    want.insert({"probe", "keyed"});
    // The tables are exactly the hostile names plus probe and keyed: nothing extra was created and
    // nothing was dropped. The keep row survives too.
    EXPECT_EQ(got, want);
    EXPECT_EQ(One(schema, "SELECT COUNT(*) FROM probe WHERE t_sn = 'keep'"), "1");
    // Drops the hostile tables so later tests find only probe and keyed.
    for (const auto& name : names) orm::Exec("DROP TABLE " + orm::QuoteIdent(name));

    // The server's own identifier limit applies: nothing is cut short.
    orm::ExecResult r =
        orm::Exec("CREATE TABLE " + orm::QuoteIdent(std::string(65, 'z')) + " (`v` int)");
    EXPECT_TRUE(r.err.code == 1103u || r.err.code == 1059u) << r.err.str();
}

TEST_F(Store, StatementsAreLoggedWithOutcomeAndArguments) {
    orm::ExecResult r =
        orm::Exec("INSERT INTO keyed (t_sn, t__state, update_time) VALUES (?, ?, ?)",
                  {std::string("LOG-1"), std::int64_t{4}, lib::Time::FromUnix(1700000000)});
    ASSERT_FALSE(r.err) << r.err.str();
    const std::string log = OrmLog();
    const std::string want = "  -[Queries/default] - [  OK /     db.Exec / ";
    auto at = log.find(
        "[INSERT INTO keyed (t_sn, t__state, update_time) VALUES (?, ?, ?)] - "
        "`LOG-1`, `4`, `2023-11-15 06:13:20`\n");
    ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    // The line start is the character after the preceding newline. If there is none, npos + 1
    // wraps to 0, the start of the log.
    auto line_start = log.rfind('\n', at) + 1;
    std::string line = log.substr(line_start, at - line_start);
    // "<stamp> [ORM]YYYY/MM/DD hh:mm:ss  -[Queries/default] - [  OK /     db.Exec /     0.6ms] - "
    EXPECT_NE(line.find("[ORM]"), std::string::npos) << line;
    EXPECT_NE(line.find(want), std::string::npos) << line;
    // The timing field ends in "ms] - " just before the statement.
    EXPECT_EQ(line.substr(line.size() - 6), "ms] - ") << line;
}

TEST_F(Store, FailedRegistrationReportsWithoutThePassword) {
    EXPECT_TRUE(failed_before_registration);
    EXPECT_FALSE(registered_after_failure) << "a failed registration leaves no pool";

    const auto& s = stack_env::Get();
    const std::string wrong = "Wr0ng-Secret-91x";
    orm::Error e = orm::RegisterDataBase("default", s.mysql_user, wrong,
                                         fmt::format("127.0.0.1:{}", s.mysql_port), schema, 2, 4);
    // The test expects 1045 for a refused password and 2002 when nothing listens on the port.
    EXPECT_EQ(e.code, 1045u) << e.str();
    e = orm::RegisterDataBase("default", s.mysql_user, wrong,
                              fmt::format("127.0.0.1:{}", stack_env::FreePort()), schema, 2, 4);
    EXPECT_EQ(e.code, 2002u) << e.str();

    const std::string log = OrmLog();
    EXPECT_NE(log.find("Error 1045 (28000)"), std::string::npos);
    // Neither wrong password nor the real one appears in the log.
    EXPECT_EQ(log.find(wrong), std::string::npos);
    EXPECT_EQ(log.find("not-the-password"), std::string::npos);
    EXPECT_EQ(log.find(s.mysql_password), std::string::npos);

    // The working pool stays in place.
    EXPECT_TRUE(orm::Registered());
    // A failed registration leaves the pool registered in SetUp in place.
    EXPECT_FALSE(orm::Exec("SELECT 1").err);
}

TEST_F(Store, PoolKeepsToItsLimitsAndReplacesDroppedConnections) {
    auto sessions = [] {
        // Counts the server sessions on the schema, leaving out the session asking.
        return std::stoi(
            One(schema, fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                    "WHERE DB = '{}' AND ID <> CONNECTION_ID()",
                                    schema)));
    };
    // Sessions closed by the client leave the server's list shortly after; wait for that.
    auto settle = [&](int at_most) {
        // Polls for up to 200 × 20 ms = 4 s.
        int n = sessions();
        for (int i = 0; i < 200 && n > at_most; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = sessions();
        }
        return n;
    };
    // n threads each run SLEEP(0.3) through the pool while this thread polls PROCESSLIST. It
    // returns the most sessions seen running the SLEEP at once.
    auto burst = [&](int n) {
        std::atomic<int> done{0}, failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&] {
                std::vector<orm::Row> rows;
                if (orm::RawQuery("SELECT SLEEP(?)", {0.3}, rows)) failed++;
                done++;
            });
        }
        // Sessions running the statement: the list also shows the probing sessions of a moment
        // ago while the server lets them go.
        int most = 0;
        while (done < n) {
            most = std::max(most, std::stoi(One(schema,
                                                "SELECT COUNT(*) FROM "
                                                "information_schema.PROCESSLIST WHERE "
                                                "INFO LIKE 'SELECT SLEEP(%'")));
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failed, 0);
        return most;
    };
    // Idle limit equal to the open limit, so that no session closes (and lingers in the server's
    // list) while the burst runs.
    ASSERT_FALSE(Register(schema, 2, 2));
    // The sessions of the replaced pool must be gone before counting.
    ASSERT_LE(settle(1), 1);
    // Six threads sharing two sessions: the rest wait for a free one.
    EXPECT_LE(burst(6), 2) << "at most max_open sessions";

    // Four sessions may open for the burst, but only one may stay idle afterwards.
    ASSERT_FALSE(Register(schema, 1, 4));
    burst(4);
    EXPECT_LE(settle(1), 1) << "at most max_idle kept";

    // The server drops the idle session, whose prepared INSERT is cached: the next statement gets
    // a fresh session.
    Keyed before{"BEFORE-KILL", 1, lib::Now()};
    // Leaves an idle session holding a cached prepared INSERT.
    ASSERT_FALSE(orm::Insert(before));
    for (const auto& r : stack_env::Sql(
             schema, fmt::format("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '{}' "
                                 "AND ID <> CONNECTION_ID()",
                                 schema))) {
        // SqlTry is used because a session may already be gone by the time it is killed.
        stack_env::SqlTry(schema, "KILL " + r[0].value_or("0"));
    }
    // Marks the log size, so only lines written after the kill are searched for FAIL.
    const std::size_t logged = OrmLog().size();
    Keyed k{"AFTER-KILL", 1, lib::Now()};
    orm::Error e = orm::Insert(k);
    EXPECT_FALSE(e) << e.str();
    EXPECT_EQ(One(schema, "SELECT COUNT(*) FROM keyed WHERE t_sn = 'AFTER-KILL'"), "1");
    // and nothing failed on the way.
    EXPECT_EQ(OrmLog().substr(logged).find("FAIL"), std::string::npos) << OrmLog().substr(logged);

    // Restores the limits used by the other tests.
    ASSERT_FALSE(Register(schema, 2, 4));
}

TEST_F(Store, StatementsAbandonedByAnExceptionGiveTheirConnectionsBack) {
    // Fetching this value makes the only allocation of its size, so that one alone fails.
    constexpr std::size_t kValue = std::size_t{1} << 20;
    // Stores a 1 MiB note; fetching it is what the failed allocation interrupts.
    stack_env::Sql(schema,
                   fmt::format("INSERT INTO probe (t_sn, t__note, create_time, update_time) "
                               "VALUES ('BIG', REPEAT('n', {}), NOW(), NOW())",
                               kValue));
    const std::int64_t id = std::stoll(One(schema, "SELECT ID FROM probe WHERE t_sn = 'BIG'"));
    constexpr int kMaxOpen = 2;
    // With two open slots, a pool that lost a slot to each thrown statement would block on the
    // third of the kMaxOpen + 1 runs per case.
    ASSERT_FALSE(Register(schema, 1, kMaxOpen));

    struct Outcome {
        std::map<std::string, int> thrown;  // by case
        std::string after;                  // the value's length read afterwards, or the error
    };
    // A stuck pool shows up as nullopt after 30 s instead of hanging the run.
    auto outcome = Within(std::chrono::seconds(30), [id] {
        // Both ways a result is fetched: prepared (with parameters) and plain text.
        const std::vector<std::pair<std::string, std::function<void()>>> cases = {
            {"record read",
             [id] {
                 Probe p;
                 p.Id = id;
                 orm::Read(p, {"Id"});
             }},
            {"raw query without parameters",
             [] {
                 std::vector<orm::Row> rows;
                 orm::RawQuery("SELECT t__note FROM probe", {}, rows);
             }},
        };
        Outcome o;
        for (const auto& [name, run] : cases) {
            for (int i = 0; i <= kMaxOpen; ++i) {
                // Set to half of kValue, so only the 1 MiB fetch throws. It is reset after every
                // attempt, so the rest of this thread allocates normally.
                fail_allocations_from = kValue / 2;
                try {
                    run();
                } catch (const std::bad_alloc&) {
                    o.thrown[name]++;
                }
                fail_allocations_from = 0;
            }
        }
        Probe p;
        p.Id = id;
        orm::Error e = orm::Read(p, {"Id"});
        // The length of the note read afterwards, or the error text if the read failed.
        o.after = e ? e.str() : std::to_string(p.T_Note.size());
        return o;
    });
    // A fresh pool for the tests that follow, also when this one is stuck.
    ASSERT_FALSE(Register(schema, 2, 4));
    ASSERT_TRUE(outcome.has_value()) << "statements wait for ever: the pool lost its slots";
    EXPECT_EQ(outcome->thrown,
              (std::map<std::string, int>{{"record read", kMaxOpen + 1},
                                          {"raw query without parameters", kMaxOpen + 1}}));
    // The final read got a connection and the whole 1 MiB value.
    EXPECT_EQ(outcome->after, std::to_string(kValue));
}

}  // namespace
