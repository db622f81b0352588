// The local server stack as the benchmark sees it: the addresses and passwords that
// scripts/stack.sh writes to .stack/env. Plain data, read once; safe to share between threads.
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace bench {

struct StackSettings {
    std::string mysql_host = "127.0.0.1";
    int mysql_port = 0;
    std::string mysql_user, mysql_password;
    int redis_port = 0;
    std::string redis_password;
    int nats_port = 0;
    int mqtt_port = 0;
};

// Reads the KEY=VALUE lines of path. Returns false (and the reason in err) when the file is
// missing or lacks a port.
inline bool LoadStackSettings(const std::string& path, StackSettings& out, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read " + path + " (is the stack running? bash scripts/stack.sh start)";
        return false;
    }
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto port = [&](const char* key) {
        try {
            return std::stoi(kv[key]);
        } catch (...) {
            return 0;
        }
    };
    out.mysql_host = kv.count("STACK_MYSQL_HOST") ? kv["STACK_MYSQL_HOST"] : "127.0.0.1";
    out.mysql_port = port("STACK_MYSQL_PORT");
    out.mysql_user = kv["STACK_MYSQL_USER"];
    out.mysql_password = kv["STACK_MYSQL_PASSWORD"];
    out.redis_port = port("STACK_REDIS_PORT");
    out.redis_password = kv["STACK_REDIS_PASSWORD"];
    out.nats_port = port("STACK_NATS_PORT");
    out.mqtt_port = port("STACK_MQTT_PORT");
    if (out.mysql_port == 0 || out.redis_port == 0 || out.nats_port == 0) {
        err = path + " lacks the stack's ports";
        return false;
    }
    return true;
}

}  // namespace bench
