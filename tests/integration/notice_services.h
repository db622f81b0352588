// The three notification services (WeChat template messages, SMS, voice calls) as the notice
// tests play them: subscribers on the stack's nats-server that record each request and answer
// it. The nats-server is shared by every test program, so only requests whose body holds this
// program's mark (a text the test puts in every openid and phone number) are recorded and
// answered; the rest are left to their own programs. Also the reading of a MessagePack request
// record. Safe to use from the test thread while the subscriptions deliver.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>
#include <msgpack.hpp>

#include "stack_env.h"

namespace notice_test {

inline constexpr const char* kWx = "Wx_MessageTemplate";
inline constexpr const char* kSms = "Submail_Message";
inline constexpr const char* kVoice = "Hw_VoiceNotice";

// The text every openid and phone number of this program holds, and such addresses.
inline std::string Mark() {
    return fmt::format("{:06d}", ::getpid() % 1000000);
}
inline std::string Openid(int n) {
    return fmt::format("o{}x{}", Mark(), n);
}
inline std::string Phone(int n) {
    return fmt::format("13{}{:03d}", Mark(), n);
}

struct Request {
    std::string subject;
    std::string body;
};

class NoticeServices {
  public:
    explicit NoticeServices(std::string mark) : mark_(std::move(mark)) {
        const auto url = fmt::format("nats://127.0.0.1:{}", stack_env::Get().nats_port);
        if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) {
            ADD_FAILURE() << "notice services: no connection to " << url;
            return;
        }
        for (const char* subject : {kWx, kSms, kVoice}) {
            natsSubscription* sub = nullptr;
            if (natsConnection_Subscribe(&sub, nc_, subject, &NoticeServices::OnRequest, this) !=
                NATS_OK) {
                ADD_FAILURE() << "notice services: cannot subscribe " << subject;
            }
            subs_.push_back(sub);
        }
        natsConnection_Flush(nc_);
    }
    ~NoticeServices() {
        for (auto* sub : subs_) natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc_);
    }
    NoticeServices(const NoticeServices&) = delete;
    NoticeServices& operator=(const NoticeServices&) = delete;

    // The answer each later request of subject gets ("成功" unless set).
    void Answer(const std::string& subject, const std::string& reply) {
        std::lock_guard lock(mu_);
        replies_[subject] = reply;
    }

    // The requests recorded since the last call, in arrival order.
    std::vector<Request> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(taken_, {});
    }

  private:
    static void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* self_ptr) {
        auto* self = static_cast<NoticeServices*>(self_ptr);
        Request req{natsMsg_GetSubject(msg),
                    std::string(natsMsg_GetData(msg),
                                static_cast<std::size_t>(natsMsg_GetDataLength(msg)))};
        if (req.body.find(self->mark_) != std::string::npos && natsMsg_GetReply(msg) != nullptr) {
            std::string reply = "成功";
            {
                std::lock_guard lock(self->mu_);
                if (auto it = self->replies_.find(req.subject); it != self->replies_.end())
                    reply = it->second;
                self->taken_.push_back(req);
            }
            natsConnection_PublishString(nc, natsMsg_GetReply(msg), reply.c_str());
        }
        natsMsg_Destroy(msg);
    }

    std::string mark_;
    natsConnection* nc_ = nullptr;
    std::vector<natsSubscription*> subs_;
    std::mutex mu_;
    std::map<std::string, std::string> replies_;
    std::vector<Request> taken_;
};

// The members of a MessagePack map of strings, in the order written; empty when the body is not
// one.
inline std::vector<std::pair<std::string, std::string>> Record(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        auto handle = msgpack::unpack(body.data(), body.size());
        const msgpack::object& o = handle.get();
        if (o.type != msgpack::type::MAP) return {};
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            out.emplace_back(o.via.map.ptr[i].key.as<std::string>(),
                             o.via.map.ptr[i].val.as<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

}  // namespace notice_test
