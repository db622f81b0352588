// Test access to the local server stack started by scripts/stack.sh: its addresses and
// passwords, scratch MySQL schemas and Redis databases of a test's own, and direct clients for
// assertions (independent of the service's own mapper and cache code).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace stack_env {

struct Stack {
    std::string mysql_host = "127.0.0.1";
    int mysql_port = 0;
    std::string mysql_db, mysql_user, mysql_password;
    int redis_port = 0;
    std::string redis_password;
    int nats_port = 0;
    int mqtt_port = 0;
};

// Read from <source>/.stack/env (unless Use named another stack); aborts the test program when
// the stack was never started.
const Stack& Get();

// The settings in an env file written by scripts/stack.sh; throws when it cannot be read.
Stack ReadEnv(const std::string& path);

// Points every later call of this namespace (and Get) at another stack, such as one a test
// started for itself. REQUIRES no other thread to be using this namespace at the time.
void Use(const Stack& stack);

// A new, empty schema whose name starts with the service's database name (the service user may
// create those). Each call gives a fresh one.
std::string CreateScratchSchema();
void DropSchema(const std::string& schema);

// A Redis database number of this process's own (1..63), flushed.
int ScratchRedisDb();

// Points the conf:: settings at the stack, the given schema and Redis database.
void ApplyToConf(const std::string& schema, int redis_db);

using SqlRow = std::vector<std::optional<std::string>>;
// Runs one statement in the schema with the service user; returns the rows (empty for
// statements without a result). Fails the current test on an error.
std::vector<SqlRow> Sql(const std::string& schema, const std::string& sql);
// Same, but returns the error text instead of failing (empty on success).
std::string SqlTry(const std::string& schema, const std::string& sql);

// One Redis command in the given database; the reply as text (integers in decimal), nullopt for
// a nil reply.
std::optional<std::string> Redis(int db, const std::vector<std::string>& argv);

// Writes a configuration file for the service binary pointing at the stack, the schema and the
// Redis database, with the given HTTP port; extra lines are appended. Returns its text.
std::string ServiceConf(const std::string& schema, int redis_db, int http_port,
                        const std::string& extra = "");

// conf_text with the value of key (a line "key = ...") replaced; the key must be there.
std::string ReplaceSetting(std::string conf_text, const std::string& key, const std::string& value);

// A TCP port that was free a moment ago.
int FreePort();

}  // namespace stack_env
