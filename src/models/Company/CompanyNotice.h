// Notice strategies of companies (table `company_notice`), maintained by other services and read
// here to decide who is told of an alarm. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/Time.h"
#include "orm/orm.h"

namespace Company {

struct CompanyNotice {
    std::int64_t Id = 0;
    std::int64_t T_pid = 0;
    std::string T_name;
    std::string T_Notice_wx;
    std::string T_Notice_phone;
    std::string T_Notice_message;
    std::string T_Notice_mailbox;
    std::string T_Notice_mechanism;
    std::string T_Notice_bind;
    std::int64_t T_State = 0;
    lib::Time CreateTime;
    lib::Time UpdateTime;

    static const orm::Descriptor<CompanyNotice>& Meta();
};

// The in-force strategies of a company, in ascending Id. The error of a failed read (logged here)
// comes with an empty list.
std::pair<std::vector<CompanyNotice>, orm::Error> Read_CompanyNotice_List(std::int64_t T_pid);

}  // namespace Company
