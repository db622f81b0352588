// The real-time reading request (type 0): asked by other services over NATS and, 3 s after a
// device reported its sensor parameters, by the device message handling.
#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttControllers.h"
#include "lib/JsonWriter.h"
#include "logs/LogPrintln.h"
#include "models/Device/Device.h"

namespace MqttServer {

void Get_Device_Realtime(std::string sn) {
    auto [device, err] = Device::Read_Device_ByT_sn(sn);
    if (err) {
        logs::Println("Get_Device_Realtime 没有该设备：", sn);
        return;
    }
    if (device.T_online != 1 && device.T_online_s != 1) {
        logs::Println("Get_Device_Realtime 设备不在线：", sn);
        return;
    }
    Get_Device_Realtime3(std::move(sn));
}

void Get_Device_Realtime3(std::string sn) {
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(0).Key("mid").Int(New_Mid()).Key("data").Null().EndObject();
    const std::string text = w.Take();
    logs::Println(text);
    Mqtt_publish(sn, text);
}

}  // namespace MqttServer
