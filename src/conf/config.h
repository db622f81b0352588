// The service's settings, read once from the configuration file at start-up and only read
// afterwards (no lock guards them). Names are the configuration keys; key names in the file are
// matched without regard to letter case.
//
// | key                            | type    | default | required                              |
// |--------------------------------|---------|---------|---------------------------------------|
// | HTTPPort                       | integer | 0       | yes (HTTP server, application name)   |
// | appname                        | text    | ""      | no (prefix of the application name)   |
// | Redis_address                  | text    | ""      | yes (host:port)                       |
// | Redis_password                 | text    | ""      | no (empty: no AUTH)                   |
// | Redis_dbNum                    | text    | ""      | yes (decimal database number)         |
// | MysqlServer_UrlPort            | text    | ""      | yes (host:port)                       |
// | MysqlServer_Database           | text    | ""      | yes                                   |
// | MysqlServer_Username           | text    | ""      | yes                                   |
// | MysqlServer_Password           | text    | ""      | yes                                   |
// | MysqlServer_MaxIdleConnections | integer | 0       | no                                    |
// | MysqlServer_MaxOpenConnections | integer | 0       | no                                    |
// | MqttServer_id                  | text    | ""      | yes (suffix of the NATS subjects)     |
// | MqttServer_Url                 | text    | ""      | yes (broker host:port)                |
// | MqttServer_Username            | text    | ""      | no                                    |
// | MqttServer_Password            | text    | ""      | no                                    |
// | MqttServer_ClientID            | text    | ""      | no (prefix of the MQTT client id)     |
// | MqttServer_DeadLinkTimeout     | integer | 120     | no (seconds until a dead link is lost)|
// | MqttServer_StopTimeout         | integer | 10      | no (seconds a stop waits for tasks)   |
// | NatsServer_Url                 | text    | ""      | yes                                   |
// | Metrics_Address                | text    | ""      | no (IP:port of /metrics; empty: off)  |
// | CreateAuth_Url                 | text    | ""      | when devices ask for accounts         |
// | Wx_TemplateId_T / _H / _D      | text    | ""      | for WeChat notices (43 characters)    |
// | Sms_TemplateCode_T / _H / _D   | text    | ""      | for SMS notices (5 to 6 characters)   |
// | Voice_TemplateId               | text    | ""      | for voice calls (32 hex characters)   |
// | Voice_DisplayNbr               | text    | ""      | for voice calls ("+86" and 11 digits) |
// | RunMode                        | text    | prod    | no (section read before the top level)|
//
// An integer key whose value is not a decimal integer reads as 0. Each key is looked up in the
// section named after the run mode first, then at the top level. The run mode is the environment
// variable RUNMODE, else the key RunMode, else "prod"; RUNMODE also selects the file
// conf/<mode>.app.conf in place of conf/app.conf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conf/Ini.h"

namespace conf {

extern std::int64_t HTTPPort;
extern std::string appname;
extern std::string Redis_address;
extern std::string Redis_password;
extern std::string Redis_dbNum;
extern std::string MysqlServer_UrlPort;
extern std::string MysqlServer_Database;
extern std::string MysqlServer_Username;
extern std::string MysqlServer_Password;
extern std::int64_t MysqlServer_MaxIdleConnections;
extern std::int64_t MysqlServer_MaxOpenConnections;
extern std::string MqttServer_id;
extern std::string MqttServer_Url;
extern std::string MqttServer_Username;
extern std::string MqttServer_Password;
extern std::string MqttServer_ClientID;
// Seconds after which a broker connection that no longer answers is taken as lost; MQTT
// keep-alive is 0, so the socket's own TCP keep-alive and user time-out are bounded by this.
extern std::int64_t MqttServer_DeadLinkTimeout;
inline constexpr std::int64_t kDeadLinkTimeoutDefault = 120;
// Seconds a stop (SIGTERM, SIGINT) waits for queued and running tasks; below systemd's 90 s.
extern std::int64_t MqttServer_StopTimeout;
inline constexpr std::int64_t kStopTimeoutDefault = 10;
extern std::string NatsServer_Url;
// host:port of the Prometheus endpoint, never the HTTP page's port; empty: no metrics.
extern std::string Metrics_Address;
extern std::string CreateAuth_Url;
extern std::string Wx_TemplateId_T;
extern std::string Wx_TemplateId_H;
extern std::string Wx_TemplateId_D;
extern std::string Sms_TemplateCode_T;
extern std::string Sms_TemplateCode_H;
extern std::string Sms_TemplateCode_D;
extern std::string Voice_TemplateId;
extern std::string Voice_DisplayNbr;

// Administrators told when no other list applies.
extern const std::vector<std::int64_t> EWarningAdmin;

// The environment variable that selects the run mode.
inline constexpr const char* kRunModeEnv = "RUNMODE";

// "app.conf", or "<mode>.app.conf" when the run-mode variable is set.
std::string ConfigFileName();

// The configuration file to read: conf/<name> under work_dir, else under exe_dir; empty when
// neither exists.
std::string FindConfigFile(const std::string& work_dir, const std::string& exe_dir);

// The run mode for reading doc: the run-mode variable, else its key RunMode, else "prod".
std::string RunMode(const Ini& doc);

// Sets every setting from doc (missing keys and unparsable integers take their missing values)
// and makes doc the framework configuration.
void LoadFrom(const Ini& doc);

// Start-up step 1: finds the configuration file (working directory, then the executable's
// directory) and reads every setting. No file: every setting takes its missing value. Returns
// false, with the parser's error, when the file exists but cannot be parsed; the settings are
// then left unchanged. REQUIRES no other thread to be reading the settings.
bool Load(std::string& error);

// Start-up step 2: when path exists and parses, it replaces the framework configuration (the
// settings of step 1 are not read again); otherwise nothing changes and nothing is reported.
void LoadFrameworkFile(const std::string& path);

// The text of key in the framework configuration as it is now: section "dev" first (the run mode
// start-up gives the framework), then the top level; empty when missing. Safe from any thread.
std::string FrameworkString(std::string_view key);

// appname, "_" and HTTPPort: the application and HTTP server name.
std::string AppName();

// A decimal integer (optional sign) as a whole text; 0 otherwise.
std::int64_t ParseInt(std::string_view text);

}  // namespace conf
