// Offering an alarm to its company's notice strategies. The strategies and channels are not
// served yet: the alarm is stored without a trail.
#include "MqttServer/WarningNotice/WarningNotice.h"

namespace WarningNotice {

void WarningCompanyNotice(Warning::Warning&, float, float) {}

}  // namespace WarningNotice
