// The mapper's connection side: registration of the pool "default", the pool itself (idle and
// open limits, dead connections replaced on demand), the per-connection cache of prepared
// statements, parameter binding, row fetching and the statement log of the mapper channel.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "logs/LogPrintln.h"
#include "metrics/metrics.h"
#include "orm/exec.h"

namespace orm {

// Classes an error as permanent either by its server error number or by the SQLSTATE inside the
// message that MysqlError and StmtError build. Errors made here without a server message, such as
// the argument count mismatch or "invalid port", contain no " (" and count as transient.
bool IsPermanent(const Error& e) {
    constexpr unsigned kNoSuchTable = 1146;
    constexpr unsigned kIdentifierTooLong = 1059;
    constexpr unsigned kWrongTableName = 1103;
    if (e.code == kNoSuchTable || e.code == kIdentifierTooLong || e.code == kWrongTableName)
        return true;
    // The message reads "Error <code> (<SQLSTATE>): ...".
    const auto open = e.message.find(" (");
    // Compares the two characters after " (" with the class prefix "22": "Error n (22001): ..." is
    // permanent, "Error n (HY000): ..." is not.
    return open != std::string::npos && e.message.compare(open + 2, 2, "22") == 0;
}

// Code stays 0; the error still tests true through no_row. Run's statement log prints such an
// error as "  OK" and leaves out its message.
Error Error::NoRow() {
    Error e;
    e.no_row = true;
    e.message = "<QuerySeter> no row found";
    return e;
}

namespace {

using Clock = std::chrono::steady_clock;

// Statements kept prepared per connection. Per-device tables give each device statements of its
// own; the server limits prepared statements across all sessions (max_prepared_stmt_count), so
// the least recently used ones are closed beyond this. Each costs about 10 KiB of client memory,
// so the cap also bounds the memory a pool of many devices' tables takes. The pool hands out the
// connection that already holds a statement when one is idle, so each connection's share stays
// warm even when the tables outnumber the slots of one connection.
constexpr std::size_t kMaxStatementsPerConnection = 64;
// Passed to the client as MYSQL_OPT_CONNECT_TIMEOUT in Connect, so a host that does not answer
// fails Acquire after this many seconds instead of hanging.
constexpr unsigned kConnectTimeoutSeconds = 10;

// Built once by RegisterDataBase and copied into the Pool, which reads it for every new connection
// and for the log alias.
struct Settings {
    std::string alias, user, password, host, database;
    unsigned port = 3306;
    int max_idle = 0;  // <= 0: none kept idle
    int max_open = 0;  // <= 0: unlimited
};

// Deleters for the unique_ptr types below, so a session, statement or result is closed on every
// return path.
struct MysqlClose {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtClose {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFree {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Client errors after which the session cannot carry another statement. Callers set broken on them
// so the pool closes the connection instead of keeping it idle.
bool ConnectionLost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
           code == CR_COMMANDS_OUT_OF_SYNC;
}

// The message text here is the one IsPermanent parses. Code and message both come from the
// session's last error.
Error MysqlError(MYSQL* m) {
    return Error{
        mysql_errno(m),
        fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)), false};
}

// Same layout as MysqlError, taken from the statement handle, whose error is separate from the
// session's.
Error StmtError(MYSQL_STMT* s) {
    return Error{mysql_stmt_errno(s),
                 fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s),
                             mysql_stmt_error(s)),
                 false};
}

// One server session and the statements prepared on it. The statements are declared after the
// session so that they are closed before it.
class Conn {
  public:
    // Takes ownership of an open session; Connect only hands over the pointer once this object
    // exists.
    explicit Conn(MYSQL* m) : m_(m) {}

    MYSQL* get() const { return m_.get(); }

    // The cached statement for sql, or a newly prepared one. On failure the error is returned
    // and *retry_safe tells whether the failure came before anything was executed on a lost
    // session (so the caller may run it again on a fresh connection).
    MYSQL_STMT* Prepare(const std::string& sql, Error& err, bool& broken, bool& retry_safe) {
        // Cache hit: splice moves the entry to the front without invalidating list iterators, so
        // the iterator stored in index_ stays valid.
        if (auto it = index_.find(sql); it != index_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->second.get();
        }
        // At most two tries. The second is reached only when the server's prepared statement limit
        // was hit and this connection still had statements it could free.
        for (int attempt = 0; attempt < 2; ++attempt) {
            StmtPtr st(mysql_stmt_init(m_.get()));
            // A failed handle allocation leaves the session's state unknown, so the connection is
            // marked broken. retry_safe stays false.
            if (!st) {
                err = MysqlError(m_.get());
                broken = true;
                return nullptr;
            }
            // Makes mysql_stmt_store_result fill each field's max_length. FetchPrepared sizes its
            // text buffers from it.
            my_bool update_max = 1;
            mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
            if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
                err = StmtError(st.get());
                if (err.code == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0 &&
                    !lru_.empty()) {
                    Forget();  // give our share back and try once more
                    continue;
                }
                // Nothing was executed yet, so the caller may run the statement again on another
                // connection.
                if (ConnectionLost(err.code)) {
                    broken = true;
                    retry_safe = true;
                }
                return nullptr;
            }
            // New statements go to the front. index_ keys always match the list entries' keys.
            lru_.emplace_front(sql, std::move(st));
            index_[sql] = lru_.begin();
            // Past the cap the least recently used statement is dropped. Its key is erased from
            // index_ before pop_back destroys the entry and closes the statement on the server.
            if (lru_.size() > kMaxStatementsPerConnection) {
                index_.erase(lru_.back().first);
                lru_.pop_back();
            }
            return lru_.front().second.get();
        }
        return nullptr;
    }

    // Lets Acquire prefer an idle connection that already has sql prepared.
    bool Holds(const std::string& sql) const { return index_.contains(sql); }

    // Used after ER_NEED_REPREPARE, so the next Prepare of sql prepares it afresh. Unknown sql is
    // ignored.
    void Evict(const std::string& sql) {
        if (auto it = index_.find(sql); it != index_.end()) {
            lru_.erase(it->second);
            index_.erase(it);
        }
    }

    // Closes every statement cached on this connection.
    void Forget() {
        index_.clear();
        lru_.clear();
    }

    // True unless the server closed the session while it was idle (the socket then turns
    // readable); cheaper than a ping and catches server restarts and idle time-outs.
    bool IdleSound() const {
        // Zero timeout: poll only inspects the socket. A result of 0 means nothing is pending,
        // while a closed peer or an error makes it readable or signalled.
        pollfd p{static_cast<int>(mysql_get_socket(m_.get())), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

  private:
    std::unique_ptr<MYSQL, MysqlClose> m_;
    using Entry = std::pair<std::string, StmtPtr>;
    // Owns the statements; index_ gives constant-time lookup by SQL text into it.
    std::list<Entry> lru_;  // front: most recently used
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Guards mysql_library_init, which must run once before the first mysql_init and must not race
// with itself.
std::once_flag g_library_once;

// Opens one session with utf8mb4, TCP and the connect timeout. On failure it returns null with err
// set and closes the half-built handle.
std::unique_ptr<Conn> Connect(const Settings& s, Error& err) {
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* raw = mysql_init(nullptr);
    if (!raw) {
        err = Error{0, "mysql: out of memory", false};
        return nullptr;
    }
    std::unique_ptr<MYSQL, MysqlClose> m(raw);
    mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not switch to the Unix socket
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    unsigned timeout = kConnectTimeoutSeconds;
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // An empty database name is passed as null, so the session starts without a default schema.
    if (!mysql_real_connect(m.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(),
                            s.database.empty() ? nullptr : s.database.c_str(), s.port, nullptr,
                            0)) {
        err = MysqlError(m.get());
        return nullptr;
    }
    auto conn = std::make_unique<Conn>(m.get());
    // Released only after make_unique succeeded: had it thrown, m would still close the session.
    m.release();  // owned by conn now
    return conn;
}

class Pool {
  public:
    // max_idle is clamped to 0..max_open. For example max_idle 10 with max_open 4 keeps at most 4
    // idle, and max_idle -1 keeps none.
    explicit Pool(Settings s) : s_(std::move(s)) {
        max_idle_ = s_.max_idle > 0 ? s_.max_idle : 0;
        if (s_.max_open > 0 && max_idle_ > s_.max_open) max_idle_ = s_.max_open;
    }

    const Settings& settings() const { return s_; }

    // A connection taken for one statement. The slot goes back to the pool when the lease ends,
    // however it ends: a lease not given back by Release (an exception unwound past it) closes its
    // connection, whose session may be stopped in the middle of a result. Not thread-safe.
    class Lease {
      public:
        // c may be null, as when Acquire could not connect; operator bool then reports false.
        Lease(Pool* pool, std::unique_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Runs only when Release was never called, because Release moves c_ out. The connection is
        // then treated as broken and closed.
        ~Lease() {
            if (c_) pool_->Release(std::move(c_), true);
        }

        // False when Acquire failed; err then holds the connect error.
        explicit operator bool() const { return c_ != nullptr; }
        Conn& operator*() const { return *c_; }

        // Gives the connection back; broken ones are closed. REQUIRES a connection.
        void Release(bool broken) { pool_->Release(std::move(c_), broken); }

      private:
        Pool* pool_;
        std::unique_ptr<Conn> c_;
    };

    // A connection for one statement (empty, with err set, when none could be opened); waits
    // while max_open are in use. An idle connection that has sql prepared is preferred, then the
    // most recently used one.
    Lease Acquire(const std::string& sql, Error& err) {
        // open_ counts connections in use plus idle ones, and is always read and changed under
        // mu_.
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (!idle_.empty()) {
                // Scans from the back, the most recently released end. A connection holding sql is
                // swapped to the back. With no match the back one, the most recently used, is
                // taken.
                for (std::size_t i = idle_.size(); i-- > 0;) {
                    if (!idle_[i]->Holds(sql)) continue;
                    if (i + 1 != idle_.size()) std::swap(idle_[i], idle_.back());
                    break;
                }
                std::unique_ptr<Conn> c = std::move(idle_.back());
                idle_.pop_back();
                // Checked outside the lock: the other tasks need not wait on a system call.
                lock.unlock();
                // A dead idle connection is closed, its slot is freed under the lock and the loop
                // tries the next idle one or opens a new one.
                if (c->IdleSound()) return Lease(this, std::move(c));
                c.reset();
                lock.lock();
                --open_;
                continue;
            }
            // With no idle connection, a new one may be opened below max_open, or always when
            // max_open <= 0. Otherwise the caller waits for Release to signal.
            if (s_.max_open <= 0 || open_ < s_.max_open) break;
            cv_.wait(lock);
        }
        // The slot is counted before connecting so concurrent callers cannot exceed max_open.
        // Release(nullptr, true) gives it back on failure or exception.
        ++open_;
        lock.unlock();
        std::unique_ptr<Conn> c;
        try {
            c = Connect(s_, err);
        } catch (...) {
            Release(nullptr, true);
            throw;
        }
        if (!c) Release(nullptr, true);
        return Lease(this, std::move(c));
    }

  private:
    // Gives a slot back; c stays idle unless broken or max_idle are idle. REQUIRES broken when c
    // is null.
    void Release(std::unique_ptr<Conn> c, bool broken) {
        std::unique_lock<std::mutex> lock(mu_);
        // A connection is kept idle only when not broken and fewer than max_idle_ are idle. In
        // every other case its slot is freed.
        if (!broken && static_cast<int>(idle_.size()) < max_idle_) {
            idle_.push_back(std::move(c));
        } else {
            --open_;
        }
        // Wakes one waiter in Acquire, which may find an idle connection or a free slot.
        cv_.notify_one();
        lock.unlock();
        // Null when c was moved into idle_. Otherwise this closes the session without holding mu_.
        c.reset();  // closed outside the lock
    }

    const Settings s_;
    int max_idle_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;
    int open_ = 0;
};

// Guards g_pool and g_tables.
std::mutex g_mu;
std::shared_ptr<Pool> g_pool;
std::vector<const TableDef*> g_tables;

// Returns a shared copy, so a pool replaced by RegisterDataBase lives on until every running
// statement has released it.
std::shared_ptr<Pool> CurrentPool() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_pool;
}

// ---- parameters ----

struct BoundParams {
    // binds point into the Param values themselves and into times, so both the params vector and
    // this struct must outlive mysql_stmt_execute.
    std::vector<MYSQL_BIND> binds;
    std::vector<MYSQL_TIME> times;
};

// Splits the instant into whole seconds and microseconds. For example UnixNano 1,500,000,000 gives
// sec 1 and micros 500,000.
void ToMysqlTime(const lib::Time& t, MYSQL_TIME& out) {
    std::memset(&out, 0, sizeof out);
    std::int64_t sec = t.Unix();
    std::int64_t micros = (t.UnixNano() - sec * 1000000000) / 1000;
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);  // DATETIME carries no zone: the local wall clock is stored
    out.year = static_cast<unsigned>(tm.tm_year + 1900);
    out.month = static_cast<unsigned>(tm.tm_mon + 1);
    out.day = static_cast<unsigned>(tm.tm_mday);
    out.hour = static_cast<unsigned>(tm.tm_hour);
    out.minute = static_cast<unsigned>(tm.tm_min);
    out.second = static_cast<unsigned>(tm.tm_sec);
    out.second_part = static_cast<unsigned long>(micros);
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
}

void Bind(const std::vector<Param>& params, BoundParams& b) {
    // Both vectors are sized once, before any pointer into them is taken, so no reallocation can
    // move an element that a bind points to. times[i] belongs to param i.
    b.binds.assign(params.size(), MYSQL_BIND{});
    b.times.assign(params.size(), MYSQL_TIME{});
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& x = b.binds[i];
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>) {
                    x.buffer_type = MYSQL_TYPE_NULL;
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    x.buffer_type = MYSQL_TYPE_LONGLONG;
                    x.buffer = const_cast<std::int64_t*>(&v);
                } else if constexpr (std::is_same_v<V, double>) {
                    x.buffer_type = MYSQL_TYPE_DOUBLE;
                    x.buffer = const_cast<double*>(&v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    x.buffer_type = MYSQL_TYPE_STRING;
                    x.buffer = const_cast<char*>(v.data());
                    x.buffer_length = v.size();
                } else {
                    // The zero time binds as NULL, matching the rule in orm.h.
                    if (v.IsZero()) {
                        x.buffer_type = MYSQL_TYPE_NULL;
                    } else {
                        ToMysqlTime(v, b.times[i]);
                        x.buffer_type = MYSQL_TYPE_DATETIME;
                        x.buffer = &b.times[i];
                    }
                }
            },
            params[i]);
    }
}

// ---- rows ----

std::string TimeText(const MYSQL_TIME& t, enum_field_types type) {
    // DATE keeps only the day, TIME may be negative, and every other time type is printed as a
    // full date-time. Fractions are added only when nonzero: hour 5, minute 3, second 9,
    // second_part 42 gives "05:03:09.000042".
    if (type == MYSQL_TYPE_DATE) return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (type == MYSQL_TYPE_TIME) {
        std::string s =
            fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.hour, t.minute, t.second);
        if (t.second_part) s += fmt::format(".{:06}", t.second_part);
        return s;
    }
    std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
    if (t.second_part) s += fmt::format(".{:06}", t.second_part);
    return s;
}

// std::to_chars writes the shortest text that reads back to the same value, for integers and
// floating values alike. 64 bytes holds any of them.
template <class N>
std::string NumberText(N v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Receives one result column per fetch. The binds point into these fields, so cols is never
// resized after binding.
struct Column {
    enum class As { Int, Float, Double, Time, Bytes } as = As::Bytes;
    enum_field_types type{};
    bool is_unsigned = false;
    std::int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

// Buffers the whole result on the client first, so that max_length is known and the session is
// free again once the statement's result is freed.
Error FetchPrepared(MYSQL_STMT* st, std::vector<Row>* rows, bool& broken) {
    if (mysql_stmt_store_result(st) != 0) {
        Error e = StmtError(st);
        broken = ConnectionLost(e.code);
        return e;
    }
    ResultPtr meta(mysql_stmt_result_metadata(st));
    // Nothing to read into, or a statement without a result set: the buffered result is freed and
    // success returned.
    if (!rows || !meta) {
        mysql_stmt_free_result(st);
        return {};
    }
    unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<Column> cols(n);
    std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
    for (unsigned k = 0; k < n; ++k) {
        Column& c = cols[k];
        MYSQL_BIND& b = binds[k];
        c.type = fields[k].type;
        switch (fields[k].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_LONGLONG:
            // Every integer type is fetched as a 64-bit value. The unsigned flag later decides how
            // its bits are printed.
            case MYSQL_TYPE_YEAR:
                c.as = Column::As::Int;
                c.is_unsigned = (fields[k].flags & UNSIGNED_FLAG) != 0;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &c.i;
                b.is_unsigned = c.is_unsigned;
                break;
            case MYSQL_TYPE_FLOAT:
                c.as = Column::As::Float;
                b.buffer_type = MYSQL_TYPE_FLOAT;
                b.buffer = &c.f;
                break;
            case MYSQL_TYPE_DOUBLE:
                c.as = Column::As::Double;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &c.d;
                break;
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_TIME:
                c.as = Column::As::Time;
                b.buffer_type = fields[k].type;
                b.buffer = &c.t;
                break;
            default:
                c.as = Column::As::Bytes;
                // Buffer of max_length plus one byte, at least 17 bytes, so most values fit
                // without a second fetch.
                c.buf.resize(std::max<unsigned long>(fields[k].max_length, 16) + 1);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = c.buf.data();
                b.buffer_length = c.buf.size();
                break;
        }
        b.length = &c.length;
        b.is_null = &c.is_null;
        b.error = &c.error;
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) {
        Error e = StmtError(st);
        mysql_stmt_free_result(st);
        return e;
    }
    int rc;
    // MYSQL_DATA_TRUNCATED still delivers the row. A truncated text column shows a length larger
    // than its buffer, handled below. MYSQL_NO_DATA ends the loop normally.
    while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
        Row row;
        row.reserve(n);
        for (unsigned k = 0; k < n; ++k) {
            Column& c = cols[k];
            if (c.is_null) {
                row.emplace_back(std::nullopt);
                continue;
            }
            switch (c.as) {
                case Column::As::Int:
                    // An unsigned column's bits are reinterpreted: a stored -1 prints as
                    // 18446744073709551615.
                    row.emplace_back(c.is_unsigned ? NumberText(static_cast<std::uint64_t>(c.i))
                                                   : NumberText(c.i));
                    break;
                case Column::As::Float:
                    row.emplace_back(NumberText(c.f));
                    break;
                case Column::As::Double:
                    row.emplace_back(NumberText(c.d));
                    break;
                case Column::As::Time:
                    row.emplace_back(TimeText(c.t, c.type));
                    break;
                case Column::As::Bytes:
                    if (c.length <= c.buf.size()) {
                        row.emplace_back(std::string(c.buf.data(), c.length));
                    } else {  // longer than the metadata said: fetch the whole value
                        std::string whole(c.length, '\0');
                        MYSQL_BIND one{};
                        unsigned long len = 0;
                        one.buffer_type = MYSQL_TYPE_STRING;
                        one.buffer = whole.data();
                        one.buffer_length = whole.size();
                        one.length = &len;
                        // Reads column k again, from offset 0, into a buffer of exactly the
                        // reported length.
                        mysql_stmt_fetch_column(st, &one, k, 0);
                        row.emplace_back(std::move(whole));
                    }
                    break;
            }
        }
        rows->push_back(std::move(row));
    }
    Error e;
    // 1 is a fetch error. Only a lost connection marks the session broken.
    if (rc == 1) {
        e = StmtError(st);
        broken = ConnectionLost(e.code);
    }
    mysql_stmt_free_result(st);
    return e;
}

// Prepares or reuses the cached statement, checks the argument count, binds, executes and reads
// any result. broken and retry_safe tell Run what to do with the connection and whether to try
// again.
Error RunPrepared(Conn& conn, const std::string& sql, const std::vector<Param>& params,
                  std::vector<Row>* rows, std::int64_t* affected, std::int64_t* insert_id,
                  bool& broken, bool& retry_safe) {
    Error e;
    MYSQL_STMT* st = conn.Prepare(sql, e, broken, retry_safe);
    if (!st) return e;
    // A count mismatch is returned before anything is bound or executed. The connection stays
    // usable.
    if (mysql_stmt_param_count(st) != params.size()) {
        return Error{0,
                     fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st),
                                 params.size()),
                     false};
    }
    BoundParams bound;
    Bind(params, bound);
    if (mysql_stmt_bind_param(st, bound.binds.data()) != 0) return StmtError(st);
    if (mysql_stmt_execute(st) != 0) {
        e = StmtError(st);
        if (ConnectionLost(e.code)) {
            broken = true;  // it may have run: never repeated
        } else if (e.code == ER_NEED_REPREPARE) {
            conn.Evict(sql);  // the server refused before running it
            retry_safe = true;
        }
        return e;
    }
    // Only statements that return columns have a result to read. An error while reading it resets
    // the statement so that the session can take the next one.
    if (mysql_stmt_field_count(st) > 0) {
        e = FetchPrepared(st, rows, broken);
        if (e) {
            mysql_stmt_reset(st);
            return e;
        }
    }
    // Filled only on success and only when asked for. For a SELECT they are whatever the client
    // reports.
    if (affected) *affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
    if (insert_id) *insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(st));
    return {};
}

// The path for statements without parameters. The text is sent as is, with nothing to bind.
Error RunText(Conn& conn, const std::string& sql, std::vector<Row>* rows, std::int64_t* affected,
              std::int64_t* insert_id, bool& broken) {
    MYSQL* m = conn.get();
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        Error e = MysqlError(m);
        broken = ConnectionLost(e.code);
        return e;
    }
    if (mysql_field_count(m) > 0) {
        // Buffers the whole result. A null here while columns were announced means the read
        // failed.
        ResultPtr res(mysql_store_result(m));
        if (!res) {
            Error e = MysqlError(m);
            broken = ConnectionLost(e.code);
            return e;
        }
        if (rows) {
            unsigned n = mysql_num_fields(res.get());
            while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
                unsigned long* len = mysql_fetch_lengths(res.get());
                Row row;
                row.reserve(n);
                for (unsigned k = 0; k < n; ++k) {
                    // A null pointer marks SQL NULL. The lengths array makes values with embedded
                    // zero bytes come through whole.
                    if (r[k])
                        row.emplace_back(std::string(r[k], len[k]));
                    else
                        row.emplace_back(std::nullopt);
                }
                rows->push_back(std::move(row));
            }
        }
    }
    if (affected) *affected = static_cast<std::int64_t>(mysql_affected_rows(m));
    if (insert_id) *insert_id = static_cast<std::int64_t>(mysql_insert_id(m));
    // A procedure call answers with more than one result; the session is usable only after all
    // of them were read.
    while (mysql_more_results(m)) {
        // A result above 0 is an error; -1 means no more results. After an error the session is
        // out of step and is closed.
        if (mysql_next_result(m) > 0) {
            Error e = MysqlError(m);
            broken = true;
            return e;
        }
        // Extra results are read only to be freed.
        ResultPtr extra(mysql_store_result(m));
    }
    return {};
}

// ---- the statement log ----

void AppendParam(fmt::memory_buffer& out, const Param& p) {
    // Formats one parameter for the log. Null and the zero time both print as "<nil>", times as
    // Local19(), everything else through fmt.
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
                fmt::format_to(std::back_inserter(out), "<nil>");
            } else if constexpr (std::is_same_v<V, lib::Time>) {
                if (v.IsZero())
                    fmt::format_to(std::back_inserter(out), "<nil>");
                else
                    fmt::format_to(std::back_inserter(out), "{}", v.Local19());
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        p);
}

// Writes one line per statement: alias, OK or FAIL, operation, time and SQL, then the parameters
// in backticks, and for real failures the message.
void LogStatement(std::string_view alias, std::string_view op, const std::string& sql,
                  const std::vector<Param>& params, const Error& err, Clock::duration took) {
    // Tenths of a millisecond, cut rather than rounded.
    double ms = static_cast<double>(
                    std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 100) /
                10.0;
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), " -[Queries/{}] - [{} / {:>11} / {:7.1f}ms] - [{}]",
                   alias, err && !err.no_row ? "FAIL" : "  OK", op, ms, sql);
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Two parameters give " - `a`, `b`". With no parameters nothing is appended.
        std::string_view sep = i == 0 ? " - `" : "`, `";
        out.append(sep.data(), sep.data() + sep.size());
        AppendParam(out, params[i]);
        if (i + 1 == params.size()) out.push_back('`');
    }
    if (err && !err.no_row) fmt::format_to(std::back_inserter(out), " - {}", err.message);
    logs::OrmPrint(std::string_view(out.data(), out.size()));
}

Error NotRegistered() {
    return Error{0, "DataBase alias name `default` not registered", false};
}

}  // namespace

namespace detail {

// Deduplicates by table name, so the first definition registered for a name is kept. The pointer
// is stored, so t must outlive the mapper; TableOf's static object does.
void Register(const TableDef& t) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const TableDef* x : g_tables) {
        if (x->table == t.table) return;
    }
    g_tables.push_back(&t);
}

std::vector<const TableDef*> RegisteredTables() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_tables;
}

Error Run(std::string_view op, const std::string& sql, const std::vector<Param>& params,
          std::vector<Row>* rows, std::int64_t* affected, std::int64_t* insert_id) {
    // With no pool the failure is still logged under "default" with zero time and reported, but
    // link and error counts are left untouched.
    std::shared_ptr<Pool> pool = CurrentPool();
    if (!pool) {
        Error e = NotRegistered();
        LogStatement("default", op, sql, params, e, {});
        return e;
    }
    auto start = Clock::now();
    Error err;
    bool reached = false;
    // At most two runs, and the second only when the first failed with retry_safe set: a
    // connection lost during prepare, or ER_NEED_REPREPARE. Statements without parameters take
    // RunText, which never sets retry_safe, so they are never retried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        err = Error{};
        Pool::Lease conn = pool->Acquire(sql, err);
        if (!conn) break;
        reached = true;
        bool broken = false, retry_safe = false;
        // Cleared on each run so that a retried query does not append its rows after those of the
        // failed run.
        if (rows) rows->clear();
        if (params.empty()) {
            err = RunText(*conn, sql, rows, affected, insert_id, broken);
        } else {
            err = RunPrepared(*conn, sql, params, rows, affected, insert_id, broken, retry_safe);
        }
        conn.Release(broken);
        // reached ends true only when a connection was obtained and not lost. A failed Acquire on
        // the first run leaves it false.
        reached = !broken;
        if (!err || !retry_safe) break;
    }
    metrics::LinkUp(metrics::Link::mysql, reached);
    if (err) {
        // Every failing statement is counted once, as permanent or transient according to
        // IsPermanent.
        metrics::StoreError(IsPermanent(err) ? metrics::StoreFault::mysql_permanent
                                             : metrics::StoreFault::mysql_transient);
    }
    LogStatement(pool->settings().alias, op, sql, params, err, Clock::now() - start);
    return err;
}

}  // namespace detail

Error RegisterDataBase(const std::string& alias, const std::string& user,
                       const std::string& password, const std::string& host_port,
                       const std::string& database, int max_idle, int max_open) {
    Settings s;
    s.alias = alias;
    s.user = user;
    s.password = password;
    s.database = database;
    s.max_idle = max_idle;
    s.max_open = max_open;

    // host:port, [v6]:port, or a bare host (default port); empty means the local server.
    std::string host = host_port, port_text;
    if (!host_port.empty() && host_port.front() == '[') {
        auto close = host_port.find(']');
        host = host_port.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < host_port.size() &&
            host_port[close + 1] == ':') {
            port_text = host_port.substr(close + 2);
        }
    } else if (auto colon = host_port.rfind(':'); colon != std::string::npos) {
        host = host_port.substr(0, colon);
        port_text = host_port.substr(colon + 1);
    }
    if (host.empty()) host = "127.0.0.1";
    Error err;
    if (!port_text.empty()) {
        unsigned port = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text must be digits forming 1..65535, so "33a", "0" and "70000" are all
        // rejected.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 ||
            port > 65535) {
            err = Error{0, fmt::format("invalid port in address {}", host_port), false};
        }
        s.port = port;
    }

    std::unique_ptr<Pool> pool;
    if (!err) {
        pool = std::make_unique<Pool>(s);
        // Opens the first connection to prove the settings work. An empty SQL text matches no
        // cached statement. Released as sound, it stays idle when max_idle allows.
        Pool::Lease first = pool->Acquire(std::string(), err);
        if (first) first.Release(false);
    }
    // On any failure the new pool is dropped here and g_pool keeps the pool registered before, if
    // any.
    if (err) {
        err.message = fmt::format("register db Ping `{}`, {}", alias, err.message);
        logs::OrmPrint(err.message);
        return err;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // Replaces the pool for later statements. Statements still running keep the old one through
    // their shared_ptr.
    g_pool = std::move(pool);
    return {};
}

bool Registered() {
    return CurrentPool() != nullptr;
}

// Doubles each backtick inside the name: a`b becomes `a``b`.
std::string QuoteIdent(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

// Reads no rows; rows_affected and last_insert_id are filled only on success and stay 0 otherwise.
ExecResult Exec(const std::string& sql, const std::vector<Param>& params) {
    ExecResult r;
    r.err = detail::Run("db.Exec", sql, params, nullptr, &r.rows_affected, &r.last_insert_id);
    return r;
}

// out is cleared even when the statement fails, so it never keeps rows from an earlier call.
Error RawQuery(const std::string& sql, const std::vector<Param>& params, std::vector<Row>& out) {
    out.clear();
    return detail::Run("db.Query", sql, params, &out);
}

}  // namespace orm
