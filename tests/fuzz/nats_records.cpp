// Fuzzes the MessagePack records of the command subjects and of AddWarning, as the platform's
// other services send them: every input is decoded as each of the records (the subjects share
// the reader, so one corpus serves all), and what a decoded record turns into without the store
// is made from it: the cache value of a parameter set, the texts of a handed-in alarm's time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Nats/NatsRecords.h"
#include "cache/codec.h"

namespace {

template <class R>
bool Decoded(std::string_view payload, std::span<const Nats::WireField<R>> fields, R& out) {
    return Nats::DecodeRecord(payload, fields, out).empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    Device::DeviceParameter parameter;
    if (Decoded(payload, Nats::DeviceParameterFields(), parameter)) {
        std::string err;
        (void)cache::Encode(parameter, &err);
    }
    Device::DeviceSensorParameter sensor;
    if (Decoded(payload, Nats::DeviceSensorParameterFields(), sensor)) {
        std::string err;
        const std::string value = cache::Encode(sensor, &err);
        Device::DeviceSensorParameter back;
        // A value the codec wrote must read back.
        if (!value.empty() && !cache::Decode(value, back)) __builtin_trap();
    }
    Nats::Device_task task;
    if (Decoded(payload, Nats::Device_taskFields(), task)) (void)(task.T_task == "start");
    Nats::ProductUpgrade_T upgrade;
    (void)Decoded(payload, Nats::ProductUpgrade_TFields(), upgrade);
    Nats::T_Warning warning;
    if (Decoded(payload, Nats::T_WarningFields(), warning)) {
        (void)warning.T_Ut.Local19();
        (void)warning.T_Ut.RFC3339Nano();
        (void)Nats::Encode_T_R(Nats::T_R{Nats::kCodeOk, warning.T_Remark});
    }
    return 0;
}
