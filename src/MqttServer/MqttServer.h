// The MQTT session and the inbound routing of the device gateway. The service is one MQTT client
// of one broker: it keeps that client connected (its own reconnect, about every 6 s, without
// limit; a link that dies silently counts as lost after conf::MqttServer_DeadLinkTimeout),
// subscribes to the device topics /sub/# and to the broker's client connect and disconnect
// events (a filter the broker refuses is logged as a failed subscription), hands every device
// message to messagePubHandlerV3 on a task of its own, and offers the one publish operation
// (Mqtt_publish) through which every message to a device leaves. It also keeps the in-flight map
// DeviceMqttMap through which commands are repeated until the device answers with the same mid.
//
// Everything here is safe to call from any thread. The current client is replaced atomically by
// each new session; DeviceMqttMap is guarded by one mutex, never held while publishing, logging
// or waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"

namespace MqttServer {

// Delays of the session and of the in-flight map.
inline constexpr std::chrono::milliseconds kSessionWait{3000};   // before each connection attempt
inline constexpr std::chrono::milliseconds kRecoveryWait{3000};  // after a failure
inline constexpr std::chrono::milliseconds kClearDelay{1000};    // before a mid's entry is cleared
inline constexpr std::chrono::milliseconds kSweepStartWait{10000};
inline constexpr std::chrono::milliseconds kSweepPassWait{3000};
inline constexpr std::chrono::milliseconds kSweepEntryWait{100};
// How long the broker's connection acknowledgement is awaited before the attempt counts as failed.
inline constexpr int kConnectTimeoutSeconds = 30;

// Lifetimes of the repeat marks in redisCache_Mid.
inline constexpr std::int64_t kMidTTLAlarm = 604800;  // type 2
inline constexpr std::int64_t kMidTTL = 120;          // every other type

// Topics.
inline constexpr const char* kDeviceTopics = "/sub/#";
inline constexpr const char* kConnectedTopics = "$SYS/brokers/+/clients/+/connected";
inline constexpr const char* kDisconnectedTopics = "$SYS/brokers/+/clients/+/disconnected";

// The gateway's caches, opened by Init(): repeat marks, and the time-set guard of RTC_TimeStr.
extern cache::CachePtr redisCache_Mid;
extern cache::CachePtr redis_V3MqttControllers;

// Opens redisCache_Mid (failure: "failed to init redis" and the error, returns false: start-up
// must stop) and redis_V3MqttControllers (failure logged, start-up goes on), and starts the task
// executor with one worker per MySQL connection the pool may open (at least 2). REQUIRES conf::
// and logs:: initialised; call once, before the functions below.
bool Init();

// Number of task workers: the MySQL pool's open limit, between 2 and 64.
int TaskThreads();

// Starts the session: after kSessionWait, connects and subscribes; after any failure it starts
// again by itself. Returns at once; the connection lives on in the client.
void Run_MqttServer();

// The sweeper of DeviceMqttMap: waits kSweepStartWait, then repeats the pending commands every
// pass (kSweepPassWait apart, kSweepEntryWait between entries). Never returns in the service;
// run it on a thread of its own.
void DeviceMqttMap_go();

// Publishes text on /pub/<sn> (QoS 0, not retained) through the current client and writes it to
// the MQTT traffic channel. Failures are logged, never retried here.
void Mqtt_publish(const std::string& sn, const std::string& text);
// As above, with log_text written to the logs in place of text: for messages that carry a secret.
void Mqtt_publish(const std::string& sn, const std::string& text, const std::string& log_text);

// A command waiting for its answer.
struct DeviceMqttMap_Struct {
    std::string T_sn;          // the device
    std::string T_data;        // the command exactly as published
    std::int64_t T_num = 0;    // attempt budget: the sweeps it may take part in
    std::int64_t T_tonum = 0;  // sweeps taken part in so far
};

// Enters or replaces the entry under key ("<sn>-<mid>").
void DeviceMqttMapAdd(const std::string& key, const DeviceMqttMap_Struct& entry);
// The entry under key and whether there is one.
std::pair<DeviceMqttMap_Struct, bool> DeviceMqttMapGet(const std::string& key);
// Removes the entry under key if there is one; true when there was.
bool DeviceMqttMapDel(const std::string& key);
// One pass of the sweeper over a snapshot of the keys (with its kSweepEntryWait between entries).
// Repeats go out through publish (tests pass their own).
void DeviceMqttMap_sweep(void (*publish)(const std::string& sn,
                                         const std::string& text) = Mqtt_publish);

// The repeat check: true when key ("<sn>|<mid>") is already marked; otherwise marks it (7 days
// for type 2, 120 s otherwise) in one atomic step and returns false. A failing Redis counts as
// "not marked". The entries in read_ahead are read in the same round trip (cache::ReadAhead).
bool GetMid(const std::string& key, std::int64_t type,
            const std::vector<cache::ReadAheadEntry>& read_ahead = {});
// Lifts a repeat mark, so that the device's resend of a message that could not be stored is
// handled. Failures are logged.
void DelMid(const std::string& key);

// The handler of one device message (topic /sub/<sn>).
void messagePubHandlerV3(const std::string& topic, const std::string& payload);

// Whether an MQTT topic filter (with + and #) matches a topic.
bool TopicMatches(std::string_view filter, std::string_view topic);

// Stops the sweeper, disconnects the current client and stops the executor. For tests and tools;
// the service stops through the steps below (OrderlyStop).
void Shutdown();

// The stop's first step: no message received from now on is handled or answered (each is
// counted and dropped; the device resends what is not answered), the session's filters are
// unsubscribed, the sweeper ends and no new session starts. Returns once no message is between
// receipt and its queueing.
void StopReceiving();
// Messages dropped since StopReceiving.
std::size_t DroppedAtStop();
// The stop's last step: disconnects the current client, giving replies already queued up to
// timeout to go out. False when the broker did not confirm in time.
bool Disconnect(std::chrono::milliseconds timeout);
// The pending commands (key, entry) of DeviceMqttMap; the stop lists those it leaves unanswered.
std::vector<std::pair<std::string, DeviceMqttMap_Struct>> DeviceMqttMapEntries();

}  // namespace MqttServer
