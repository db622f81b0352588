// Device commands: the messages this service sends to devices on its own initiative, each
// published on /pub/<sn> through Mqtt_publish. Fire-and-forget: nothing is returned; the outcome
// shows later in the device's own messages. Safe to call from any thread.
//
// Each command has an entry point (Read_DeviceParameter, ...) that looks the device up and sends
// only when it is online (either link up), logging "<entry> 没有该设备：" or "<entry> 设备不在线："
// otherwise, and a sender (Read_DeviceParameter3, ...) that builds, logs, enters in the in-flight
// map (with the budget named) and publishes without checks. JSON follows the project's writer:
// record keys in declared order, data keys in ascending byte order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensorParameter.h"

namespace MqttServer {

// Lifetime of the time-set guard "<sn>RTC_TimeStr" in redis_V3MqttControllers.
inline constexpr std::int64_t kTimeSetGuardTTL = 120;

// A fresh message id: (Unix seconds - 1,600,000,000) * 10 + a pseudo-random digit 0 to 9 drawn
// from one generator shared by the whole process, never one handed out before in this process:
// a digit not yet used in this second, or when all ten are, the id after the largest so far.
std::int64_t New_Mid();
// New_Mid at the given Unix second (for tests; the service uses New_Mid).
std::int64_t New_Mid_At(std::int64_t unix_seconds);

// Sends the server's time: {"type":type,"mid":mid,"data":{"date":"YYYY-MM-DD hh:mm:ss","ut":N}}.
// Type 99 (a clock correction) is sent at most once in kTimeSetGuardTTL seconds per device;
// type 98 (the answer to a device's time request) every time. Not entered in the in-flight map.
void RTC_TimeStr(std::string sn, std::int64_t mid, std::int64_t type);

// Asks the device for a real-time reading ({"type":0,"mid":M,"data":null}) when it is known and
// online (either link up); otherwise one log line and nothing sent. Sent once: not entered in the
// in-flight map, since the reading it asks for is soon stale.
void Get_Device_Realtime(std::string sn);
// The sender of Get_Device_Realtime: builds, logs and publishes the request, without checks.
void Get_Device_Realtime3(std::string sn);

// The sensor-parameter read waits before the lookup and again before the message is built; both
// waits block the calling task.
inline constexpr std::chrono::seconds kSensorReadWait{3};
inline constexpr std::chrono::seconds kSensorReadBuildWait{1};

// Type 3 {"type":3,"mid":M,"data":null}, budget 10.
void Read_DeviceParameter(std::string sn);
void Read_DeviceParameter3(std::string sn);

// Type 5 {"sn":S,"type":5,"mid":M,"data":[]}, budget 10, published no earlier than 4 s after the
// call.
void Read_DeviceSensorParameter(std::string sn);
void Read_DeviceSensorParameter3(std::string sn);

// Type 4 with the device parameters of r and "prt" (the company name of the device, GBK as
// lowercase hex), budget 10. r's row gets the command's mid as T_Msid before it is published.
// When the device or its company cannot be read (a store error, not a missing row) nothing is
// sent: the request stays waiting.
void Pu_DeviceParameter(Device::DeviceParameter r);
void Pu_DeviceParameter3(Device::DeviceParameter r);

// Type 6 with the parameters of r's sensor as a list of one, budget 10; r's row gets T_Msid
// before it is published. A threshold that is not a finite number is logged and nothing is sent.
void Pu_DeviceParameter_Sensor(Device::DeviceSensorParameter r);
void Pu_DeviceParameter_Sensor3(Device::DeviceSensorParameter r);

// Type 11 {"task":1} for the task text "start", {"task":0} otherwise; budget 30.
void Set_DeviceTask(std::string sn, std::string task);
void Set_DeviceTask3(std::string sn, std::string task);

// Type 97 {"task":1} for the task text "1", {"task":0} otherwise; budget 30.
void Set_RestartShutdown(std::string sn, std::string task);
void Set_DeviceRestart3(std::string sn, std::string task);

// Type 14 {"bin":file,"version":version}; budget 30.
void Up_ProductUpgrade(std::string sn, std::string version, std::string file);
void Up_DeviceProductUpgrade(std::string sn, std::string version, std::string file);

// The "prt" text of a company name: its GBK bytes as lowercase hexadecimal, empty when the name
// cannot be encoded ("未知公司" gives "ceb4d6aab9abcbbe").
std::string CompanyPrt(const std::string& company_name);

}  // namespace MqttServer
