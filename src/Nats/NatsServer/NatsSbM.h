// SMS through the SMS notification service (NATS subject "Submail_Message"). Safe to call from
// any thread; a call blocks while the service answers, up to 3 s an attempt, three attempts.
#pragma once

#include <string>

#include "models/Warning/Warning.h"

namespace NatsServer {

// Sends one SMS for the alarm r to the mobile number phone: template template_code with the
// parameters template_param (a JSON text). Appends the outcome to r.T_Log (not saved here),
// writes a send record when delivered, raises alarm 1014 when the service failed three times.
void Sb_Message(Warning::Warning& r, const std::string& phone, const std::string& template_code,
                const std::string& template_param);

}  // namespace NatsServer
