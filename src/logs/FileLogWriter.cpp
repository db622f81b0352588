// Rotating log file and the one midnight timer that serves every writer of the process.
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

#include <fmt/format.h>

namespace logs {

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

}  // namespace

system_clock::time_point NextMidnight(system_clock::time_point t) {
    std::tm tm = LocalTm(t);
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(100);
}

// One thread for the midnight rotation of every writer. It holds no writer lock while it waits,
// and never holds its own lock while it rotates a writer (rotation reschedules under the
// writer's lock).
class midnight_timer {
  public:
    static std::shared_ptr<midnight_timer> Shared() {
        static std::mutex mu;
        static std::weak_ptr<midnight_timer> current;
        std::lock_guard<std::mutex> lock(mu);
        auto t = current.lock();
        if (!t) {
            t = std::make_shared<midnight_timer>();
            current = t;
        }
        return t;
    }

    midnight_timer() : thread_([this] { Run(); }) {}

    ~midnight_timer() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void Schedule(FileLogWriter* w, system_clock::time_point deadline) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            due_[w] = deadline;
        }
        cv_.notify_all();
    }

    // After Cancel returns the timer will not touch w again.
    void Cancel(FileLogWriter* w) {
        std::unique_lock<std::mutex> lock(mu_);
        due_.erase(w);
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
            // Re-evaluated at least every minute so a wall-clock step does not delay rotation.
            std::chrono::nanoseconds wait = std::chrono::minutes(1);
            FileLogWriter* fire = nullptr;
            system_clock::time_point deadline;
            for (const auto& [w, d] : due_) {
                auto left = d - w->Now();
                if (left <= std::chrono::nanoseconds::zero()) {
                    fire = w;
                    deadline = d;
                    break;
                }
                wait = std::min<std::chrono::nanoseconds>(wait, left);
            }
            if (fire) {
                due_.erase(fire);
                firing_ = fire;
                lock.unlock();
                fire->OnMidnight(deadline);
                lock.lock();
                firing_ = nullptr;
                cv_.notify_all();
                continue;
            }
            cv_.wait_for(lock, wait);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<FileLogWriter*, system_clock::time_point> due_;
    FileLogWriter* firing_ = nullptr;
    bool stop_ = false;
    std::thread thread_;  // last: started once the members above exist
};

FileLogWriter::FileLogWriter(FileLogOptions options) : options_(std::move(options)) {
    if (options_.daily && options_.midnight_timer) timer_ = midnight_timer::Shared();
}

FileLogWriter::~FileLogWriter() {
    if (timer_) timer_->Cancel(this);
    {
        std::lock_guard<std::mutex> lock(mu_);
        DrainLocked(false);
    }
    if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point FileLogWriter::Now() const {
    return options_.clock ? options_.clock() : system_clock::now();
}

std::string FileLogWriter::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked(false);  // queued records belong to the file open until now
    return OpenLocked(path);
}

std::string FileLogWriter::OpenLocked(const std::string& path) {
    int fd = -1;
    std::int64_t size = 0, lines = 0;
    std::string err = OpenFile(path, fd, size, lines);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    if (!err.empty()) return err;
    size_ = size;
    lines_ = lines;
    auto now = Now();
    open_day_ = LocalTm(now).tm_mday;
    deadline_ = NextMidnight(now);
    if (timer_) timer_->Schedule(this, deadline_);
    return {};
}

namespace {
// Past this much queued, Write waits for the file instead of queueing more.
constexpr std::size_t kMaxPending = 1 << 20;
}  // namespace

void FileLogWriter::Write(std::string_view line) {
    bool lead = false;
    {
        std::lock_guard<std::mutex> q(queue_mu_);
        pending_ += line;
        pending_ends_.push_back(pending_.size());
        lead = !flushing_;
        if (lead) {
            flushing_ = true;
        } else if (pending_.size() < kMaxPending) {
            return;  // the thread writing now writes it next
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked(lead);
}

void FileLogWriter::DrainLocked(bool lead) {
    std::string records;
    std::vector<std::size_t> ends;
    for (;;) {
        records.clear();
        ends.clear();
        {
            std::lock_guard<std::mutex> q(queue_mu_);
            if (pending_.empty()) {
                if (lead) flushing_ = false;
                return;
            }
            records.swap(pending_);
            ends.swap(pending_ends_);
        }
        WriteLocked(records, ends);
    }
}

void FileLogWriter::WriteLocked(std::string_view records, const std::vector<std::size_t>& ends) {
    if (fd_ < 0) return;
    const int today = options_.daily ? LocalTm(Now()).tm_mday : 0;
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
    for (std::size_t end : ends) {
        const bool due = lines_ >= options_.max_lines || size_ >= options_.max_size ||
                         (options_.daily && today != open_day_);
        if (due) {
            write_all(records.substr(run_start, record_start - run_start));
            run_start = record_start;
            RotateLocked();
            if (fd_ < 0) return;
        }
        const std::string_view record = records.substr(record_start, end - record_start);
        // Counted as the run grows, so that the checks above see the records before them.
        size_ += static_cast<std::int64_t>(record.size());
        lines_ += std::count(record.begin(), record.end(), '\n');
        record_start = end;
    }
    write_all(records.substr(run_start));
}

void FileLogWriter::Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked(false);
}

std::string FileLogWriter::Rotate() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked(false);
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
    auto now = Now();
    open_day_ = LocalTm(now).tm_mday;
    deadline_ = NextMidnight(now);
    if (timer_) timer_->Schedule(this, deadline_);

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
    DrainLocked(false);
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
