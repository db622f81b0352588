// Device message type 98: the device asks for the time. Answered every time with the server's
// clock under the request's mid; the 120 s guard holds back only the service's own corrections
// (type 99).
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/V3MqttHandle.h"

namespace MqttServer {

void handle_time_request(Device::Device& device, const Ms2m_Project& env, const std::string&) {
    RTC_TimeStr(device.T_sn, env.mid, 98);
}

}  // namespace MqttServer
