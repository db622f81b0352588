// Unregistered serial numbers: descriptor of `device_sn_old` and its read-or-create.
#include "models/Device/DeviceSnOld.h"

#include <mutex>

#include "models/Device/cache_ops.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

const orm::Descriptor<DeviceSnOld>& DeviceSnOld::Meta() {
    using F = detail::FieldDef<DeviceSnOld>;
    static const orm::Descriptor<DeviceSnOld> d{
        "device_sn_old",
        {
            F("Id", Kind::Int, &DeviceSnOld::Id).Id(),
            F("T_sn", Kind::Text, &DeviceSnOld::T_sn).Size(256),
        }};
    return d;
}

void Add_DeviceSnOld(const std::string& T_sn) {
    DeviceSnOld r{};
    r.T_sn = T_sn;
    bool created = false;
    // Messages of one unregistered device arrive in parallel tasks; keep them to one row.
    std::lock_guard<std::mutex> lock(detail::KeyLock("device_sn_old|" + T_sn));
    (void)orm::ReadOrCreate(r, {"T_sn"}, created);
}

}  // namespace Device
