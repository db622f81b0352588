// The SMS channel: a MessagePack record Ali_Message {PhoneNumbers, TemplateCode, TemplateParam}
// on "Submail_Message". Only "成功" settles it; any other answer is tried again.
#include "Nats/NatsServer/NatsSbM.h"

#include <exception>

#include <msgpack.hpp>

#include "Nats/NatsServer/notice.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"

namespace NatsServer {

namespace {

// Stored as T_Ntype of the send record; the WeChat channel uses 0 and the voice channel 2.
constexpr std::int64_t kNtypeSms = 1;

// A map of three pairs with the keys in this order.
std::string EncodeRequest(const std::string& phone, const std::string& template_code,
                          const std::string& template_param) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(3);
    pk.pack("PhoneNumbers").pack(phone);
    pk.pack("TemplateCode").pack(template_code);
    pk.pack("TemplateParam").pack(template_param);
    return std::string(buf.data(), buf.size());
}

}  // namespace

void Sb_Message(Warning::Warning& r, const std::string& phone, const std::string& template_code,
                const std::string& template_param) {
    logs::Println("Nats =>", lib::FuncName(), phone, template_code, template_param);
    std::string body;
    // If packing throws, the call ends with only a log line: r.T_Log gains nothing, no attempt is
    // made, no send record is written and no 1014 alarm is raised.
    try {
        body = EncodeRequest(phone, template_code, template_param);
    } catch (const std::exception& e) {
        logs::Println("Submail_Message", e.what());
        return;
    }
    // The string_views in ch refer to literals. ch lives only until SendNotice returns, which
    // happens before this function ends.
    const NoticeChannel ch{
        .subject = "Submail_Message",
        .timeout = CurrentNoticeTiming().sms_timeout,
        .ntype = kNtypeSms,
        .service = "短信服务通讯",
        .no_reply_line = "---->短信服务通讯 异常！Nats Err!尝试发送 ",
        .failed_reply_line = "---->短信服务发送失败！[",
        .no_reply_log = "Submail_Message %s",
        .no_reply_extra = "",
        .reply_log = "Submail_Message => : %s\n",
        .mode_line = "通知方式：短信通知\n",
        .wechat_markers = false,
        .given_up_log =
            [](const std::string&) { logs::PrintlnError("短信通知", "短信服务通讯 异常！"); },
    };
    // phone is both the request's target and the T_Notice of the send record when delivered.
    SendNotice(r, ch, body, phone);
}

}  // namespace NatsServer
