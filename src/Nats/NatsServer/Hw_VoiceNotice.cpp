// The voice channel: the caller's request body, unchanged, on "Hw_VoiceNotice". Only "成功"
// settles it; any other answer is tried again.
#include "Nats/NatsServer/Hw_VoiceNotice.h"

#include "Nats/NatsServer/notice.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"

namespace NatsServer {

namespace {
constexpr std::int64_t kNtypeVoice = 2;
}  // namespace

void Hw_VoiceNotice(Warning::Warning& r, const std::string& phone, const std::string& body) {
    logs::Println(" => Nats", lib::FuncName(), phone, body);
    const NoticeChannel ch{
        .subject = "Hw_VoiceNotice",
        .timeout = CurrentNoticeTiming().voice_timeout,
        .ntype = kNtypeVoice,
        .service = "语音服务通讯",
        .no_reply_line = "---->语音服务通讯 异常！Nats Err!尝试发送 ",
        .failed_reply_line = "---->语音信服务发送失败！[",
        .no_reply_log = "Hw_VoiceNotice %s",
        .no_reply_extra = "",
        .reply_log = "Hw_VoiceNotice => : %s\n",
        .mode_line = "通知方式：电话通知\n",
        .wechat_markers = false,
        .given_up_log =
            [](const std::string&) { logs::PrintlnError("电话通知", "华为云语音服务通讯 异常！"); },
    };
    SendNotice(r, ch, body, phone);
}

}  // namespace NatsServer
