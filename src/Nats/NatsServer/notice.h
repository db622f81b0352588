// One notice to one recipient through a notification service on the NATS connection: the
// request and its attempts, the judgement of the reply, the trail appended to the alarm's T_Log,
// the send record of a delivered notice (warning_sand_YYYYMM) and, when the service failed three
// times, the service alarm 1014. The channels (NatsWx, NatsSbM, Hw_VoiceNotice) give their
// subject, texts and request body.
//
// Safe to call from any thread; several notices may be under way at once on the shared
// connection. A call blocks its caller for the whole exchange: at most three time-outs and the
// sleeps after each failed attempt (n seconds after attempt n).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "models/Warning/Warning.h"

namespace NatsServer {

inline constexpr int kNoticeAttempts = 3;
inline constexpr std::int64_t kServiceFailedCode = 1014;
inline constexpr std::int64_t kServiceFailedState = 3;  // to be handled

// The waits of an exchange.
struct NoticeTiming {
    std::chrono::milliseconds wx_timeout{60000};
    std::chrono::milliseconds sms_timeout{3000};
    std::chrono::milliseconds voice_timeout{3000};
    std::chrono::milliseconds sleep_unit{1000};  // attempt n that failed is followed by n of these
};

// Test setting of the waits; takes effect for exchanges that start afterwards.
void SetNoticeTimingForTests(const NoticeTiming& t);
NoticeTiming CurrentNoticeTiming();

// What sets one channel apart.
struct NoticeChannel {
    std::string_view subject;
    std::chrono::milliseconds timeout;
    std::int64_t ntype;                  // T_Ntype of the send record
    std::string_view service;            // "微信服务通讯": T_D_name of the 1014 alarm
    std::string_view no_reply_line;      // T_Log, followed by the attempt number and " 次\n"
    std::string_view failed_reply_line;  // T_Log, followed by the reply
    std::string_view no_reply_log;       // error log format, filled with the error text
    std::string_view no_reply_extra;     // logged after the error text when not empty
    std::string_view reply_log;          // general log format, filled with the reply
    std::string_view mode_line;          // the mode line of the send record
    bool wechat_markers = false;         // the WeChat refusals end the attempts
    // Writes the channel's error log line once the service failed three times.
    std::function<void(const std::string& last_failure)> given_up_log;
};

// Sends body to recipient on ch and settles the notice (see the header comment). r is the caller's
// alarm: its T_Log gains the trail; it is not saved here.
void SendNotice(Warning::Warning& r, const NoticeChannel& ch, const std::string& body,
                const std::string& recipient);

// The T_Remark of a send record: "WID：<Id>\n类型：<type name>\nSN：<T_sn>\n主机：<T_D_name>\n
// 设备：<T_DS_name>\n备注：<T_Remark>\n" + mode_line + "通知对象：<recipient>".
std::string SandRemark(const Warning::Warning& r, std::string_view mode_line,
                       std::string_view recipient);

}  // namespace NatsServer
