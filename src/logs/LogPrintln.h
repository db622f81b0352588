// The five log channels of the service (general, error, MQTT traffic, readings, mapper), each a
// file under logs/ with daily rotation. Every call may be made from any thread at once; lines of
// one file never interleave and keep the order of the calls. A call queues its record, which one
// background thread writes, in a batch, within 100 ms (see FileLogWriter.h); Flush, and a
// return from main, write what is queued. A record that cannot be written is lost, and so are
// those queued when the process dies without Flush.
//
// A record is one line: "YYYY/MM/DD hh:mm:ss.mmm " (local time), the level tag ("[I]" or "[E]";
// none on the mapper channel), two blanks, the text.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logs {

enum class Channel { General, Error, Mqtt, Data, Orm };

// Echo switch: when on, every call also prints to standard output and the mapper's output is not
// routed to its channel. Off in the service.
extern std::atomic<bool> Test;

// Opens the five channels under base_dir (created when missing): logx/, logxE/, Mqtt/, Data/,
// Orm/, each with the file logx.log. A file that cannot be opened is reported once on standard
// error ("logs.BeeLogger.SetLogger: <error>") and its channel drops its records. Called once at
// start-up, before any other module runs; records written before it are dropped. Calling it
// again reopens the channels (tests use a directory of their own).
void Init(const std::string& base_dir = "logs");

// Returns once every record logged before the call is in its file. REQUIRED before the process
// leaves without running static destructors (_Exit), or the records of the last moments are lost.
void Flush();

// Writes one record (one line) to a channel with the channel's level tag.
void Write(Channel channel, std::string_view text);

// The text of a Println record: when the leading text holds format verbs (%s, %d, %v, ...) they
// are filled with the values in order, "%%" gives "%"; values left over (all of them when there
// is no verb) follow, each after one blank. A trailing line feed is dropped.
std::string Render(std::string_view text, const std::vector<std::string>& values);

// A label (or format) followed by its values, in one record.
template <class... A>
std::string Join(std::string_view label, const A&... values) {
    return Render(label, std::vector<std::string>{fmt::format("{}", values)...});
}

namespace detail {
void PrintlnText(std::string_view text);
void PrintlnErrorText(std::string_view text);
}  // namespace detail

// General channel, "[I]".
template <class... A>
void Println(std::string_view label, const A&... values) {
    detail::PrintlnText(Join(label, values...));
}

// The same record to the error channel ("[E]"), then to the general channel ("[I]").
template <class... A>
void PrintlnError(std::string_view label, const A&... values) {
    detail::PrintlnErrorText(Join(label, values...));
}

// MQTT traffic channel, "[I]"; the text is written unchanged.
void PrintlnMqtt(std::string_view text);
// Readings channel, "[I]"; the text is written unchanged.
void PrintlnData(std::string_view text);

// The mapper's own output: written as "[ORM]YYYY/MM/DD hh:mm:ss " followed by the line, with no
// level tag; a trailing line feed is dropped.
void OrmPrint(std::string_view line);

// "YYYY/MM/DD hh:mm:ss.mmm " of the current local time (24 characters, the blank included).
std::string Stamp();

// For tests only: where the time stamps of records (and the mapper's own stamp) come from; null
// restores the system clock. Rotation of the files keeps the system clock. Safe to call while
// other threads write, but their records may carry either clock's time.
using StampClock = std::chrono::system_clock::time_point (*)();
void SetStampClockForTests(StampClock clock);

}  // namespace logs
