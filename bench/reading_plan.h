// What the simulated fleet sends: serial numbers, and for every device message (type 1,
// recorded readings) the readings it carries. Everything is a pure function of the device, the
// message's index k within that device and the run's base time, so that the rows the service
// must have stored can be recomputed after the run without keeping the payloads.
//
// A readings table accepts one row per sensor and second, so every reading of a device gets a
// (sensor, second) pair of its own: message k of a device owns the seconds
// base - k*spm - (spm - 1) .. base - k*spm (spm = ceil(R / S)), all in the past, and reading j of
// it goes to sensor ((k*R + j) mod S) + 1 and second base - k*spm - j / S. Temperatures and
// humidities are multiples of 0.5, which the service's rounding up to a tenth leaves unchanged.
//
// Plain values; safe to share between threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tools/sim_lib.h"

namespace bench {

struct PlannedReading {
    std::int64_t sensor = 0;  // T_id, 1..S
    std::int64_t ut = 0;      // Unix seconds
    double t = 0, h = 0;
};

class ReadingPlan {
  public:
    ReadingPlan(int devices, int sensors, int readings_per_message, std::int64_t base_ut)
        : devices_(devices), sensors_(sensors), readings_(readings_per_message), base_(base_ut) {}

    int devices() const { return devices_; }
    int sensors() const { return sensors_; }
    int readings_per_message() const { return readings_; }

    static std::string Sn(int device) { return fmt::format("BENCH{:06}", device); }
    static std::string Table(int device) { return "z_device_data_" + Sn(device); }
    static constexpr const char* kSite = "bench cold room";

    PlannedReading Reading(int device, std::int64_t k, int j) const {
        const std::int64_t spm = (readings_ + sensors_ - 1) / sensors_;
        const std::int64_t g = k * readings_ + j;
        PlannedReading r;
        r.sensor = g % sensors_ + 1;
        r.ut = base_ - k * spm - j / sensors_;
        r.t = -10.0 + double((g + device) % 64) * 0.5;
        r.h = 40.0 + double((g + device) % 32) * 0.5;
        return r;
    }

    // The type 1 message k of a device with the given mid; no dut, so no clock correction.
    std::string Message(int device, std::int64_t k, std::int64_t mid) const {
        std::vector<sim::Reading> data;
        data.reserve(static_cast<std::size_t>(readings_));
        for (int j = 0; j < readings_; ++j) {
            const PlannedReading p = Reading(device, k, j);
            data.push_back({p.sensor, p.t, p.h, kSite, p.ut});
        }
        return sim::ReadingsMessage(1, mid, data, 0);
    }

    // A type 1 message without readings: answered with status 1, stores nothing. Used to learn
    // that the service is subscribed.
    static std::string EmptyMessage(std::int64_t mid) {
        return sim::ReadingsMessage(1, mid, {}, 0);
    }

  private:
    int devices_, sensors_, readings_;
    std::int64_t base_;
};

// "YYYY-MM-DD hh:mm:ss" of a Unix second in this process's local time zone: how a DATETIME
// column written by the service (same time zone) reads back.
inline std::string LocalTimeText(std::int64_t ut) {
    const std::time_t t = static_cast<std::time_t>(ut);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace bench
