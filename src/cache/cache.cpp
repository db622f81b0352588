// Redis side of the caches: a pool of hiredis connections per cache and the few commands the
// cache scheme uses. Every argument goes binary-safe through redisCommandArgv, so keys and values
// never become part of a command text.
#include "cache/cache.h"

#include <poll.h>
#include <sys/time.h>

#include <hiredis/hiredis.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace cache {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> max_idle{3};
constexpr auto kIdleTimeout = std::chrono::seconds(180);
constexpr timeval kConnectTimeout{2, 0};
constexpr timeval kCommandTimeout{2, 0};
// A cache that could not be opened tries again at most this often, so that a request does not
// wait for an unreachable server each time, yet the cache recovers once Redis is back.
constexpr auto kReopenInterval = std::chrono::seconds(30);

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// strconv.Atoi rules: optional sign, decimal digits, the whole text, within int range.
int DbNumber(const std::string& text) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    int n = 0;
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p != e || b == e) return 0;
    return n;
}

// The argument arrays hiredis takes: every argument with its length, so none is read as text.
struct ArgvArrays {
    template <class Args>
    explicit ArgvArrays(const Args& argv) {
        ptrs.reserve(argv.size());
        lens.reserve(argv.size());
        for (const auto& arg : argv) {
            ptrs.push_back(arg.data());
            lens.push_back(arg.size());
        }
    }
    int argc() const { return static_cast<int>(ptrs.size()); }

    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
};

// Sends one command; the reply, or nullptr with err set. A transport failure marks the context
// unusable (c->err), a Redis error reply is returned as err with the connection still good.
ReplyPtr Command(redisContext* c, const std::vector<std::string_view>& argv, std::string& err) {
    ArgvArrays a(argv);
    ReplyPtr r(
        static_cast<redisReply*>(redisCommandArgv(c, a.argc(), a.ptrs.data(), a.lens.data())));
    if (!r) {
        err = c->err ? c->errstr : "redis: no reply";
        if (err.empty()) err = "redis: connection lost";
        return nullptr;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        err.assign(r->str, r->len);
        return nullptr;
    }
    return r;
}

// An idle connection that became readable has been closed by the server (restart, timeout) or
// holds data nobody asked for: either way it cannot serve the next command.
bool StillUsable(redisContext* c) {
    if (c->err) return false;
    pollfd p{c->fd, POLLIN, 0};
    int n = poll(&p, 1, 0);
    return n == 0;
}

// Values read ahead for the current thread's task, by full key; depth counts nested scopes.
struct ReadAheadState {
    int depth = 0;
    std::unordered_map<std::string, std::optional<std::string>> values;
    std::vector<ReadAheadEntry> later;  // for the next read-ahead round trip
};
thread_local ReadAheadState read_ahead;

// Takes the value read ahead for key, once. Outer optional: whether one was read ahead.
std::optional<std::optional<std::string>> TakeReadAhead(const Cache& c, std::string_view entry,
                                                        const std::string& key) {
    if (read_ahead.depth == 0) return std::nullopt;
    // Asked for before its round trip came: read now, so it is not read again for nobody.
    std::erase_if(read_ahead.later,
                  [&](const ReadAheadEntry& e) { return e.cache.get() == &c && e.entry == entry; });
    if (read_ahead.values.empty()) return std::nullopt;
    auto it = read_ahead.values.find(key);
    if (it == read_ahead.values.end()) return std::nullopt;
    std::optional<std::string> v = std::move(it->second);
    read_ahead.values.erase(it);
    return v;
}

void DropReadAhead(const std::string& key) {
    if (!read_ahead.values.empty()) read_ahead.values.erase(key);
}

class RedisCache final : public Cache {
  public:
    RedisCache(std::string name, std::string host, int port, std::string password, int db)
        : Cache(std::move(name)),
          host_(std::move(host)),
          port_(port),
          password_(std::move(password)),
          db_(db) {}

    ~RedisCache() override = default;

    // Makes the first connection and keeps it idle. Returns the error text, empty on success.
    std::string Start() {
        std::string err;
        ContextPtr c = Dial(err);
        metrics::LinkUp(metrics::Link::redis, c != nullptr);
        std::lock_guard<std::mutex> lock(mu_);
        last_dial_ = Clock::now();
        if (!c) {
            down_ = true;
            down_err_ = err;
            return err;
        }
        idle_.push_back({std::move(c), Clock::now()});
        return {};
    }

    void MarkDown(std::string err) {
        std::lock_guard<std::mutex> lock(mu_);
        down_ = true;
        down_err_ = std::move(err);
        last_dial_ = Clock::now();
    }

    bool Exists(std::string_view entry) override {
        std::string key = Key(entry), err;
        auto r = Run({"EXISTS", key}, err);
        return r && r->type == REDIS_REPLY_INTEGER && r->integer > 0;
    }

    std::optional<std::string> Get(std::string_view entry) override {
        // One GET answers what EXISTS-then-GET would: a value is a hit, nil (missing, or expired
        // in between) a miss. It halves the round trips of every cached lookup.
        std::string err, key = Key(entry);
        if (auto ahead = TakeReadAhead(*this, entry, key)) return std::move(*ahead);
        auto r = Run({"GET", key}, err);
        if (!r || r->type != REDIS_REPLY_STRING) return std::nullopt;
        return std::string(r->str, r->len);
    }

    std::string SetEx(std::string_view entry, std::string_view value,
                      std::int64_t ttl_seconds) override {
        std::string key = Key(entry), err, ttl = std::to_string(ttl_seconds);
        DropReadAhead(key);
        auto r = Run({"SETEX", key, ttl, value}, err);
        if (!r && err.empty()) err = "redis: SETEX failed";
        return r ? std::string() : err;
    }

    std::optional<bool> SetNx(std::string_view entry, std::string_view value,
                              std::int64_t ttl_seconds) override {
        std::string key = Key(entry), err, ttl = std::to_string(ttl_seconds);
        DropReadAhead(key);
        auto r = Run({"SET", key, value, "NX", "EX", ttl}, err);
        if (!r) return std::nullopt;
        return r->type == REDIS_REPLY_STATUS;  // OK when written, nil when it existed
    }

    std::string Del(std::string_view entry) override {
        std::string key = Key(entry), err;
        DropReadAhead(key);
        auto r = Run({"DEL", key}, err);
        return r ? std::string() : err;
    }

    std::int64_t Ttl(std::string_view entry) override {
        std::string key = Key(entry), err;
        auto r = Run({"TTL", key}, err);
        if (!r || r->type != REDIS_REPLY_INTEGER) return -3;
        return r->integer;
    }

    // Whether both reach the same server and database, so one connection can serve both.
    bool SameDatabase(const RedisCache& o) const {
        return host_ == o.host_ && port_ == o.port_ && password_ == o.password_ && db_ == o.db_;
    }

    // Sends the commands in one write and reads their replies in order, on one connection. A
    // reply is null when its command failed; after a transport failure all later ones are.
    std::vector<ReplyPtr> Pipeline(const std::vector<const std::vector<std::string>*>& cmds) {
        std::vector<ReplyPtr> replies(cmds.size());
        std::string err;
        Lease l = Acquire(err);
        if (!l.c) {
            Failed(false);
            return replies;
        }
        std::size_t queued = 0;
        for (const auto* argv : cmds) {
            ArgvArrays a(*argv);
            if (redisAppendCommandArgv(l.c.get(), a.argc(), a.ptrs.data(), a.lens.data()) !=
                REDIS_OK)
                break;
            ++queued;
        }
        for (std::size_t i = 0; i < queued; ++i) {
            auto& reply = replies[i];
            void* raw = nullptr;
            if (redisGetReply(l.c.get(), &raw) != REDIS_OK) break;
            reply.reset(static_cast<redisReply*>(raw));
            if (reply && reply->type == REDIS_REPLY_ERROR) {
                reply.reset();
                metrics::StoreError(metrics::StoreFault::redis);
            }
        }
        if (queued < cmds.size() || l.c->err) Failed(!l.c->err);
        metrics::LinkUp(metrics::Link::redis, !l.c->err);
        Release(l);
        return replies;
    }

  private:
    struct Idle {
        ContextPtr c;
        Clock::time_point since;
    };
    struct Lease {
        ContextPtr c;
    };

    ContextPtr Dial(std::string& err) const {
        ContextPtr c(redisConnectWithTimeout(host_.c_str(), port_, kConnectTimeout));
        if (!c) {
            err = "redis: cannot allocate a connection";
            return nullptr;
        }
        if (c->err) {
            err = fmt::format("dial tcp {}:{}: {}", host_, port_, c->errstr);
            return nullptr;
        }
        redisSetTimeout(c.get(), kCommandTimeout);
        if (!password_.empty() && !Command(c.get(), {"AUTH", password_}, err)) return nullptr;
        std::string db = std::to_string(db_);
        if (!Command(c.get(), {"SELECT", db}, err)) return nullptr;
        return c;
    }

    // A connection for one request: the most recently used idle one that is still sound, or a
    // new one. REQUIRES the lease to go back through Release.
    Lease Acquire(std::string& err) {
        for (bool first = true;; first = false) {
            Idle i;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (first && down_) {
                    if (Clock::now() - last_dial_ < kReopenInterval) {
                        err = fmt::format("redis: cache {} not available: {}", name_, down_err_);
                        return {};
                    }
                    last_dial_ = Clock::now();
                }
                if (idle_.empty()) break;
                i = std::move(idle_.back());
                idle_.pop_back();
            }
            // Checked outside the lock: the other tasks need not wait on a system call.
            if (Clock::now() - i.since < kIdleTimeout && StillUsable(i.c.get())) {
                return {std::move(i.c)};
            }
        }
        ContextPtr c = Dial(err);
        std::lock_guard<std::mutex> lock(mu_);
        if (!c) {
            if (down_) down_err_ = err;
            return {};
        }
        down_ = false;
        return {std::move(c)};
    }

    void Release(Lease& l) {
        if (!l.c || l.c->err) return;  // broken: dropped, a new one is made on demand
        std::lock_guard<std::mutex> lock(mu_);
        auto now = Clock::now();
        std::erase_if(idle_, [&](const Idle& i) { return now - i.since >= kIdleTimeout; });
        if (static_cast<int>(idle_.size()) < max_idle.load(std::memory_order_relaxed))
            idle_.push_back({std::move(l.c), now});
        l.c.reset();
    }

    ReplyPtr Run(const std::vector<std::string_view>& argv, std::string& err) {
        Lease l = Acquire(err);
        if (!l.c) {
            Failed(false);
            return nullptr;
        }
        ReplyPtr r = Command(l.c.get(), argv, err);
        if (!r) Failed(!l.c->err);
        metrics::LinkUp(metrics::Link::redis, !l.c->err);
        Release(l);
        return r;
    }

    // A command that failed, on a link that still works (an error reply) or not.
    static void Failed(bool link_up) {
        metrics::StoreError(metrics::StoreFault::redis);
        metrics::LinkUp(metrics::Link::redis, link_up);
    }

    const std::string host_;
    const int port_;
    const std::string password_;
    const int db_;

    std::mutex mu_;
    std::vector<Idle> idle_;  // back: most recently used
    bool down_ = false;       // opening failed and no connection has been made since
    std::string down_err_;
    Clock::time_point last_dial_{};
};

// One command of a read-ahead batch.
struct Op {
    RedisCache* cache;
    std::vector<std::string> argv;
    bool get;  // a GET whose value is kept for this thread
};

// Runs ops in one round trip per server and database; replies in the order of ops.
std::vector<ReplyPtr> RunOps(const std::vector<Op>& ops) {
    std::vector<ReplyPtr> replies(ops.size());
    std::vector<bool> done(ops.size(), false);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (done[i]) continue;
        std::vector<std::size_t> group;
        std::vector<const std::vector<std::string>*> cmds;
        for (std::size_t j = i; j < ops.size(); ++j) {
            if (done[j] || !ops[i].cache->SameDatabase(*ops[j].cache)) continue;
            done[j] = true;
            group.push_back(j);
            cmds.push_back(&ops[j].argv);
        }
        auto got = ops[i].cache->Pipeline(cmds);
        for (std::size_t k = 0; k < group.size(); ++k) replies[group[k]] = std::move(got[k]);
    }
    return replies;
}

void AddReads(const std::vector<ReadAheadEntry>& entries, std::vector<Op>& ops) {
    for (const auto& e : entries) {
        auto* c = dynamic_cast<RedisCache*>(e.cache.get());
        if (c) ops.push_back({c, {"GET", c->Key(e.entry)}, true});
    }
}

// The entries put off by ReadAheadLater join this round trip.
void AddLaterReads(std::vector<Op>& ops) {
    AddReads(read_ahead.later, ops);
    read_ahead.later.clear();
}

void KeepReads(const std::vector<Op>& ops, std::vector<ReplyPtr>& replies) {
    if (read_ahead.depth == 0) return;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const ReplyPtr& r = replies[i];
        if (!ops[i].get || !r) continue;
        if (r->type == REDIS_REPLY_STRING) {
            read_ahead.values[ops[i].argv[1]] = std::string(r->str, r->len);
        } else if (r->type == REDIS_REPLY_NIL) {
            read_ahead.values[ops[i].argv[1]] = std::nullopt;
        }
    }
}

}  // namespace

ReadAheadScope::ReadAheadScope() {
    ++read_ahead.depth;
}

ReadAheadScope::~ReadAheadScope() {
    if (--read_ahead.depth == 0) {
        read_ahead.values.clear();
        read_ahead.later.clear();
    }
}

void ReadAheadLater(const std::vector<ReadAheadEntry>& entries) {
    if (read_ahead.depth == 0) return;
    read_ahead.later.insert(read_ahead.later.end(), entries.begin(), entries.end());
}

void ReadAhead(const std::vector<ReadAheadEntry>& entries) {
    if (read_ahead.depth == 0) return;
    std::vector<Op> ops;
    AddReads(entries, ops);
    AddLaterReads(ops);
    if (ops.empty()) return;
    auto replies = RunOps(ops);
    KeepReads(ops, replies);
}

std::optional<bool> SetNxReadAhead(const CachePtr& mark_cache, std::string_view mark,
                                   std::int64_t ttl_seconds,
                                   const std::vector<ReadAheadEntry>& entries) {
    auto* c = dynamic_cast<RedisCache*>(mark_cache.get());
    if (!c) return std::nullopt;
    if (read_ahead.depth == 0) return c->SetNx(mark, "", ttl_seconds);
    std::vector<Op> ops;
    std::string key = c->Key(mark);
    DropReadAhead(key);
    ops.push_back({c, {"SET", key, "", "NX", "EX", std::to_string(ttl_seconds)}, false});
    AddReads(entries, ops);
    AddLaterReads(ops);
    auto replies = RunOps(ops);
    KeepReads(ops, replies);
    if (!replies[0]) return std::nullopt;
    return replies[0]->type == REDIS_REPLY_STATUS;
}

void Cache::SetMaxIdle(int n) {
    max_idle.store(std::max(n, 3));
}

std::string Cache::Key(std::string_view entry) const {
    std::string k;
    k.reserve(name_.size() + 1 + entry.size());
    k += name_;
    k += ':';
    k += entry;
    return k;
}

std::shared_ptr<Cache> Cache::Open(const std::string& name, const std::string& address,
                                   const std::string& db_num, const std::string& password,
                                   std::string& err, bool quiet) {
    std::string addr = address;
    std::string pass = password;
    if (addr.starts_with("redis://")) addr.erase(0, 8);
    if (auto at = addr.find('@'); at != std::string::npos) {
        pass = addr.substr(0, at);
        addr.erase(0, at + 1);
    }
    if (!quiet) logs::Println(name, addr, db_num);

    std::string host = addr;
    int port = 0;
    std::string port_err;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        port_err = fmt::format("dial tcp {}: missing port in address", addr);
    } else {
        host = addr.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        std::string_view p = std::string_view(addr).substr(colon + 1);
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
            port_err = fmt::format("dial tcp {}: invalid port", addr);
        }
        if (host.empty()) host = "127.0.0.1";
    }

    auto c = std::make_shared<RedisCache>(name, host, port, pass, DbNumber(db_num));
    if (!port_err.empty()) {
        c->MarkDown(port_err);
        err = port_err;
    } else {
        err = c->Start();
    }
    return c;
}

}  // namespace cache
