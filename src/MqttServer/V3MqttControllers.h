// Device commands: the messages this service sends to devices on its own initiative, each
// published on /pub/<sn> through Mqtt_publish. Fire-and-forget: nothing is returned; the outcome
// shows later in the device's own messages. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace MqttServer {

// Lifetime of the time-set guard "<sn>RTC_TimeStr" in redis_V3MqttControllers.
inline constexpr std::int64_t kTimeSetGuardTTL = 120;

// A fresh message id: (Unix seconds - 1,600,000,000) * 10 + a pseudo-random digit 0 to 9 drawn
// from one generator shared by the whole process.
std::int64_t New_Mid();

// Sends the server's time: {"type":type,"mid":mid,"data":{"date":"YYYY-MM-DD hh:mm:ss","ut":N}}.
// Type 99 (a clock correction) is sent at most once in kTimeSetGuardTTL seconds per device;
// type 98 (the answer to a device's time request) every time. Not entered in the in-flight map.
void RTC_TimeStr(std::string sn, std::int64_t mid, std::int64_t type);

}  // namespace MqttServer
