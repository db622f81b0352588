// The real-time reading request (type 0): asked by other services over NATS and, 3 s after a
// device reported its sensor parameters, by the device message handling.
#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"
#include "lib/JsonWriter.h"
#include "logs/LogPrintln.h"
#include "models/Device/Device.h"

namespace MqttServer {

void Get_Device_Realtime(std::string sn) {
    if (CommandTarget("Get_Device_Realtime", sn)) Get_Device_Realtime3(std::move(sn));
}

void Get_Device_Realtime3(std::string sn) {
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(0).Key("mid").Int(New_Mid()).Key("data").Null().EndObject();
    const std::string text = w.Take();
    logs::Println(text);
    Mqtt_publish(sn, text);
}

}  // namespace MqttServer
