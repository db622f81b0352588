// The service's settings, read once from the configuration file at start-up and only read
// afterwards (no lock guards them). Names are the configuration keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
extern std::string NatsServer_Url;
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

}  // namespace conf
