// Duration text for alarm remarks. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lib {

// Seconds as days, hours, minutes and seconds in Chinese, leaving out parts that are zero:
// 90061 -> "1天 1小时 1分钟 1秒", 3600 -> "1小时 " (trailing blank kept), 0 or negative -> "".
std::string MinuteToDataTime(std::int64_t t);

}  // namespace lib
