// The five log channels of the service (general, error, MQTT traffic, readings, mapper), each a
// file under logs/ with daily rotation. Every call may be made from any thread at once: each
// channel serialises its writes, so lines of one file never interleave. Writes are synchronous
// and unbuffered; a record that cannot be written is lost.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logs {

enum class Channel { General, Error, Mqtt, Data, Orm };

// Echo switch: when on, every call also prints to standard output and the mapper's output is not
// routed to its channel. Off in the service.
extern std::atomic<bool> Test;

// Opens the five channels under base_dir (created when missing). Called once at start-up, before
// any other module runs; records written before it are dropped.
void Init(const std::string& base_dir = "logs");

// Writes one record (one line) to a channel with the channel's level tag.
void Write(Channel channel, std::string_view text);

// A label followed by its values, separated by blanks, in one record.
template <class... A>
std::string Join(std::string_view label, const A&... values) {
    std::string out(label);
    ((out += ' ', out += fmt::format("{}", values)), ...);
    return out;
}

template <class... A>
void Println(std::string_view label, const A&... values) {
    Write(Channel::General, Join(label, values...));
}

// The same record to the error channel ("[E]"), then to the general channel ("[I]").
template <class... A>
void PrintlnError(std::string_view label, const A&... values) {
    std::string text = Join(label, values...);
    Write(Channel::Error, text);
    Write(Channel::General, text);
}

void PrintlnMqtt(std::string_view text);
void PrintlnData(std::string_view text);

// The mapper's own output: written as "[ORM]YYYY/MM/DD hh:mm:ss " followed by the line, with no
// level tag; a trailing line feed is dropped.
void OrmPrint(std::string_view line);

}  // namespace logs
