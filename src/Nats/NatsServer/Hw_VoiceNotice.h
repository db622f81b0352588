// Voice calls through the voice notification service (NATS subject "Hw_VoiceNotice"). Safe to
// call from any thread; a call blocks while the service answers, up to 3 s an attempt, three
// attempts.
#pragma once

#include <string>

#include "models/Warning/Warning.h"

namespace NatsServer {

// Places one call for the alarm r to phone; body is the service's request (a JSON text in the
// layout of Huawei Cloud's voice notification request), sent unchanged. Appends the outcome to
// r.T_Log (not saved here), writes a send record when delivered, raises alarm 1014 when the
// service failed three times.
void Hw_VoiceNotice(Warning::Warning& r, const std::string& phone, const std::string& body);

}  // namespace NatsServer
