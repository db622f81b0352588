// The handlers of the served subjects, one per subject word, in the order they are subscribed.
// A handler gets the request payload and returns the reply bytes, or nothing when the subject
// does not answer. Handlers run on their subscription's delivery thread; they log their own
// arrival line and failures, and never let an exception out of the boundary in Nats.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace Nats {

struct Subject {
    const char* word;
    std::optional<std::string> (*handle)(const std::string& payload);
};

// The nine subjects in subscription order.
std::span<const Subject> Subjects();

// Serial subjects: the payload bytes are the device serial.
std::optional<std::string> handle_Read_DeviceParameter(const std::string& payload);
std::optional<std::string> handle_Read_DeviceSensorParameter(const std::string& payload);
std::optional<std::string> handle_Get_Device_Realtime(const std::string& payload);

// Record subjects: the payload is one MessagePack record.
std::optional<std::string> handle_Pu_DeviceParameter(const std::string& payload);
std::optional<std::string> handle_Pu_DeviceParameter_Sensor(const std::string& payload);
std::optional<std::string> handle_Set_DeviceTask(const std::string& payload);
std::optional<std::string> handle_Set_RestartShutdown(const std::string& payload);
std::optional<std::string> handle_Up_ProductUpgrade(const std::string& payload);

// The alarm hand-in: answers T_R once the alarm is stored (200) or could not be (202); an
// undecodable payload gets no answer.
std::optional<std::string> handle_AddWarning(const std::string& payload);

}  // namespace Nats
