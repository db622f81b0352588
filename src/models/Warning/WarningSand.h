// Notification send records: one row per notice delivered to one recipient, written to the
// table of the current month, warning_sand_YYYYMM, which is created on first use. The mapper
// knows the record under `warning_sand` only so that start-up creates that table. Safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/Time.h"
#include "orm/orm.h"

namespace Warning {

struct WarningSand {
    std::int64_t Id = 0;
    std::int64_t T_pid = 0;
    std::int64_t T_tp = 0;
    std::int64_t T_Ntype = 0;  // 0 WeChat, 1 SMS, 2 voice call
    std::string T_Notice;
    std::string T_Remark;

    static const orm::Descriptor<WarningSand>& Meta();
};

// The month table name for a time, e.g. "warning_sand_202403" (local time).
std::string WarningSandTable(const lib::Time& t);

// Inserts r (its Id is ignored) into the current month's table, creating the table when it is
// missing. True when the row was stored; a failed insert or create is logged here.
bool Add_WarningSand(const WarningSand& r);

}  // namespace Warning
