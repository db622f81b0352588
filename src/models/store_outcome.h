// The outcome of a store read, and the classing of store errors. A read that failed must never
// pass for a row that does not exist: a handler that took it so would discard, answer or insert
// on the strength of a lookup that never happened. Reads therefore say Found::Yes, Found::No or
// Found::Error, and callers decide on each.
#pragma once

#include <string>

#include "orm/orm.h"

namespace models {

enum class Found { Yes, No, Error };

// The outcome of a mapper read: Yes without an error, No for "no row", Error for anything else.
inline Found FoundOf(const orm::Error& e) {
    if (!e) return Found::Yes;
    return e.no_row ? Found::No : Found::Error;
}

// True for failures that no resend of the same message can cure: no such table, a table name the
// server cannot hold, and data exceptions (SQLSTATE class 22: a value too long, out of range or
// malformed). Anything else (the server unreachable, a lost connection, a lock wait time-out, too
// many connections, a statement refused for the moment) may pass and counts as transient.
inline bool IsPermanent(const orm::Error& e) {
    constexpr unsigned kNoSuchTable = 1146;
    constexpr unsigned kIdentifierTooLong = 1059;
    constexpr unsigned kWrongTableName = 1103;
    if (e.code == kNoSuchTable || e.code == kIdentifierTooLong || e.code == kWrongTableName)
        return true;
    // The message reads "Error <code> (<SQLSTATE>): ...".
    const auto open = e.message.find(" (");
    return open != std::string::npos && e.message.compare(open + 2, 2, "22") == 0;
}

}  // namespace models
