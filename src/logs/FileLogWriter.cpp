// Rotating log file, and the one thread that writes and rotates every writer of the process.
#include "logs/FileLogWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace logs {

using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

std::tm LocalTm(system_clock::time_point t) {
    std::time_t secs = system_clock::to_time_t(t);
    // to_time_t may round up; the calendar day must follow the floor of the instant.
    if (system_clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Opens path for appending, creating it with mode 0660 when missing (whatever the umask), and
// measures what it already holds.
std::string OpenFile(const std::string& path, int& fd, std::int64_t& size, std::int64_t& lines) {
    std::error_code ec;
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return fmt::format("mkdir {}: {}", dir.string(), ec.message());

    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (f >= 0) {
        ::fchmod(f, 0660);
    } else if (errno == EEXIST) {
        f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (f < 0) return ErrnoText("open", path, errno);

    struct stat st {};
    if (::fstat(f, &st) != 0) {
        int err = errno;
        ::close(f);
        return ErrnoText("stat", path, err);
    }
    std::int64_t count = 0;
    if (st.st_size > 0) {
        int r = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (r >= 0) {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(r, buf, sizeof buf)) > 0) count += std::count(buf, buf + n, '\n');
            ::close(r);
        }
    }
    fd = f;
    size = st.st_size;
    lines = count;
    return {};
}

// Queue buffers up to this size are kept for the next batch.
constexpr std::size_t kKeptBuffer = 1 << 20;

}  // namespace

system_clock::time_point NextMidnight(system_clock::time_point t) {
    std::tm tm = LocalTm(t);
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(100);
}

// The one thread that writes the queued records of every writer and rotates them at midnight.
// It holds no writer lock while it waits, and never holds its own lock while it works on a
// writer (a rotation reschedules under the writer's lock).
class background_writer {
  public:
    static std::shared_ptr<background_writer> Shared() {
        static std::mutex mu;
        static std::weak_ptr<background_writer> current;
        std::lock_guard<std::mutex> lock(mu);
        auto t = current.lock();
        if (!t) {
            t = std::make_shared<background_writer>();
            current = t;
        }
        return t;
    }

    background_writer() : thread_([this] { Run(); }) {}

    ~background_writer() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Rotates w at deadline (by w's clock), replacing the deadline set before.
    void Schedule(FileLogWriter* w, system_clock::time_point deadline) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            midnights_[w] = deadline;
        }
        cv_.notify_all();
    }

    // Writes w's queue out at `when` at the latest.
    void WriteBy(FileLogWriter* w, steady_clock::time_point when) {
        std::lock_guard<std::mutex> lock(mu_);
        auto [it, added] = writes_.try_emplace(w, when);
        if (!added && when < it->second) it->second = when;
        // Awake, the thread sees the entry before it waits again; asleep, only a wake-up
        // earlier than its own needs a call into the kernel.
        if (when < wake_) cv_.notify_all();
    }

    // After Cancel returns the thread will not touch w again.
    void Cancel(FileLogWriter* w) {
        std::unique_lock<std::mutex> lock(mu_);
        midnights_.erase(w);
        writes_.erase(w);
        cv_.wait(lock, [&] { return firing_ != w; });
    }

  private:
    void Run() {
        // Started before main can block the stop signals: they must not land on this thread.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            const auto now = steady_clock::now();
            // Re-evaluated at least every minute so a wall-clock step does not delay rotation.
            steady_clock::time_point wake = now + std::chrono::minutes(1);
            FileLogWriter* fire = nullptr;
            bool midnight = false;
            system_clock::time_point deadline;
            for (const auto& [w, when] : writes_) {
                if (when <= now) {
                    fire = w;
                    break;
                }
                wake = std::min(wake, when);
            }
            for (auto it = midnights_.begin(); !fire && it != midnights_.end(); ++it) {
                auto left = it->second - it->first->Now();
                if (left <= std::chrono::nanoseconds::zero()) {
                    fire = it->first;
                    midnight = true;
                    deadline = it->second;
                    break;
                }
                wake =
                    std::min(wake, now + std::chrono::duration_cast<steady_clock::duration>(left));
            }
            if (fire) {
                (midnight ? midnights_.erase(fire) : writes_.erase(fire));
                firing_ = fire;
                lock.unlock();
                if (midnight) {
                    fire->OnMidnight(deadline);
                } else {
                    fire->Flush();
                }
                lock.lock();
                firing_ = nullptr;
                cv_.notify_all();
                continue;
            }
            wake_ = wake;
            cv_.wait_until(lock, wake);
            wake_ = steady_clock::time_point::min();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<FileLogWriter*, system_clock::time_point> midnights_;
    std::map<FileLogWriter*, steady_clock::time_point> writes_;
    FileLogWriter* firing_ = nullptr;
    steady_clock::time_point wake_ = steady_clock::time_point::min();  // min while awake
    bool stop_ = false;
    std::thread thread_;  // last: started once the members above exist
};

FileLogWriter::FileLogWriter(FileLogOptions options)
    : options_(std::move(options)), thread_(background_writer::Shared()) {}

FileLogWriter::~FileLogWriter() {
    thread_->Cancel(this);
    {
        std::lock_guard<std::mutex> lock(mu_);
        DrainLocked();
    }
    if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point FileLogWriter::Now() const {
    return options_.clock ? options_.clock() : system_clock::now();
}

std::string FileLogWriter::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();  // queued records belong to the file open until now
    return OpenLocked(path);
}

std::string FileLogWriter::OpenLocked(const std::string& path) {
    int fd = -1;
    std::int64_t size = 0, lines = 0;
    std::string err = OpenFile(path, fd, size, lines);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    {
        std::lock_guard<std::mutex> q(queue_mu_);
        accepting_ = err.empty();
        queue_path_ = path;
    }
    if (!err.empty()) return err;
    size_ = size;
    lines_ = lines;
    SetDayLocked(Now());
    return {};
}

void FileLogWriter::SetDayLocked(system_clock::time_point now) {
    std::tm tm = LocalTm(now);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    day_start_ = system_clock::from_time_t(std::mktime(&tm));
    deadline_ = NextMidnight(now);
    day_end_ = deadline_ - std::chrono::nanoseconds(100);
    if (options_.daily && options_.midnight_timer) thread_->Schedule(this, deadline_);
}

void FileLogWriter::Write(std::string_view line) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> q(queue_mu_);
        if (!accepting_) return;
        // A record larger than the bound still goes into an empty queue: a device's whole
        // payload is one traffic record, and dropping it every time would hide it for good.
        if (!pending_.empty() && pending_.size() + line.size() > options_.max_pending) {
            if (dropped_++ == 0) {
                std::fprintf(stderr,
                             "FileLogWriter(\"%s\"): %zu bytes wait to be written, records are "
                             "dropped until they are\n",
                             queue_path_.c_str(), pending_.size());
            }
            return;
        }
        pending_ += line;
        // Taken under the queue's lock, so the times follow the order of the records.
        queued_.push_back({pending_.size(), Now()});
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule) thread_->WriteBy(this, steady_clock::now() + options_.delay);
}

void FileLogWriter::DrainLocked() {
    std::string records = std::move(spare_);
    std::vector<Queued> queued = std::move(spare_queued_);
    for (;;) {
        records.clear();
        queued.clear();
        {
            std::lock_guard<std::mutex> q(queue_mu_);
            if (pending_.empty()) {
                scheduled_ = false;
                break;
            }
            records.swap(pending_);
            queued.swap(queued_);
        }
        WriteLocked(records, queued);
        // Records dropped while this batch was being written belong to the same stall.
        std::int64_t dropped = 0;
        {
            std::lock_guard<std::mutex> q(queue_mu_);
            dropped = std::exchange(dropped_, 0);
        }
        if (dropped > 0) {
            std::fprintf(stderr, "FileLogWriter(\"%s\"): %lld records dropped\n", path_.c_str(),
                         static_cast<long long>(dropped));
        }
    }
    // The buffers go back to the queue in turn; one that a burst made large is let go.
    if (records.capacity() <= kKeptBuffer) spare_ = std::move(records);
    if (queued.capacity() * sizeof(Queued) <= kKeptBuffer) spare_queued_ = std::move(queued);
}

void FileLogWriter::WriteLocked(std::string_view records, const std::vector<Queued>& queued) {
    if (fd_ < 0) return;
    auto write_all = [this](std::string_view run) {
        const char* p = run.data();
        std::size_t left = run.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the records are lost; nothing else can be done from here
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    };
    // Whole records go to one file: a rotation falls between records, never inside one.
    std::size_t run_start = 0, record_start = 0;
    for (const Queued& q : queued) {
        const bool due = lines_ >= options_.max_lines || size_ >= options_.max_size ||
                         (options_.daily && (q.at >= day_end_ || q.at < day_start_));
        if (due) {
            write_all(records.substr(run_start, record_start - run_start));
            run_start = record_start;
            RotateLocked();
            if (fd_ < 0) return;
        }
        const std::string_view record = records.substr(record_start, q.end - record_start);
        // Counted as the run grows, so that the checks above see the records before them.
        size_ += static_cast<std::int64_t>(record.size());
        lines_ += std::count(record.begin(), record.end(), '\n');
        record_start = q.end;
    }
    write_all(records.substr(run_start));
}

void FileLogWriter::Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
}

std::string FileLogWriter::Rotate() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    return RotateLocked();
}

std::string FileLogWriter::RotateLocked() {
    auto fail = [&](std::string err) {
        std::fprintf(stderr, "FileLogWriter(\"%s\"): %s\n", path_.c_str(), err.c_str());
        return err;
    };
    if (fd_ < 0) return fail("not open");

    std::string_view stem = path_;
    std::string_view suffix = ".log";
    if (stem.size() >= suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix) {
        stem.remove_suffix(suffix.size());
    }
    std::tm tm = LocalTm(Now());
    std::string target;
    for (int num = 1; num <= 999; ++num) {
        std::string name = fmt::format("{}.{:04}-{:02}-{:02}.{:03}.log", stem, tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, num);
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
            target = std::move(name);
            break;
        }
    }
    if (target.empty()) return fail("Cannot find free log number to rename " + path_);

    if (::rename(path_.c_str(), target.c_str()) != 0) {
        return fail(ErrnoText("rename", path_, errno));
    }
    ::chmod(target.c_str(), 0440);

    // Until the new file is open the old descriptor (now the rotated file) keeps the records.
    int fd = -1;
    std::int64_t size = 0, lines = 0;
    std::string err = OpenFile(path_, fd, size, lines);
    if (!err.empty()) return fail(err);
    ::close(fd_);
    fd_ = fd;
    size_ = size;
    lines_ = lines;
    SetDayLocked(Now());

    RemoveOldLocked();
    return {};
}

void FileLogWriter::RemoveOldLocked() {
    namespace fs = std::filesystem;
    fs::path p(path_);
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::string base = p.stem().string();  // "logx" of logx.log
    auto limit = Now() - options_.max_age;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0) {
            continue;
        }
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        auto mtime = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < limit) ::unlink(entry.path().c_str());
    }
}

void FileLogWriter::OnMidnight(system_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    // A file opened since (rotated on a write) has its own deadline; this one is stale.
    if (fd_ < 0 || deadline != deadline_) return;
    RotateLocked();
}

bool FileLogWriter::IsOpen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fd_ >= 0;
}

std::string FileLogWriter::Path() const {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
}

std::int64_t FileLogWriter::Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::int64_t FileLogWriter::Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return size_;
}

system_clock::time_point FileLogWriter::MidnightDeadline() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deadline_;
}

}  // namespace logs
