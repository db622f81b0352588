// Notification services for development and demos: answers on "Wx_MessageTemplate",
// "Submail_Message" and "Hw_VoiceNotice" as the platform's WeChat, SMS and voice services would,
// with the outcome asked for, prints every request it receives and the answer it gave, and prints
// the real-time forwards it sees on "Mqtt_DeviceReal". Runs until interrupted.
//
//   notify_services [--url nats://HOST:PORT] [--wx MODE] [--sms MODE] [--voice MODE]
//       [--delay-ms N] [--no-realtime]
//
//   MODE  ok       delivered (the reply contains "成功"; the default)
//         fail     a reply without "成功" (the gateway tries three times, then raises 1014)
//         silent   no reply (the gateway waits out its time-out each attempt)
//         43004, 40001, 40013, 40037, 40073   (WeChat only) the refusal with that code
//
// Without --url the NatsServer_Url of conf/app.conf (working directory) is used. --delay-ms
// holds every answer back that long.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nats/nats.h>
#include <msgpack.hpp>

#include "Nats/Nats.h"
#include "conf/config.h"

namespace {

std::mutex out_mu;

void Usage() {
    std::fprintf(stderr,
                 "usage: notify_services [--url nats://HOST:PORT] [--wx MODE] [--sms MODE]\n"
                 "  [--voice MODE] [--delay-ms N] [--no-realtime]\n"
                 "  MODE: ok | fail | silent | (--wx only) 43004 40001 40013 40037 40073\n");
}

std::string Clock() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

void Print(const std::string& text) {
    std::lock_guard<std::mutex> g(out_mu);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A request as a person reads it: MessagePack records as JSON-like text, anything else raw.
std::string Readable(const std::string& data, bool msgpack_body) {
    if (!msgpack_body) return data;
    try {
        std::size_t off = 0;
        const msgpack::object_handle h = msgpack::unpack(data.data(), data.size(), off);
        if (off != data.size()) return "(not one MessagePack record) " + data;
        std::ostringstream ss;
        ss << h.get();
        return ss.str();
    } catch (const std::exception& e) {
        return "(not MessagePack: " + std::string(e.what()) + ") " + data;
    }
}

struct Service {
    const char* subject;
    bool msgpack_body;
    std::string mode;
    std::chrono::milliseconds delay{0};

    // The answer for the mode; empty for silence.
    std::string Answer() const {
        if (mode == "ok") {
            if (std::string(subject) == "Hw_VoiceNotice")
                return R"({"resultcode":"0","resultdesc":"呼叫成功"})";
            return R"({"errcode":0,"errmsg":"ok","msg":"发送成功"})";
        }
        if (mode == "fail") return R"({"errcode":-1,"errmsg":"发送失败"})";
        if (mode == "silent") return "";
        return R"({"errcode":)" + mode + R"(,"errmsg":"refused"})";
    }
};

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    const Service& s = *static_cast<const Service*>(closure);
    const std::string data(natsMsg_GetData(msg),
                           static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const std::string answer = s.Answer();
    std::this_thread::sleep_for(s.delay);
    const char* reply_to = natsMsg_GetReply(msg);
    if (!answer.empty() && reply_to != nullptr && *reply_to != '\0')
        natsConnection_Publish(nc, reply_to, answer.data(), static_cast<int>(answer.size()));
    Print(Clock() + " " + s.subject + " <- " + Readable(data, s.msgpack_body) + "\n         -> " +
          (answer.empty() ? "(no answer)" : answer));
    natsMsg_Destroy(msg);
}

void OnRealtime(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
    Print(Clock() + " Mqtt_DeviceReal <- " +
          std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
}

bool ValidMode(const std::string& m, bool wechat) {
    if (m == "ok" || m == "fail" || m == "silent") return true;
    return wechat && (m == "43004" || m == "40001" || m == "40013" || m == "40037" || m == "40073");
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{
        {"--wx", "ok"}, {"--sms", "ok"}, {"--voice", "ok"}, {"--delay-ms", "0"}};
    bool realtime = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-realtime") {
            realtime = false;
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (opt.count(a) != 0 || a == "--url") {
            if (i + 1 >= argc) {
                Usage();
                return 2;
            }
            opt[a] = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    if (!ValidMode(opt["--wx"], true) || !ValidMode(opt["--sms"], false) ||
        !ValidMode(opt["--voice"], false)) {
        Usage();
        return 2;
    }
    char* end = nullptr;
    const long delay = std::strtol(opt["--delay-ms"].c_str(), &end, 10);
    if (*end != '\0' || delay < 0) {
        Usage();
        return 2;
    }

    std::string url = opt["--url"];
    if (url.empty()) {
        std::string error;
        if (!conf::Load(error)) {
            std::fprintf(stderr, "notify_services: %s\n", error.c_str());
            return 1;
        }
        url = conf::NatsServer_Url;
    }
    if (url.empty()) {
        std::fprintf(stderr, "notify_services: no --url and no NatsServer_Url in conf/app.conf\n");
        return 1;
    }

    // Signals are taken by sigwait below, not by whichever client thread they land on.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    natsConnection* nc = nullptr;
    if (natsStatus st = Nats::Connect(Nats::ServerUrl(url), Nats::LinkSettings{}, &nc);
        st != NATS_OK) {
        std::fprintf(stderr, "notify_services: cannot connect to NATS: %s\n",
                     natsStatus_GetText(st));
        return 1;
    }
    const std::chrono::milliseconds d(delay);
    static Service services[] = {
        {"Wx_MessageTemplate", true, opt["--wx"], d},
        {"Submail_Message", true, opt["--sms"], d},
        {"Hw_VoiceNotice", false, opt["--voice"], d},
    };
    for (Service& s : services) {
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, nc, s.subject, OnRequest, &s) != NATS_OK) {
            std::fprintf(stderr, "notify_services: cannot subscribe %s\n", s.subject);
            return 1;
        }
    }
    if (realtime) {
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, nc, "Mqtt_DeviceReal", OnRealtime, nullptr) != NATS_OK) {
            std::fprintf(stderr, "notify_services: cannot subscribe Mqtt_DeviceReal\n");
            return 1;
        }
    }
    natsConnection_FlushTimeout(nc, 2000);
    Print("notify_services: WeChat " + opt["--wx"] + ", SMS " + opt["--sms"] + ", voice " +
          opt["--voice"] + (realtime ? "; printing Mqtt_DeviceReal" : ""));

    int sig = 0;
    sigwait(&stop, &sig);
    natsConnection_Close(nc);
    return 0;
}
