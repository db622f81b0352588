// The WeChat channel: a MessagePack record {Openid, Templateid, Parameter, Reqdata} on
// "Wx_MessageTemplate". Besides "成功", the service answers five refusals that end the attempts.
#include "Nats/NatsServer/NatsWx.h"

#include <exception>

#include <msgpack.hpp>

#include "Nats/NatsServer/notice.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"

namespace NatsServer {

namespace {

// Stored as T_Ntype of the send record; the SMS channel uses 1 and the voice channel 2.
constexpr std::int64_t kNtypeWechat = 0;

// A map of four pairs; Parameter carries the page to open.
std::string EncodeRequest(const std::string& openid, const std::string& templateid,
                          const std::string& parameter, const std::string& reqdata) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(4);
    pk.pack("Openid").pack(openid);
    pk.pack("Templateid").pack(templateid);
    pk.pack("Parameter").pack(parameter);
    pk.pack("Reqdata").pack(reqdata);
    return std::string(buf.data(), buf.size());
}

}  // namespace

void Wx_MessageTemplate(Warning::Warning& r, const std::string& openid,
                        const std::string& templateid, const std::string& reqdata) {
    logs::Println(" => Nats", lib::FuncName(), openid, templateid, reqdata);
    std::string body;
    try {
        // The page comes from the alarm id; for example, T_id 57 gives "index?wid=57".
        body = EncodeRequest(openid, templateid, "index?wid=" + std::to_string(r.T_id), reqdata);
    } catch (const std::exception& e) {
        logs::Println("Wx_MessageTemplate", e.what());
        // A packing failure ends the call with a log line only: r.T_Log, the send table and the
        // 1014 alarm are left alone.
        return;
    }
    // no_reply_extra is a view into reqdata, and given_up_log holds reqdata by reference. Both are
    // used only inside SendNotice, which finishes before reqdata goes out of scope.
    const NoticeChannel ch{
        .subject = "Wx_MessageTemplate",
        .timeout = CurrentNoticeTiming().wx_timeout,
        .ntype = kNtypeWechat,
        .service = "微信服务通讯",
        .no_reply_line = "---->微信服务通讯 异常！Nats Err!尝试发送 ",
        .failed_reply_line = "---->微信服务发送失败！[",
        .no_reply_log = "Wx_MessageTemplate %s",
        .no_reply_extra = reqdata,
        .reply_log = "Wx_MessageTemplate => : %s\n",
        .mode_line = "通知方式：微信通知\n",
        .wechat_markers = true,
        .given_up_log =
            [&reqdata](const std::string& last) {
                // The give-up line carries the template data and the last failure, either the last
                // reply text or the no-reply marker.
                logs::PrintlnError("微信通知", "微信服务通讯 异常！", reqdata, last);
            },
    };
    // openid is the recipient written into the send record.
    SendNotice(r, ch, body, openid);
}

}  // namespace NatsServer
