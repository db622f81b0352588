// The records carried by the command subjects, as the platform's other services write them: the
// parameter rows (their fields in the order the peers send them), Device_task, ProductUpgrade_T,
// the alarm hand-in T_Warning, and the reply T_R. The field lists are part of the contract with
// those peers: an array payload is read by position in exactly these lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Nats/msgpack_record.h"
#include "lib/Time.h"
#include "models/Device/DeviceParameter.h"
#include "models/Device/DeviceSensorParameter.h"

namespace Nats {

struct Device_task {
    std::string T_sn;
    std::string T_task;
};

struct ProductUpgrade_T {
    std::string T_sn;
    std::string T_version;
    std::string T_file;
};

struct T_Warning {
    std::int64_t T_tp = 0;
    std::string T_sn;
    std::string T_D_name;
    std::int64_t T_id = 0;
    std::string T_DS_name;
    std::string T_Remark;
    lib::Time T_Ut;
    std::vector<std::int64_t> T_ToAdmin;
    std::int64_t T_State = 0;
};

std::span<const WireField<Device::DeviceParameter>> DeviceParameterFields();
std::span<const WireField<Device::DeviceSensorParameter>> DeviceSensorParameterFields();
std::span<const WireField<Device_task>> Device_taskFields();
std::span<const WireField<ProductUpgrade_T>> ProductUpgrade_TFields();
std::span<const WireField<T_Warning>> T_WarningFields();

// The reply of AddWarning.
struct T_R {
    std::int16_t Code = 0;
    std::string Msg;
};
inline constexpr std::int16_t kCodeOk = 200;
inline constexpr std::int16_t kCodeErr = 202;

// {"Code": Code, "Msg": Msg} as a MessagePack map, Code always in the two-byte signed form (0xd1):
// the peers compare the bytes.
std::string Encode_T_R(const T_R& r);

}  // namespace Nats
