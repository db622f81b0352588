// An INI document: "key = value" lines, "[section]" headers, lines before the first header at
// the top level, comments starting with '#' or ';'. Section and key names are matched without
// regard to letter case; a value may be wrapped in double quotes to keep outer blanks. A value
// written twice keeps the last one. Immutable once parsed, so safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace conf {

class Ini {
  public:
    Ini() = default;  // empty: every lookup misses

    // Parses text. A line that is not blank, a comment, a section header or key = value, an
    // unterminated or empty section header, or an empty key makes the whole document invalid:
    // nothing is returned and error names the line ("<name>:<line>: <reason>").
    static std::optional<Ini> Parse(std::string_view text, std::string_view name,
                                    std::string& error);
    // Reads and parses a file; a file that cannot be read is an error as well.
    static std::optional<Ini> ParseFile(const std::string& path, std::string& error);

    // The value of key in section (empty section: the top level).
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // The value of key in section, else at the top level.
    std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;

  private:
    // lower-case section -> lower-case key -> value
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace conf
