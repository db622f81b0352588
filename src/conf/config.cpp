#include "conf/config.h"

namespace conf {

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
std::string NatsServer_Url;
std::string CreateAuth_Url;
std::string Wx_TemplateId_T;
std::string Wx_TemplateId_H;
std::string Wx_TemplateId_D;
std::string Sms_TemplateCode_T;
std::string Sms_TemplateCode_H;
std::string Sms_TemplateCode_D;
std::string Voice_TemplateId;
std::string Voice_DisplayNbr;

const std::vector<std::int64_t> EWarningAdmin = {1};

}  // namespace conf
