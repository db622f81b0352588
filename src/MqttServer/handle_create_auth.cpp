// Device message type 88: a device asks for its platform account. The request is passed on to the
// platform's account-creation service (form POST to CreateAuth_Url + "/CreateAuth") and its
// answer, a password and a status, goes back to the device:
// {"type":88,"mid":M,"data":{"Pass":psaa,"Status":status}}. Any failure ends the handling without
// an answer to the device.
//
// Only a device's own serial number is passed on: the answer carries credentials, so a request
// naming another serial would hand that device's account to whoever sent it. The password is a
// secret: the answer's body is printed, and the message to the device logged, with it replaced by
// "***". The account service gets kConnectTimeout to accept the connection and kAnswerTimeout for
// each read or write; the message's task waits on it meanwhile, other messages go on.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <httplib.h>

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttHandle.h"
#include "conf/config.h"
#include "lib/JsonWriter.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

namespace {

constexpr time_t kConnectTimeout = 3;  // seconds
constexpr time_t kAnswerTimeout = 5;   // seconds
constexpr std::string_view kRedacted = "***";

// Form encoding of a value: unreserved bytes as they are, blank as "+", the rest as %XX.
std::string FormEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool IsPsaaKey(std::string_view key) {
    constexpr std::string_view kPsaa = "psaa";
    if (key.size() != kPsaa.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c =
            (key[i] >= 'A' && key[i] <= 'Z') ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
        if (c != kPsaa[i]) return false;
    }
    return true;
}

// The answer's body for standard output, every psaa value (in any letter case) replaced. A body
// that is not a JSON object is not shown: it may still hold the password.
std::string RedactedBody(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return fmt::format("({} bytes, not a JSON object)", body.size());
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (IsPsaaKey(it.key())) it.value() = kRedacted;
    }
    lib::JsonWriter w;
    w.Json(j);
    return w.Take();
}

std::string Answer(std::int64_t mid, std::string_view pass, std::string_view status) {
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(88).Key("mid").Int(mid).Key("data").BeginObject();
    w.Key("Pass").String(pass).Key("Status").String(status).EndObject().EndObject();
    return w.Take();
}

void PrintOut(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// CreateAuth_Url split into the client's "scheme://host:port" and a path prefix.
std::pair<std::string, std::string> SplitUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) return {url, ""};
    std::string prefix = url.substr(path);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return {url.substr(0, path), prefix};
}

}  // namespace

void handle_create_auth(Device::Device& device, const Ms2m_Project& env,
                        const std::string& payload) {
    Ms2_Project msg;
    if (auto err = Decode_Ms2_Project(payload, msg); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[Ms_Parameter]", payload);
        return;
    }
    const auto text = [&](const char* key) { return lib::To_string(DataValue(msg.data, key)); };
    const std::string sn = text("sn");
    if (sn != device.T_sn) {
        logs::PrintlnError("MqttServer", "账号创建请求的sn与设备不符，不转发",
                           "设备:" + device.T_sn, "请求sn:" + sn);
        return;
    }
    std::string body;
    for (const char* key : {"model", "sver", "hver", "imei", "iccid", "sn"}) {
        if (!body.empty()) body += '&';
        body += key;
        body += '=';
        body += FormEscape(text(key));
    }

    const auto [base, prefix] = SplitUrl(conf::CreateAuth_Url);
    httplib::Client client(base);
    client.set_connection_timeout(kConnectTimeout);
    client.set_read_timeout(kAnswerTimeout);
    client.set_write_timeout(kAnswerTimeout);
    auto res = client.Post(prefix + "/CreateAuth", body, "application/x-www-form-urlencoded");
    if (!res) {
        PrintOut("err!!!!!! CreateAuth: 账号服务无应答 " + httplib::to_string(res.error()));
        return;
    }
    PrintOut(RedactedBody(res->body));

    Ms2_Projectccc answer;
    if (auto err = Decode_Ms2_Projectccc(res->body, answer); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[Ms2_Projectccc]", payload);
        return;
    }
    Mqtt_publish(device.T_sn, Answer(env.mid, answer.psaa, answer.status),
                 Answer(env.mid, kRedacted, answer.status));
}

}  // namespace MqttServer
