// The root page controller and its tiny template substitution.
#include "controllers/default.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "logs/LogPrintln.h"

namespace controllers {

MainController::MainController(std::string view_dir) : view_dir_(std::move(view_dir)) {}

// The request is not used. The whole template is read on every call, so edits to index.tpl show up
// without a restart.
void MainController::Get(const httplib::Request&, httplib::Response& res) const {
    std::string path = view_dir_ + "/index.tpl";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // This is true when the file could not be opened. The reply stays 200 with an empty HTML body
    // rather than an error status.
    if (!in || in.bad()) {
        Console("[E]", "template " + path + " cannot be read");
        res.status = 200;
        res.set_content("", "text/html; charset=utf-8");
        return;
    }
    res.status = 200;
    res.set_content(RenderTemplate(text.str(), {{"Website", std::string(kWebsite)},
                                                {"Email", std::string(kEmail)}}),
                    "text/html; charset=utf-8");
}

// Only these five characters are replaced, and the quotes use numeric entities. Every other byte,
// including non-ASCII bytes, is copied unchanged.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The scan looks for "{{", then the next "}}" after it. An unmatched "{{" ends the scan, and the
// rest of the template is copied as written. Example: "{{ .Email }}" has inner " .Email ", trimmed
// to ".Email", so the lookup key is "Email". "{{Email}}" and "{{.}}" are kept verbatim.
std::string RenderTemplate(std::string_view tpl, const std::map<std::string, std::string>& values) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto open = tpl.find("{{", pos);
        if (open == std::string_view::npos) break;
        auto close = tpl.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        std::string_view inner = tpl.substr(open + 2, close - open - 2);
        // Only spaces are trimmed, not tabs. An empty or all-blank inner part gives an empty name,
        // which never matches.
        auto b = inner.find_first_not_of(' ');
        auto e = inner.find_last_not_of(' ');
        std::string_view name =
            b == std::string_view::npos ? std::string_view{} : inner.substr(b, e - b + 1);
        out.append(tpl.substr(pos, open - pos));
        auto it = name.size() > 1 && name[0] == '.' ? values.find(std::string(name.substr(1)))
                                                    : values.end();
        if (it != values.end()) {
            out += HtmlEscape(it->second);
        } else {
            out.append(tpl.substr(open, close + 2 - open));
        }
        // Scanning resumes after "}}", so text between the braces of a kept placeholder is never
        // searched again.
        pos = close + 2;
    }
    out.append(tpl.substr(pos));
    return out;
}

// The line is built whole and written with a single fwrite, then flushed, so it reaches standard
// output at once. Its layout is stamp, level, two spaces, text.
void Console(std::string_view level, std::string_view text) {
    std::string line = logs::Stamp();
    line += level;
    line += "  ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace controllers
