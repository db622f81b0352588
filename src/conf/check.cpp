// The configuration check. Each key is checked as the part of the service that uses it reads it,
// so that what passes here is what the connections and the HTTP listener will accept.
#include "conf/check.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "conf/config.h"
#include "metrics/metrics.h"

namespace conf {

namespace {

bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A decimal integer as the settings read it (optional sign, whole text).
bool IsInteger(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // ParseInt's range: longer texts overflow and read as 0.
    return IsDigits(s) && (ParseInt(s) != 0 || s.find_first_not_of('0') == std::string_view::npos);
}

bool IsPort(std::string_view s) {
    return IsDigits(s) && s.size() <= 5 && ParseInt(s) >= 1 && ParseInt(s) <= 65535;
}

bool IsHost(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
        if (h.empty()) return false;
        for (char c : h) {
            const bool hex =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') return false;
        }
        return true;
    }
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// How an address setting is written: which schemes its client takes, whether the port must be
// given, whether a user-information part ("user:password@") may come first.
struct AddressForm {
    std::vector<std::string_view> schemes;  // empty: no scheme allowed
    bool scheme_required = false;
    bool port_required = true;
    bool userinfo = false;
    bool trailing_slash = false;
};

bool IsAddress(std::string_view v, const AddressForm& form) {
    if (auto p = v.find("://"); p != std::string_view::npos) {
        const std::string_view scheme = v.substr(0, p);
        bool known = false;
        for (auto s : form.schemes) known = known || s == scheme;
        if (!known) return false;
        v.remove_prefix(p + 3);
    } else if (form.scheme_required) {
        return false;
    }
    if (auto at = v.rfind('@'); at != std::string_view::npos) {
        if (!form.userinfo) return false;
        v.remove_prefix(at + 1);
    }
    if (form.trailing_slash && !v.empty() && v.back() == '/') v.remove_suffix(1);
    // host, host:port, [v6] or [v6]:port.
    std::string_view host = v, port;
    const auto close = v.rfind(']');
    const auto colon = v.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
        if (!IsPort(port)) return false;
    } else if (form.port_required) {
        return false;
    }
    return IsHost(host);
}

// The value as it may be shown: any user-information part (it may hold a password) is masked.
std::string Shown(std::string_view v) {
    std::string out;
    std::size_t start = 0;
    // Each comma-separated address of a list on its own.
    while (start <= v.size()) {
        auto end = v.find(',', start);
        if (end == std::string_view::npos) end = v.size();
        std::string_view part = v.substr(start, end - start);
        if (auto at = part.rfind('@'); at != std::string_view::npos) {
            const auto scheme = part.find("://");
            const std::size_t keep =
                scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
            out += std::string(part.substr(0, keep)) + "***" + std::string(part.substr(at));
        } else {
            out += part;
        }
        if (end == v.size()) break;
        out += ',';
        start = end + 1;
    }
    return out;
}

struct Required {
    std::string_view key;
    bool empty_allowed;  // present but empty is a choice (a user without password)
};

const Required kRequired[] = {
    {"HTTPPort", false},
    {"Redis_address", false},
    {"MysqlServer_UrlPort", false},
    {"MysqlServer_Database", false},
    {"MysqlServer_Username", false},
    {"MysqlServer_Password", true},
    {"MqttServer_id", false},
    {"MqttServer_Url", false},
    {"NatsServer_Url", false},
};

// Integer settings the service reads leniently: what a value that does not parse turns into.
struct Lenient {
    std::string_view key;
    std::string_view read_as;
};

const Lenient kIntegers[] = {
    {"MysqlServer_MaxIdleConnections", "0: no idle connection is kept"},
    {"MysqlServer_MaxOpenConnections", "0: no limit, 2 task workers"},
    {"MqttServer_DeadLinkTimeout", "120"},
    {"MqttServer_StopTimeout", "10"},
};

struct Address {
    std::string_view key;
    AddressForm form;
    std::string_view expected;
    bool fatal;
};

const Address kAddresses[] = {
    {"Redis_address", {{"redis"}, false, true, true, false}, "host:port", true},
    {"MysqlServer_UrlPort", {{}, false, false, false, false}, "host:port", true},
    {"MqttServer_Url", {{"tcp", "mqtt"}, false, true, false, false}, "host:port", true},
    {"NatsServer_Url", {{"nats"}, false, false, true, false}, "nats://host:port", true},
    {"CreateAuth_Url", {{"http", "https"}, true, false, false, true}, "http://host:port", false},
};

std::string ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::vector<ConfigProblem> CheckConfig(const Ini& doc, const std::string& file) {
    const std::string mode = RunMode(doc);
    auto value = [&](std::string_view key) { return doc.Lookup(mode, key); };
    std::vector<ConfigProblem> problems;
    auto add = [&](std::string_view key, const std::string& what, bool fatal) {
        problems.push_back({fmt::format("{}: {}: {}", file, key, what), fatal});
    };

    for (const auto& r : kRequired) {
        const auto v = value(r.key);
        if (!v || (v->empty() && !r.empty_allowed)) add(r.key, "missing (required)", true);
    }

    if (const auto v = value("HTTPPort"); v && !v->empty()) {
        if (!IsInteger(*v)) {
            add("HTTPPort", fmt::format("\"{}\" is not an integer", *v), true);
        } else if (!IsPort(*v)) {
            add("HTTPPort", fmt::format("{} is not a TCP port (1-65535)", *v), true);
        }
    }
    for (const auto& i : kIntegers) {
        const auto v = value(i.key);
        if (v && !v->empty() && !IsInteger(*v)) {
            add(i.key, fmt::format("\"{}\" is not an integer (read as {})", *v, i.read_as), false);
        }
    }
    if (const auto v = value("Redis_dbNum"); v && !v->empty() && !IsDigits(*v)) {
        add("Redis_dbNum",
            fmt::format("\"{}\" is not a database number (database 0 would be used)", *v), false);
    }

    for (const auto& a : kAddresses) {
        const auto v = value(a.key);
        if (!v || v->empty()) continue;
        bool ok = true;
        // The NATS client takes a comma-separated list of servers.
        std::string_view rest = *v;
        do {
            const auto comma = a.key == "NatsServer_Url" ? rest.find(',') : std::string_view::npos;
            ok = ok && IsAddress(rest.substr(0, comma), a.form);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (comma != std::string_view::npos && rest.empty()) ok = false;
        } while (ok && !rest.empty());
        if (!ok) {
            add(a.key, fmt::format("\"{}\" is not an address ({})", Shown(*v), a.expected),
                a.fatal);
        }
    }
    if (const auto v = value("Metrics_Address"); v && !v->empty()) {
        std::string why;
        // Not fatal here: the metrics start refuses it with its own line, in the error log too.
        if (!metrics::CheckAddress(*v, why)) {
            add("Metrics_Address", fmt::format("\"{}\": {}", *v, why), false);
        }
    }
    return problems;
}

std::vector<ConfigProblem> CheckConfigFile(const std::string& path, std::string& file_out) {
    file_out = path;
    if (file_out.empty()) {
        std::error_code ec;
        file_out = FindConfigFile(std::filesystem::current_path(ec).string(), ExecutableDir());
        if (file_out.empty()) {
            return {{fmt::format("conf/{}: not found in the working directory nor beside the "
                                 "executable",
                                 ConfigFileName()),
                     true}};
        }
    }
    std::string error;
    const auto doc = Ini::ParseFile(file_out, error);
    if (!doc) return {{error, true}};
    return CheckConfig(*doc, file_out);
}

}  // namespace conf
