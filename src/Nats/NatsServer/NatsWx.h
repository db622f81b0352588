// WeChat template messages through the WeChat notification service (NATS subject
// "Wx_MessageTemplate"). Safe to call from any thread; a call blocks while the service answers,
// up to 60 s an attempt, three attempts.
#pragma once

#include <string>

#include "models/Warning/Warning.h"

namespace NatsServer {

// Sends one template message for the alarm r to openid: template templateid with the template
// data reqdata (a JSON text), opening the page "index?wid=<r.T_id>". Appends the outcome to
// r.T_Log (not saved here), writes a send record when delivered, raises alarm 1014 when the
// service failed three times. REQUIRES r to be the caller's own.
void Wx_MessageTemplate(Warning::Warning& r, const std::string& openid,
                        const std::string& templateid, const std::string& reqdata);

}  // namespace NatsServer
