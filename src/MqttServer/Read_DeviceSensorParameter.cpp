// Command type 5: asks the device for its sensors' parameters, which it reports in a message of
// type 5. The device needs a moment after a change before it reports the new values, hence the
// waits (they block the calling task).
#include <thread>

#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"
#include "lib/JsonWriter.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

void Read_DeviceSensorParameter(std::string sn) {
    std::this_thread::sleep_for(kSensorReadWait);
    if (CommandTarget("Read_DeviceSensorParameter", sn)) {
        Read_DeviceSensorParameter3(std::move(sn));
    }
}

void Read_DeviceSensorParameter3(std::string sn) {
    std::this_thread::sleep_for(kSensorReadBuildWait);
    logs::Println("Read_DeviceSensorParameter:", sn);
    const std::int64_t mid = New_Mid();
    lib::JsonWriter w;
    w.BeginObject().Key("sn").String(sn).Key("type").Int(5).Key("mid").Int(mid);
    w.Key("data").BeginArray().EndArray().EndObject();
    const std::string text = w.Take();
    logs::Println(text);
    EnterAndPublish(sn, mid, text, kReadWriteBudget);
}

}  // namespace MqttServer
