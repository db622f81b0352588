// Command type 3: asks the device for its parameters, which it reports in a message of type 3.
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"
#include "lib/JsonWriter.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

void Read_DeviceParameter(std::string sn) {
    if (CommandTarget("Read_DeviceParameter", sn)) Read_DeviceParameter3(std::move(sn));
}

void Read_DeviceParameter3(std::string sn) {
    logs::Println("Read_DeviceParameter:", sn);
    const std::int64_t mid = New_Mid();
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(3).Key("mid").Int(mid).Key("data").Null().EndObject();
    const std::string text = w.Take();
    logs::Println(text);
    EnterAndPublish(sn, mid, text, kReadWriteBudget);
}

}  // namespace MqttServer
