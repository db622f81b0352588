// A log file that rotates itself: by line count, by size, when the local day changes, and at
// local midnight through one background timer shared by every writer of the process. Rotated
// files are named <path without .log>.YYYY-MM-DD.NNN.log (lowest free NNN from 001), made
// read-only (0440), and files of the same base name older than the retention are deleted after
// each rotation.
//
// Thread safety: all operations may be called from any thread at once; records and rotations of
// one writer are serialised under its own lock, so the lines of one file never interleave.
// Writes are unbuffered: a record is in the file when Write returns, except while another thread
// is writing to the file; then the record is queued and that thread writes it, with the others
// queued meanwhile, in one system call as soon as its own write returns (records keep the order
// in which Write was called, and a queue past 1 MiB makes Write wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logs {

struct FileLogOptions {
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    std::int64_t max_lines = 10'000'000;
    std::int64_t max_size = 268'435'456;  // 256 MiB
    std::chrono::seconds max_age = std::chrono::hours(24 * 7);
    bool daily = true;           // rotate on a day change and at midnight
    bool midnight_timer = true;  // the background timer (off: only writes rotate)
    // Where "now" comes from; the system clock when empty. Tests move it to midnight.
    Clock clock = {};
};

class midnight_timer;

class FileLogWriter {
  public:
    explicit FileLogWriter(FileLogOptions options = {});
    ~FileLogWriter();
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    // Opens (or reopens) the writer on path, creating missing directories and the file (0660).
    // The line count of an existing file is resumed. Returns the error text on failure, after
    // which records are dropped until a later Open succeeds.
    std::string Open(const std::string& path);

    // Appends one record; line should end with a line feed. Rotates first when the file is full
    // or the day has changed. Dropped when the writer is not open.
    void Write(std::string_view line);

    // Returns once every record handed to Write before the call is in the file (records queued
    // behind another thread's write included).
    void Flush();

    // Rotates now. Returns the error text when the rotation failed (also printed to standard
    // error as FileLogWriter("path"): error); the writer then goes on in its current file.
    std::string Rotate();

    bool IsOpen() const;
    std::string Path() const;
    std::int64_t Lines() const;
    std::int64_t Size() const;
    // When the midnight timer fires for the current file (local midnight after opening + 100ns).
    std::chrono::system_clock::time_point MidnightDeadline() const;

  private:
    friend class midnight_timer;

    std::chrono::system_clock::time_point Now() const;
    std::string OpenLocked(const std::string& path);
    void DrainLocked(bool lead);
    void WriteLocked(std::string_view records, const std::vector<std::size_t>& ends);
    std::string RotateLocked();
    void RemoveOldLocked();
    void OnMidnight(std::chrono::system_clock::time_point deadline);

    const FileLogOptions options_;
    std::shared_ptr<midnight_timer> timer_;
    mutable std::mutex mu_;
    std::string path_;
    int fd_ = -1;
    std::int64_t lines_ = 0;
    std::int64_t size_ = 0;
    int open_day_ = 0;  // local day of month when the file was opened
    std::chrono::system_clock::time_point deadline_{};

    // Records handed in while a thread writes (guarded by queue_mu_, taken after mu_ if both).
    std::mutex queue_mu_;
    std::string pending_;
    std::vector<std::size_t> pending_ends_;  // end offset of each record in pending_
    bool flushing_ = false;                  // a thread is writing the queue out
};

// Local midnight following t, plus 100ns.
std::chrono::system_clock::time_point NextMidnight(std::chrono::system_clock::time_point t);

}  // namespace logs
