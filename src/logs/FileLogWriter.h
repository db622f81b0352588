// A log file that rotates itself: by line count, by size, when the local day changes, and at
// local midnight. Rotated files are named <path without .log>.YYYY-MM-DD.NNN.log (lowest free NNN
// from 001), made read-only (0440), and files of the same base name older than the retention are
// deleted after each rotation.
//
// Records are written in batches by one background thread shared by every writer of the process
// (which also runs the midnight rotation): Write only queues the record, and the thread writes
// the queue in one system call at most `delay` after the first record of the batch was queued.
// Flush, Rotate, Open and the destructor write the queue first. Records keep the order in which
// Write was called, and each goes to the file of the day on which it was queued, whenever it is
// written. A record queued when the process dies without Flush (a crash) is lost.
//
// The queue is bounded (`max_pending` bytes or one record, plus as much in the batch being
// written): past it records are dropped, which is reported on standard error once when it starts and with the
// count once the batch in hand is written, so that a stuck disk neither grows memory without
// limit nor stops the callers.
//
// Thread safety: all operations may be called from any thread at once; the lines of one file
// never interleave.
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
    bool midnight_timer = true;  // rotate at midnight without a write (off: only writes rotate)
    // Longest a queued record waits for its batch to be written.
    std::chrono::milliseconds delay{50};
    // Most bytes queued; records past it are dropped, but an empty queue takes any record. As
    // much as the inbound queue may hold, so the traffic lines of a full inbound queue fit.
    std::size_t max_pending = 64 << 20;
    // Where "now" comes from; the system clock when empty. Tests move it to midnight.
    Clock clock = {};
};

class background_writer;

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

    // Queues one record; line should end with a line feed. When it is written, the file is
    // rotated first if it is full or the record was queued on a later day than the file was
    // opened. Dropped when the writer is not open or the queue is full.
    void Write(std::string_view line);

    // Returns once every record handed to Write before the call is in the file.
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
    friend class background_writer;

    // A queued record: where it ends in the queue's text and when it was queued.
    struct Queued {
        std::size_t end;
        std::chrono::system_clock::time_point at;
    };

    std::chrono::system_clock::time_point Now() const;
    std::string OpenLocked(const std::string& path);
    void SetDayLocked(std::chrono::system_clock::time_point now);
    void DrainLocked();
    void WriteLocked(std::string_view records, const std::vector<Queued>& queued);
    std::string RotateLocked();
    void RemoveOldLocked();
    void OnMidnight(std::chrono::system_clock::time_point deadline);

    const FileLogOptions options_;
    std::shared_ptr<background_writer> thread_;
    mutable std::mutex mu_;  // the file; taken before queue_mu_ when both are held
    std::string path_;
    int fd_ = -1;
    std::int64_t lines_ = 0;
    std::int64_t size_ = 0;
    // The local day the file was opened on: [day_start_, day_end_).
    std::chrono::system_clock::time_point day_start_{}, day_end_{};
    std::chrono::system_clock::time_point deadline_{};  // of the midnight rotation
    std::string spare_;  // the last batch's buffers, for the queue to reuse
    std::vector<Queued> spare_queued_;

    std::mutex queue_mu_;
    std::string pending_;
    std::vector<Queued> queued_;
    bool accepting_ = false;    // open
    std::string queue_path_;    // the path, for the report of a full queue
    bool scheduled_ = false;    // the thread has been asked to write the queue
    std::int64_t dropped_ = 0;  // records dropped since the queue was last full
};

// Local midnight following t, plus 100ns.
std::chrono::system_clock::time_point NextMidnight(std::chrono::system_clock::time_point t);

}  // namespace logs
