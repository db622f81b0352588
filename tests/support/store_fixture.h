// Set-up shared by the tests that run the record groups against the local stack: the time zone,
// log channels in a directory of the test program's own, a scratch schema and Redis database the
// settings point at, the "default" database registration, and readers for what they leave
// behind. Header-only: the support library links only the base layer, these need the store.
// Not thread-safe: call from a test suite's set-up and tear-down.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "orm/orm.h"
#include "read_file.h"
#include "stack_env.h"

namespace store_fixture {

// Pins the local time zone, so that date-time texts are the same on any machine.
inline void SetTimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// Starts the log channels in a fresh directory <temp>/<name>_<pid> and returns it.
inline std::filesystem::path InitLogs(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("{}_{}", name, ::getpid());
    std::filesystem::remove_all(dir);
    logs::Init(dir.string());
    return dir;
}

// A fresh scratch schema and Redis database, with the conf:: settings pointing at them.
inline void UseScratchStore(std::string& schema, int& redis_db) {
    schema = stack_env::CreateScratchSchema();
    redis_db = stack_env::ScratchRedisDb();
    stack_env::ApplyToConf(schema, redis_db);
}

// Registers the "default" database from the conf:: settings (pool of 2 idle, 4 open).
inline orm::Error RegisterDataBase() {
    return orm::RegisterDataBase("default", conf::MysqlServer_Username, conf::MysqlServer_Password,
                                 conf::MysqlServer_UrlPort, conf::MysqlServer_Database, 2, 4);
}

// Drops the scratch schema and removes the log directory.
inline void Remove(const std::string& schema, const std::filesystem::path& log_dir) {
    stack_env::DropSchema(schema);
    std::filesystem::remove_all(log_dir);
}

using test_support::ReadFile;

// What a log channel has written under `log_dir`.
inline std::string ReadLog(const std::filesystem::path& log_dir, const std::string& channel) {
    logs::Flush();  // records reach the file within 100 ms; a test looks at once
    return ReadFile(log_dir / channel / "logx.log");
}

// The first column of the first row of a query in `schema`: "NULL" for a null, "<no row>" when
// there is none.
inline std::string One(const std::string& schema, const std::string& sql) {
    auto rows = stack_env::Sql(schema, sql);
    if (rows.empty() || rows[0].empty()) return "<no row>";
    return rows[0][0].value_or("NULL");
}

}  // namespace store_fixture
