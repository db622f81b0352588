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

// orm::IsPermanent: the classing the store's error counts use too.
inline bool IsPermanent(const orm::Error& e) {
    return orm::IsPermanent(e);
}

}  // namespace models
