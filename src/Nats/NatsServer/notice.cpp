// The exchange with a notification service, shared by the three channels.
#include "Nats/NatsServer/notice.h"

#include <memory>
#include <mutex>
#include <thread>

#include <nats/nats.h>

#include "Nats/Nats.h"
#include "lib/Time.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"

namespace NatsServer {

namespace {

// Guards timing; each reader takes a copy under the lock, so a later set cannot change a copy
// already taken.
std::mutex timing_mu;
NoticeTiming timing;

// Matched as a substring anywhere in the reply, not as the whole reply.
constexpr std::string_view kDelivered = "成功";

// Refusals the WeChat service reports; trying again would meet the same answer.
struct Marker {
    std::string_view marker, log_text;
};
// Tried in this order and the first match wins. The leading colon matches the code only where it
// follows a colon in the reply.
constexpr Marker kWechatMarkers[] = {
    {":43004", "---->微信服务发送失败！用户未关注公众"},
    {":40001", "---->微信服务发送失败！token过期"},
    {":40013", "---->微信服务发送失败！用户APPID错误，请重新绑定！"},
    {":40037", "---->微信服务发送失败！模板id不正确"},
    {":40073", "---->微信服务发送失败！openid不存在"},
};

// Lets a unique_ptr own the reply message; unique_ptr does not call the deleter on a null pointer.
struct MsgDeleter {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

// One request; the reply text, or the error text when none came.
bool Request(const NoticeChannel& ch, const std::string& body, std::string& reply,
             std::string& error) {
    // With no connection the attempt fails like a time-out: SendNotice logs it, counts it and
    // sleeps before the next one.
    natsConnection* nc = Nats::Conn();
    if (nc == nullptr) {
        error = "nats: connection not open";
        return false;
    }
    natsMsg* raw = nullptr;
    // The view may not end in a null character, so a std::string is made to get a C string for the
    // client.
    const std::string subject(ch.subject);
    // The time-out goes to the client in milliseconds, for example 3000 for the default SMS wait.
    const natsStatus st = natsConnection_Request(&raw, nc, subject.c_str(), body.data(),
                                                 static_cast<int>(body.size()),
                                                 static_cast<std::int64_t>(ch.timeout.count()));
    // Taking ownership before the status check frees any message on every return path.
    const std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
    if (st != NATS_OK) {
        error = natsStatus_GetText(st);
        return false;
    }
    // A reply with no data leaves reply empty yet still counts as an answer; since it cannot
    // contain the delivered marker, SendNotice treats it as a failed reply.
    if (const char* data = natsMsg_GetData(raw); data != nullptr)
        reply.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(raw)));
    return true;
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Raises a new alarm, type 1014 in state 3, that names the failing service as its host. Its log is
// the last failure: the reply text or the no-reply marker.
void RaiseServiceFailed(const NoticeChannel& ch, const std::string& last_failure) {
    Warning::Warning a;
    a.T_tp = kServiceFailedCode;
    a.T_D_name = std::string(ch.service);
    a.T_Remark = std::string(ch.service) + " 异常！";
    a.T_Log = last_failure;
    a.T_State = kServiceFailedState;
    a.T_Ut = lib::Now();
    Warning::Add_Warning(a);  // a failure is logged there; nobody else is left to tell
}

}  // namespace

void SetNoticeTimingForTests(const NoticeTiming& t) {
    std::lock_guard<std::mutex> g(timing_mu);
    timing = t;
}

NoticeTiming CurrentNoticeTiming() {
    std::lock_guard<std::mutex> g(timing_mu);
    return timing;
}

std::string SandRemark(const Warning::Warning& r, std::string_view mode_line,
                       std::string_view recipient) {
    std::string s;
    s += "WID：" + std::to_string(r.Id) + "\n";
    s += "类型：" + Warning::WarningTypeName(r.T_tp) + "\n";
    s += "SN：" + r.T_sn + "\n";
    s += "主机：" + r.T_D_name + "\n";
    s += "设备：" + r.T_DS_name + "\n";
    s += "备注：" + r.T_Remark + "\n";
    s += mode_line;
    s += "通知对象：";
    s += recipient;
    return s;
}

void SendNotice(Warning::Warning& r, const NoticeChannel& ch, const std::string& body,
                const std::string& recipient) {
    // Read once, so every sleep of this exchange uses the same unit.
    const std::chrono::milliseconds sleep_unit = CurrentNoticeTiming().sleep_unit;
    std::string last_failure;
    for (int n = 1; n <= kNoticeAttempts; ++n) {
        std::string reply, error;
        if (!Request(ch, body, reply, error)) {
            if (ch.no_reply_extra.empty())
                logs::PrintlnError(ch.no_reply_log, error);
            else
                logs::PrintlnError(ch.no_reply_log, error, ch.no_reply_extra);
            // For example, a second attempt with no reply appends no_reply_line + "2 次\n".
            r.T_Log += std::string(ch.no_reply_line) + std::to_string(n) + " 次\n";
            last_failure = std::string(ch.service) + " 异常！Nats Err!";
            // The sleep grows with the attempt: with the default 1000 ms unit, 1 s, 2 s, then 3 s.
            // The last sleep also runs after the third attempt, so a voice call that never gets an
            // answer blocks about 3×3 s + 6 s = 15 s.
            std::this_thread::sleep_for(n * sleep_unit);
            continue;
        }
        logs::Println(ch.reply_log, reply);
        // Delivery is the only outcome that writes a send record, and it ends the attempts at
        // once.
        if (Contains(reply, kDelivered)) {
            r.T_Log += "->" + reply + "\n";
            Warning::WarningSand s;
            s.T_pid = r.T_pid;
            s.T_tp = r.T_tp;
            s.T_Ntype = ch.ntype;
            s.T_Notice = recipient;
            s.T_Remark = SandRemark(r, ch.mode_line, recipient);
            Warning::Add_WarningSand(s);
            metrics::NoticeSent(ch.subject, metrics::NoticeOutcome::delivered);
            return;
        }
        // Refusals are checked only after the delivered marker failed to match, so a reply holding
        // both counts as delivered.
        if (ch.wechat_markers) {
            for (const Marker& m : kWechatMarkers) {
                if (!Contains(reply, m.marker)) continue;
                // Settled, but not delivered: the send table lists delivered notices only.
                r.T_Log += std::string(m.log_text) + "->" + reply + "\n";
                metrics::NoticeSent(ch.subject, metrics::NoticeOutcome::refused);
                return;
            }
        }
        // For example, reply "x" on attempt 1 appends failed_reply_line + "x]!尝试发送 1 次\n", and the
        // loop tries again.
        r.T_Log +=
            std::string(ch.failed_reply_line) + reply + "]!尝试发送 " + std::to_string(n) + " 次\n";
        last_failure = reply;
        std::this_thread::sleep_for(n * sleep_unit);
    }
    // Reached only when all three attempts ended with no answer or with a reply that was neither
    // delivered nor a refusal.
    metrics::NoticeSent(ch.subject, metrics::NoticeOutcome::failed);
    RaiseServiceFailed(ch, last_failure);
    // The channel's own log line comes after the 1014 alarm; a channel without given_up_log adds
    // nothing.
    if (ch.given_up_log) ch.given_up_log(last_failure);
}

}  // namespace NatsServer
