/*
 * Connects tests to the locally running stack of MySQL, Redis, NATS and MQTT, whose addresses come
 * from a key=value env file or from a Stack handed to Use. Get resolves the stack, and every other
 * helper reads it from there. CreateScratchSchema and ScratchRedisDb give a test run its own
 * database. ApplyToConf points the in-process conf globals at them, while ServiceConf writes the
 * same settings as config text for a separately started service. Sql, SqlTry and Redis open a new
 * connection on every call, so they keep no shared connection state.
 */
#include "stack_env.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conf/config.h"

namespace stack_env {

Stack ReadEnv(const std::string& path) {
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    // Each line splits at its first '='. Lines without one are skipped, and a repeated key keeps
    // its last value.
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Stack st;
    st.mysql_host = kv["STACK_MYSQL_HOST"];
    // A missing port key reads as "", so stoi throws std::invalid_argument. Get turns that into an
    // abort.
    st.mysql_port = std::stoi(kv["STACK_MYSQL_PORT"]);
    st.mysql_db = kv["STACK_MYSQL_DB"];
    st.mysql_user = kv["STACK_MYSQL_USER"];
    st.mysql_password = kv["STACK_MYSQL_PASSWORD"];
    st.redis_port = std::stoi(kv["STACK_REDIS_PORT"]);
    st.redis_password = kv["STACK_REDIS_PASSWORD"];
    st.nats_port = std::stoi(kv["STACK_NATS_PORT"]);
    st.mqtt_port = std::stoi(kv["STACK_MQTT_PORT"]);
    return st;
}

namespace {
std::optional<Stack>& Chosen() {
    static std::optional<Stack> chosen;
    return chosen;
}
}  // namespace

void Use(const Stack& stack) {
    // Once set, this stack takes precedence over the env file for every later Get.
    Chosen() = stack;
}

const Stack& Get() {
    if (Chosen()) return *Chosen();
    // The env file is read at most once per process, on the first Get made without Use.
    static const Stack s = [] {
        try {
            return ReadEnv(std::string(SOURCE_DIR) + "/.stack/env");
        } catch (const std::exception&) {
            std::fprintf(stderr, "the local stack is not running: run scripts/stack.sh start\n");
            std::abort();
        }
    }();
    return s;
}

namespace {
MYSQL* Connect(const std::string& schema) {
    const Stack& s = Get();
    MYSQL* m = mysql_init(nullptr);
    // An empty schema passes nullptr, so the connection has no default database. That is what
    // CREATE and DROP DATABASE need.
    if (!mysql_real_connect(m, s.mysql_host.c_str(), s.mysql_user.c_str(), s.mysql_password.c_str(),
                            schema.empty() ? nullptr : schema.c_str(), s.mysql_port, nullptr, 0)) {
        std::string err = mysql_error(m);
        mysql_close(m);
        throw std::runtime_error("mysql connect: " + err);
    }
    mysql_set_character_set(m, "utf8mb4");
    return m;
}

// Returns the server's error text, or "" on success. Result rows are gathered only when rows is
// non-null.
std::string Run(const std::string& schema, const std::string& sql, std::vector<SqlRow>* rows) {
    MYSQL* m = Connect(schema);
    std::string err;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        err = mysql_error(m);
    } else if (MYSQL_RES* res = mysql_store_result(m)) {
        unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            // The lengths keep values containing zero bytes whole, and a SQL NULL becomes nullopt
            // rather than "".
            unsigned long* len = mysql_fetch_lengths(res);
            SqlRow row;
            for (unsigned i = 0; i < n; i++) {
                if (r[i])
                    row.emplace_back(std::string(r[i], len[i]));
                else
                    row.emplace_back(std::nullopt);
            }
            if (rows) rows->push_back(std::move(row));
        }
        mysql_free_result(res);
    }
    mysql_close(m);
    return err;
}
}  // namespace

std::string CreateScratchSchema() {
    static std::atomic<int> n{0};
    // The pid and a per-process counter keep names distinct, e.g. "<db>_t4242_0", then
    // "<db>_t4242_1".
    std::string name = fmt::format("{}_t{}_{}", Get().mysql_db, getpid(), n++);
    std::string err = Run("", fmt::format("DROP DATABASE IF EXISTS `{0}`; ", name), nullptr);
    err = Run("", fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name), nullptr);
    if (!err.empty()) throw std::runtime_error("create schema: " + err);
    return name;
}

void DropSchema(const std::string& schema) {
    Run("", fmt::format("DROP DATABASE IF EXISTS `{}`", schema), nullptr);
}

int ScratchRedisDb() {
    // Maps the pid into databases 1 to 63 and never uses 0. For example, pid 130 gives 130 % 63 =
    // 4, so database 5.
    int db = static_cast<int>(getpid() % 63) + 1;
    Redis(db, {"FLUSHDB"});
    return db;
}

void ApplyToConf(const std::string& schema, int redis_db) {
    const Stack& s = Get();
    conf::MysqlServer_UrlPort = fmt::format("{}:{}", s.mysql_host, s.mysql_port);
    conf::MysqlServer_Database = schema;
    conf::MysqlServer_Username = s.mysql_user;
    conf::MysqlServer_Password = s.mysql_password;
    conf::MysqlServer_MaxIdleConnections = 4;
    conf::MysqlServer_MaxOpenConnections = 8;
    conf::Redis_address = fmt::format("127.0.0.1:{}", s.redis_port);
    conf::Redis_password = s.redis_password;
    conf::Redis_dbNum = std::to_string(redis_db);
    conf::MqttServer_Url = fmt::format("127.0.0.1:{}", s.mqtt_port);
    conf::NatsServer_Url = fmt::format("nats://127.0.0.1:{}", s.nats_port);
}

std::vector<SqlRow> Sql(const std::string& schema, const std::string& sql) {
    std::vector<SqlRow> rows;
    std::string err = Run(schema, sql, &rows);
    // A failure is recorded without stopping the test, and whatever rows arrived are still
    // returned.
    EXPECT_EQ(err, "") << sql;
    return rows;
}

// Returns the error text instead of failing, for statements a test expects may be rejected.
std::string SqlTry(const std::string& schema, const std::string& sql) {
    return Run(schema, sql, nullptr);
}

std::optional<std::string> Redis(int db, const std::vector<std::string>& argv) {
    const Stack& s = Get();
    redisContext* c = redisConnect("127.0.0.1", s.redis_port);
    if (!c || c->err) throw std::runtime_error("redis connect failed");
    auto cmd = [&](const std::vector<std::string>& a) {
        std::vector<const char*> ptrs;
        std::vector<size_t> lens;
        for (const auto& x : a) {
            ptrs.push_back(x.data());
            lens.push_back(x.size());
        }
        return static_cast<redisReply*>(
            redisCommandArgv(c, static_cast<int>(a.size()), ptrs.data(), lens.data()));
    };
    // Every call authenticates and selects db on its new connection before running argv.
    freeReplyObject(cmd({"AUTH", s.redis_password}));
    freeReplyObject(cmd({"SELECT", std::to_string(db)}));
    redisReply* r = cmd(argv);
    std::optional<std::string> out;
    if (r) {
        // Error replies come back as text just like values, and integers as decimal text. Nil,
        // arrays and a missing reply give nullopt.
        if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
            r->type == REDIS_REPLY_ERROR)
            out = std::string(r->str, r->len);
        else if (r->type == REDIS_REPLY_INTEGER)
            out = std::to_string(r->integer);
        freeReplyObject(r);
    }
    redisFree(c);
    return out;
}

std::string ReplaceSetting(std::string conf_text, const std::string& key,
                           const std::string& value) {
    const std::string prefix = key + " = ";
    // Only a whole line beginning "key = " matches, and the last such line wins. For example, "a =
    // 1\nb = 2" with key b and value 3 gives "a = 1\nb = 3".
    std::size_t at = conf_text.rfind("\n" + prefix);
    at = at == std::string::npos ? (conf_text.rfind(prefix, 0) == 0 ? 0 : std::string::npos)
                                 : at + 1;
    if (at == std::string::npos) throw std::runtime_error("no setting " + key);
    const std::size_t end = conf_text.find('\n', at);
    // With no newline after the setting, the replacement runs to the end of the text.
    conf_text.replace(at, (end == std::string::npos ? conf_text.size() : end) - at, prefix + value);
    return conf_text;
}

std::string ServiceConf(const std::string& schema, int redis_db, int http_port,
                        const std::string& extra) {
    const Stack& s = Get();
    // Each setting is written as "key = value" so ReplaceSetting can later change it. extra
    // follows the final newline and is added as is.
    return fmt::format(
        "appname = MqttServer\nHTTPPort = {}\n"
        "Redis_address = 127.0.0.1:{}\nRedis_password = {}\nRedis_dbNum = {}\n"
        "MysqlServer_UrlPort = {}:{}\nMysqlServer_Database = {}\nMysqlServer_Username = {}\n"
        "MysqlServer_Password = {}\nMysqlServer_MaxIdleConnections = 4\n"
        "MysqlServer_MaxOpenConnections = 8\n"
        "MqttServer_id = test1\nMqttServer_Url = 127.0.0.1:{}\nMqttServer_ClientID = "
        "MqttServer_t{}_\n"
        "NatsServer_Url = nats://127.0.0.1:{}\n{}",
        http_port, s.redis_port, s.redis_password, redis_db, s.mysql_host, s.mysql_port, schema,
        s.mysql_user, s.mysql_password, s.mqtt_port, getpid(), s.nats_port, extra);
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding port 0 on loopback lets the kernel choose a port, which getsockname then reads back.
    // Once the socket closes, nothing holds the port, so another process can take it before the
    // test binds it.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace stack_env
