// A plain MariaDB Connector/C session for the benchmark's own work: preparing the schema,
// checking the stored rows after a run, and the ceiling measurement, which issues the service's
// readings INSERT as a server-side prepared statement and nothing else. Kept apart from the
// service's mapper on purpose, so that what the benchmark checks and compares against does not
// depend on the code it measures.
//
// A SqlSession is one connection: use it from one thread at a time.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench {

using SqlRow = std::vector<std::optional<std::string>>;

// A quoted identifier: backticks doubled inside.
inline std::string QuoteName(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

// The readings INSERT exactly as the service issues it for a device's table.
inline std::string ReadingsInsertSql(const std::string& table) {
    return "INSERT INTO " + QuoteName(table) +
           " (`t_id`, `t_t`, `t_rh`, `t_site`, `t_time`, `t_sp`) VALUES (?, ?, ?, ?, ?, ?)";
}

class SqlSession {
  public:
    SqlSession() = default;
    SqlSession(const SqlSession&) = delete;
    SqlSession& operator=(const SqlSession&) = delete;
    ~SqlSession() {
        statements_.clear();  // closed before their session
        if (m_) mysql_close(m_);
    }

    // Connects over TCP with utf8mb4; database may be empty. False and err on failure.
    bool Connect(const std::string& host, int port, const std::string& user,
                 const std::string& password, const std::string& database, std::string& err) {
        m_ = mysql_init(nullptr);
        if (!m_) {
            err = "mysql_init failed";
            return false;
        }
        mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
        if (!mysql_real_connect(m_, host.c_str(), user.c_str(), password.c_str(),
                                database.empty() ? nullptr : database.c_str(),
                                static_cast<unsigned>(port), nullptr, 0)) {
            err = mysql_error(m_);
            return false;
        }
        return true;
    }

    // Runs one plain statement; the error text, empty on success. Rows are collected when asked.
    std::string Exec(const std::string& sql, std::vector<SqlRow>* rows = nullptr) {
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return mysql_error(m_);
        MYSQL_RES* res = mysql_store_result(m_);
        if (!res) return mysql_field_count(m_) == 0 ? "" : mysql_error(m_);
        const unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            if (!rows) continue;
            const unsigned long* len = mysql_fetch_lengths(res);
            SqlRow row;
            row.reserve(n);
            for (unsigned i = 0; i < n; ++i) {
                if (r[i]) {
                    row.emplace_back(std::string(r[i], len[i]));
                } else {
                    row.emplace_back(std::nullopt);
                }
            }
            rows->push_back(std::move(row));
        }
        mysql_free_result(res);
        return "";
    }

    // One reading row as the service binds it: sensor number and t_sp as 64-bit integers,
    // temperature and humidity as doubles, site and the 19-character local time as strings.
    struct ReadingRow {
        std::int64_t t_id = 0;
        double t_t = 0, t_rh = 0;
        std::string t_site;
        std::string t_time;
        std::int64_t t_sp = 0;
    };

    // Inserts row into table with the cached prepared INSERT of that table (prepared on first
    // use). The error text, empty on success.
    std::string InsertReading(const std::string& table, const ReadingRow& row) {
        MYSQL_STMT* st = nullptr;
        if (auto it = statements_.find(table); it != statements_.end()) {
            st = it->second.get();
        } else {
            StmtPtr fresh(mysql_stmt_init(m_));
            if (!fresh) return mysql_error(m_);
            const std::string sql = ReadingsInsertSql(table);
            if (mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
                return mysql_stmt_error(fresh.get());
            }
            st = fresh.get();
            statements_.emplace(table, std::move(fresh));
        }
        MYSQL_BIND b[6] = {};
        std::int64_t id = row.t_id, sp = row.t_sp;
        double t = row.t_t, rh = row.t_rh;
        b[0].buffer_type = MYSQL_TYPE_LONGLONG;
        b[0].buffer = &id;
        b[1].buffer_type = MYSQL_TYPE_DOUBLE;
        b[1].buffer = &t;
        b[2].buffer_type = MYSQL_TYPE_DOUBLE;
        b[2].buffer = &rh;
        b[3].buffer_type = MYSQL_TYPE_STRING;
        b[3].buffer = const_cast<char*>(row.t_site.data());
        b[3].buffer_length = row.t_site.size();
        b[4].buffer_type = MYSQL_TYPE_STRING;
        b[4].buffer = const_cast<char*>(row.t_time.data());
        b[4].buffer_length = row.t_time.size();
        b[5].buffer_type = MYSQL_TYPE_LONGLONG;
        b[5].buffer = &sp;
        if (mysql_stmt_bind_param(st, b) != 0 || mysql_stmt_execute(st) != 0) {
            return mysql_stmt_error(st);
        }
        return "";
    }

  private:
    struct StmtClose {
        void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
    };
    using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;

    MYSQL* m_ = nullptr;
    std::unordered_map<std::string, StmtPtr> statements_;
};

// Drops the schema if it exists and creates it empty (utf8mb4). The error, empty on success.
inline std::string RecreateSchema(const std::string& host, int port, const std::string& user,
                                  const std::string& password, const std::string& schema) {
    SqlSession admin;
    std::string err;
    if (!admin.Connect(host, port, user, password, "", err)) return err;
    for (const std::string& sql :
         {"DROP DATABASE IF EXISTS " + QuoteName(schema),
          "CREATE DATABASE " + QuoteName(schema) + " CHARACTER SET utf8mb4"}) {
        if (auto e = admin.Exec(sql); !e.empty()) return e;
    }
    return "";
}

}  // namespace bench
