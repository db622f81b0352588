// A named cache in Redis: entries keyed "<name>:<entry>" in one database, each cache with its own
// connection pool (at most 3 idle connections unless raised, an idle one closed after 180 s, no
// limit on those in use). Safe to share between threads. A cache whose opening failed answers every
// request as a failure (every read a miss, every write an error) and keeps the service running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cache {

class Cache;

class Cache {
  public:
    // Opens the cache with the service's Redis settings: a leading "redis://" is dropped and
    // "password@host:port" supplies the password; one connection is made at once (TCP, AUTH when
    // a password is set, SELECT of db_num; text that is not a number selects 0). Unless quiet,
    // the name, address and database number go to the general log first (never the password).
    // On failure err holds the error and the returned cache fails every request; it tries to
    // connect again at most every 30 s, so it recovers once Redis answers.
    static std::shared_ptr<Cache> Open(const std::string& name, const std::string& address,
                                       const std::string& db_num, const std::string& password,
                                       std::string& err, bool quiet = false);
    virtual ~Cache() = default;

    // Raises the idle limit of every pool (never below 3). Set it to the number of tasks that use
    // the caches at once: with fewer idle connections than concurrent users, most requests would
    // connect, AUTH and SELECT anew and close again.
    static void SetMaxIdle(int n);

    const std::string& name() const { return name_; }
    std::string Key(std::string_view entry) const;

    // EXISTS; false on a failure.
    virtual bool Exists(std::string_view entry) = 0;
    // The read of an entry: a hit when GET returns a value. nullopt on a miss or a failure.
    virtual std::optional<std::string> Get(std::string_view entry) = 0;
    // SETEX with a lifetime in whole seconds; the error text, empty on success.
    virtual std::string SetEx(std::string_view entry, std::string_view value,
                              std::int64_t ttl_seconds) = 0;
    // SET NX EX in one step: true when the entry was written, false when it already existed,
    // nullopt on a failure. For marks whose check and set must not race.
    virtual std::optional<bool> SetNx(std::string_view entry, std::string_view value,
                                      std::int64_t ttl_seconds) = 0;
    // DEL; the error text, empty on success. Used only to undo a mark whose message could not be
    // handled, so that the device's resend is handled.
    virtual std::string Del(std::string_view entry) = 0;
    // Remaining lifetime in seconds as TTL reports it (-2 missing, -1 no lifetime, -3 failed);
    // for tests and tools.
    virtual std::int64_t Ttl(std::string_view entry) = 0;

  protected:
    explicit Cache(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

using CachePtr = std::shared_ptr<Cache>;

// Read-ahead: the GETs one task will make next, sent together in one round trip and kept for
// this thread until ReadAheadScope ends. A later Get of such an entry on this thread takes the
// value read ahead (hit or miss) once, instead of asking Redis again; a write of the entry from
// this thread drops it. Outside a scope, read-ahead does nothing. The values are what a Get at the
// time of the read-ahead would have returned; like any cached read they may be overtaken by
// other clients' writes.
class ReadAheadScope {
  public:
    ReadAheadScope();
    ~ReadAheadScope();
    ReadAheadScope(const ReadAheadScope&) = delete;
    ReadAheadScope& operator=(const ReadAheadScope&) = delete;
};

struct ReadAheadEntry {
    CachePtr cache;
    std::string entry;
};

// Reads the entries ahead in one pipelined round trip (one per Redis server and database when the
// caches differ). Failures are not kept: the later Get asks again.
void ReadAhead(const std::vector<ReadAheadEntry>& entries);

// Entries to read ahead with this thread's next read-ahead round trip (ReadAhead or
// SetNxReadAhead), for a lookup that comes later still. A Get of such an entry before that round
// trip simply asks Redis. Does nothing outside a scope.
void ReadAheadLater(const std::vector<ReadAheadEntry>& entries);

// SET NX EX of mark (as Cache::SetNx) sent in the same round trip as the read-ahead of entries.
std::optional<bool> SetNxReadAhead(const CachePtr& mark_cache, std::string_view mark,
                                   std::int64_t ttl_seconds,
                                   const std::vector<ReadAheadEntry>& entries);

}  // namespace cache
