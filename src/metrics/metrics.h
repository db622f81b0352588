// The service's Prometheus metrics, served on an address of their own (setting Metrics_Address)
// at /metrics by prometheus-cpp's pull exposer; the HTTP page's port never serves them.
//
// Every family and every label combination is made once, in Start, so that the counting calls
// below only touch atomics: none of them takes a lock, except DevicePresence (broker events
// only). Before Start, or when the address is empty, every call does nothing but test one
// pointer. All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// Opens the endpoint on address ("host:port", host an IPv4 literal or a bracketed IPv6 literal)
// and starts counting. Empty address: metrics stay off, true. A bad address or a port that cannot
// be bound: false, error says why (and is on the error log). Later calls do nothing.
// REQUIRES the log channels to be open.
bool Start(const std::string& address, std::string& error);

// True when address is a form Start takes (empty aside); false with why otherwise.
bool CheckAddress(const std::string& address, std::string& why);

// True once Start has opened the endpoint.
bool Enabled();

using Clock = std::chrono::steady_clock;

// The receipt time of an inbound message, to be carried to its task; a zero time when off.
Clock::time_point Now();

// While alive, replies sent on this thread count their latency from `received` (a zero time:
// not counted). The MQTT receipt hands its time to the message's task with this.
class Receipt {
  public:
    explicit Receipt(Clock::time_point received);
    ~Receipt();
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;

    // The receipt time of the message this thread is handling; zero outside one.
    static Clock::time_point Current();

  private:
    Clock::time_point previous_;
};

// A device message taken up for handling (its envelope decoded), by message type.
void Received(std::int64_t type);

// A reply to a device message with this status; observes the latency from the thread's Receipt.
void Answered(std::int64_t status);

// Why a device message went unanswered.
enum class Drop {
    queue_full,      // the inbound bound was reached
    undecodable,     // the envelope did not decode
    bad_topic,       // not /sub/<sn> with a serial of 4 bytes or more
    unknown_device,  // no such device
    repeat_in_hand,  // a repeat while its first copy is still being handled
    unstored,        // could not be stored for a reason that may pass: left for the resend
};
void Dropped(Drop why);

// The inbound queue's depth is read from pending when scraped (no cost per message).
void WatchInboundQueue(std::size_t (*pending)());

enum class StoreFault { mysql_transient, mysql_permanent, redis };
void StoreError(StoreFault kind);

enum class Link { mqtt, nats, mysql, redis };
// The link's state as last seen; a change costs one atomic store, a repeat only a load.
void LinkUp(Link link, bool up);

enum class NoticeOutcome { delivered, refused, failed };
// A notice settled on the notification service of subject ("Wx_MessageTemplate",
// "Submail_Message", "Hw_VoiceNotice").
void NoticeSent(std::string_view subject, NoticeOutcome outcome);

// A request on a served NATS subject, by its operation name (without the instance id).
void NatsRequest(std::string_view word);

// Commands repeated until answered: entered and first published, published again by the sweeper,
// cleared by a device message with their mid, or dropped with their attempt budget spent.
void CommandPublished();
void CommandRepeated();
void CommandAnswered();
void CommandGivenUp();

// The device's links as the last broker event handled here left them: online when either is up.
// Takes a lock; broker events only.
void DevicePresence(const std::string& sn, bool online);

}  // namespace metrics
