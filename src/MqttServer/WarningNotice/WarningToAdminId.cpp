// Telling an alarm to administrators directly. Not served yet: the alarm is stored without a
// trail.
#include "MqttServer/WarningNotice/WarningNotice.h"

namespace WarningNotice {

void WarningToAdminId(Warning::Warning&, const std::vector<std::int64_t>&) {}

}  // namespace WarningNotice
