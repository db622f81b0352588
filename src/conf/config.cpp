// The settings and their loader.
#include "conf/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace conf {

// Plain globals written only by LoadFrom. The integer settings start at 0, except the two MQTT
// timeouts, which start at their defaults so they hold a usable value even before any load.
std::int64_t HTTPPort = 0;
std::string appname;
std::string Redis_address;
std::string Redis_password;
std::string Redis_dbNum;
std::string MysqlServer_UrlPort;
std::string MysqlServer_Database;
std::string MysqlServer_Username;
std::string MysqlServer_Password;
std::int64_t MysqlServer_MaxIdleConnections = 0;
std::int64_t MysqlServer_MaxOpenConnections = 0;
std::string MqttServer_id;
std::string MqttServer_Url;
std::string MqttServer_Username;
std::string MqttServer_Password;
std::string MqttServer_ClientID;
std::int64_t MqttServer_DeadLinkTimeout = kDeadLinkTimeoutDefault;
std::int64_t MqttServer_StopTimeout = kStopTimeoutDefault;
std::string NatsServer_Url;
std::string Metrics_Address;
std::string CreateAuth_Url;
std::string Wx_TemplateId_T;
std::string Wx_TemplateId_H;
std::string Wx_TemplateId_D;
std::string Sms_TemplateCode_T;
std::string Sms_TemplateCode_H;
std::string Sms_TemplateCode_D;
std::string Voice_TemplateId;
std::string Voice_DisplayNbr;

// One fixed entry, 1, set when the program starts and never read from the configuration file.
const std::vector<std::int64_t> EWarningAdmin = {1};

namespace {

// The framework configuration: read again after start-up (the MQTT session reads HTTPPort), so
// it is guarded although it only changes during start-up.
std::mutex framework_mu;
// Default-constructed (empty) until LoadFrom copies a document in or LoadFrameworkFile replaces
// it; it is read only through FrameworkString, always under framework_mu.
Ini framework;

// An unset variable and one set to an empty text both give "", and every caller treats that as no
// run mode.
std::string RunModeEnv() {
    const char* v = std::getenv(kRunModeEnv);
    return v ? std::string(v) : std::string();
}

// /proc/self/exe is Linux's link to the running executable; any error reading it gives "", which
// FindConfigFile then skips.
std::string ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

// std::from_chars takes a leading '-' but not '+', so a '+' is removed by hand. The digit test
// after it stops "+-5" from reading as -5. Traced: "+42" gives 42, "+-5" gives 0, "12a" gives 0
// (the parse stops before the end), " 5" gives 0 (no blank is skipped), "" gives 0, and a value
// past the int64 range gives 0 (result_out_of_range).
std::int64_t ParseInt(std::string_view text) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Failure and a real "0" both return 0, so a caller cannot tell them apart from the result
    // alone.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

std::string ConfigFileName() {
    std::string mode = RunModeEnv();
    // For example RUNMODE=dev gives "dev.app.conf".
    return mode.empty() ? "app.conf" : mode + ".app.conf";
}

std::string FindConfigFile(const std::string& work_dir, const std::string& exe_dir) {
    namespace fs = std::filesystem;
    std::string name = ConfigFileName();
    std::error_code ec;
    // The working directory is tried first, so its file wins over one beside the executable. An
    // error from exists counts as the file being absent.
    for (const auto& dir : {work_dir, exe_dir}) {
        if (dir.empty()) continue;
        fs::path p = fs::path(dir) / "conf" / name;
        if (fs::exists(p, ec)) return p.string();
    }
    return {};
}

std::string RunMode(const Ini& doc) {
    std::string mode = RunModeEnv();
    if (!mode.empty()) return mode;
    // Get with section "" reads only the top level, so a RunMode written inside a section is
    // ignored. An empty value falls through to "prod".
    if (auto v = doc.Get("", "RunMode"); v && !v->empty()) return *v;
    return "prod";
}

void LoadFrom(const Ini& doc) {
    std::string mode = RunMode(doc);
    // text: a missing key becomes "". integer: a missing key therefore reaches ParseInt as "" and
    // reads as 0.
    auto text = [&](std::string_view key) { return doc.Lookup(mode, key).value_or(""); };
    auto integer = [&](std::string_view key) { return ParseInt(text(key)); };

    HTTPPort = integer("HTTPPort");
    appname = text("appname");
    Redis_address = text("Redis_address");
    Redis_password = text("Redis_password");
    Redis_dbNum = text("Redis_dbNum");
    MysqlServer_UrlPort = text("MysqlServer_UrlPort");
    MysqlServer_Database = text("MysqlServer_Database");
    MysqlServer_Username = text("MysqlServer_Username");
    MysqlServer_Password = text("MysqlServer_Password");
    MysqlServer_MaxIdleConnections = integer("MysqlServer_MaxIdleConnections");
    MysqlServer_MaxOpenConnections = integer("MysqlServer_MaxOpenConnections");
    MqttServer_id = text("MqttServer_id");
    MqttServer_Url = text("MqttServer_Url");
    MqttServer_Username = text("MqttServer_Username");
    MqttServer_Password = text("MqttServer_Password");
    MqttServer_ClientID = text("MqttServer_ClientID");
    // Missing, or not a positive number of seconds: the two minutes.
    MqttServer_DeadLinkTimeout = integer("MqttServer_DeadLinkTimeout");
    if (MqttServer_DeadLinkTimeout <= 0) MqttServer_DeadLinkTimeout = kDeadLinkTimeoutDefault;
    MqttServer_StopTimeout = integer("MqttServer_StopTimeout");
    // The same rule as the dead-link timeout: zero, negative, missing or unparsable gives
    // kStopTimeoutDefault (10).
    if (MqttServer_StopTimeout <= 0) MqttServer_StopTimeout = kStopTimeoutDefault;
    NatsServer_Url = text("NatsServer_Url");
    Metrics_Address = text("Metrics_Address");
    CreateAuth_Url = text("CreateAuth_Url");
    Wx_TemplateId_T = text("Wx_TemplateId_T");
    Wx_TemplateId_H = text("Wx_TemplateId_H");
    Wx_TemplateId_D = text("Wx_TemplateId_D");
    Sms_TemplateCode_T = text("Sms_TemplateCode_T");
    Sms_TemplateCode_H = text("Sms_TemplateCode_H");
    Sms_TemplateCode_D = text("Sms_TemplateCode_D");
    Voice_TemplateId = text("Voice_TemplateId");
    Voice_DisplayNbr = text("Voice_DisplayNbr");

    // Only the framework copy is locked. The settings above are written without a lock, so this
    // must finish before any other thread reads them.
    std::lock_guard<std::mutex> lock(framework_mu);
    framework = doc;
}

bool Load(std::string& error) {
    std::error_code ec;
    // If the working directory cannot be read, cwd is "" and only the executable's directory is
    // searched.
    std::string cwd = std::filesystem::current_path(ec).string();
    std::string path = FindConfigFile(cwd, ExecutableDir());
    if (path.empty()) {
        // A missing file is not an error: an empty document gives every setting its missing value
        // and also empties the framework configuration.
        LoadFrom(Ini());
        return true;
    }
    auto doc = Ini::ParseFile(path, error);
    // The return comes before LoadFrom, so on a parse error neither the settings nor the framework
    // copy change.
    if (!doc) return false;
    LoadFrom(*doc);
    return true;
}

void LoadFrameworkFile(const std::string& path) {
    std::error_code ec;
    // A missing file and a parse error both return silently. The parser's message is dropped.
    if (!std::filesystem::exists(path, ec)) return;
    std::string error;
    auto doc = Ini::ParseFile(path, error);
    if (!doc) return;
    std::lock_guard<std::mutex> lock(framework_mu);
    framework = std::move(*doc);
}

std::string FrameworkString(std::string_view key) {
    std::lock_guard<std::mutex> lock(framework_mu);
    // The section is always "dev", whatever RunMode says.
    return framework.Lookup("dev", key).value_or("");
}

std::string AppName() {
    // For example appname "gw" and HTTPPort 8080 give "gw_8080". With no file loaded the result is
    // "_0".
    return appname + "_" + std::to_string(HTTPPort);
}

}  // namespace conf
