// Serial numbers that sent messages without being registered (table `device_sn_old`, one row per
// serial). Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "orm/orm.h"

namespace Device {

struct DeviceSnOld {
    std::int64_t Id = 0;
    std::string T_sn;

    static const orm::Descriptor<DeviceSnOld>& Meta();
};

// Records T_sn unless it is already there. Errors are ignored.
void Add_DeviceSnOld(const std::string& T_sn);

}  // namespace Device
