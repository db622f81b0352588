// Device message type 15: the time echo. The device's own send time (dut of the envelope) goes
// back to it, so that it can measure the round trip: {"type":15,"mid":M,"data":{"ut":dut}}.
#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttHandle.h"
#include "lib/JsonWriter.h"

namespace MqttServer {

void handle_time_echo(Device::Device& device, const Ms2m_Project& env, const std::string&) {
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(15).Key("mid").Int(env.mid).Key("data").BeginObject();
    w.Key("ut").Int(env.dut).EndObject().EndObject();
    Mqtt_publish(device.T_sn, w.Take());
}

}  // namespace MqttServer
