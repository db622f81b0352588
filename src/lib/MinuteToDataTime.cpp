// Duration text for alarm remarks.
#include "lib/MinuteToDataTime.h"

namespace lib {

std::string MinuteToDataTime(std::int64_t t) {
    // Truncating division with the remainder's sign following t, so a negative t gives nothing.
    const std::int64_t d = t / 86400;
    const std::int64_t h = (t % 86400) / 3600;
    const std::int64_t m = (t % 3600) / 60;
    const std::int64_t s = t % 60;
    std::string out;
    if (d > 0) out += std::to_string(d) + "天 ";
    if (h > 0) out += std::to_string(h) + "小时 ";
    if (m > 0) out += std::to_string(m) + "分钟 ";
    if (s > 0) out += std::to_string(s) + "秒";
    return out;
}

}  // namespace lib
