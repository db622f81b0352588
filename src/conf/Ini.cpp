// INI parsing for the configuration file.
#include "conf/Ini.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace conf {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<Ini> Ini::Parse(std::string_view text, std::string_view name, std::string& error) {
    // Strips a leading UTF-8 byte order mark so it does not become part of the first key or
    // header.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark
    Ini ini;
    // Creates the top level up front, so it exists even when the text has no lines before its
    // first header.
    ini.sections_[""];
    std::string section;
    int number = 0;
    while (!text.empty()) {
        // Counts every line from 1, including blank and comment lines, so error positions match
        // the file.
        ++number;
        auto nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // A final line without a newline is still read, and the loop then ends.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::string_view line = Trim(raw);
        // Comments are recognised only at the start of a line, so a '#' after a value stays in the
        // value.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        auto fail = [&](std::string_view reason) {
            error = fmt::format("{}:{}: {}", name, number, reason);
            return std::nullopt;
        };
        if (line[0] == '[') {
            if (line.back() != ']') return fail("section header without closing ']'");
            // "[]" reaches here and fails as empty, while "[" has already failed the closing
            // check.
            std::string_view title = Trim(line.substr(1, line.size() - 2));
            if (title.empty()) return fail("empty section name");
            section = Lower(title);
            // Registers the section even when it has no keys; a repeated header reopens the same
            // map.
            ini.sections_[section];
            continue;
        }
        // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return fail("expected key = value");
        std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) return fail("empty key name");
        std::string_view value = Trim(line.substr(eq + 1));
        // Quotes are removed only when they are at both ends, and the blanks inside them are kept.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        ini.sections_[section][Lower(key)] = std::string(value);
    }
    return ini;
}

std::optional<Ini> Ini::ParseFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = fmt::format("{}: cannot be read", path);
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    // An empty file is not an error here; it parses to a document with only the top level.
    if (in.bad()) {
        error = fmt::format("{}: cannot be read", path);
        return std::nullopt;
    }
    return Parse(buf.str(), path, error);
}

std::optional<std::string> Ini::Get(std::string_view section, std::string_view key) const {
    auto s = sections_.find(Lower(section));
    if (s == sections_.end()) return std::nullopt;
    auto k = s->second.find(Lower(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

std::optional<std::string> Ini::Lookup(std::string_view section, std::string_view key) const {
    // A key found in the section wins even when its value is empty.
    if (!section.empty()) {
        if (auto v = Get(section, key)) return v;
    }
    return Get("", key);
}

}  // namespace conf
