// Splitting the delimited texts of notice strategies and accounts ("a|b|", "uuid/name").
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace WarningNotice {

// Every piece between separators, empty ones included: "a||b|" gives a, "", b, "" and an empty
// text gives one empty piece, so that field counts match what the platform's editors write.
inline std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

}  // namespace WarningNotice
