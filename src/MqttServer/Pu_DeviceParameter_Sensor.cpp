// Command type 6: writes the parameters of one sensor to the device, as a list of one. The row's
// T_Msid is written before the message goes out, so that the device's answer finds it.
#include <cmath>

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttControllers.h"
#include "MqttServer/command_common.h"
#include "lib/JsonWriter.h"
#include "logs/LogPrintln.h"

namespace MqttServer {

// Only a device that CommandTarget finds and accepts reaches the sender; otherwise nothing is
// built or sent.
void Pu_DeviceParameter_Sensor(Device::DeviceSensorParameter r) {
    if (CommandTarget("Pu_DeviceParameter_Sensor", r.T_sn)) {
        Pu_DeviceParameter_Sensor3(std::move(r));
    }
}

void Pu_DeviceParameter_Sensor3(Device::DeviceSensorParameter r) {
    // The id is drawn before the thresholds are checked, so a refused command still uses up one
    // id.
    const std::int64_t mid = New_Mid();
    for (float f : {r.T_Tlower, r.T_Tupper, r.T_RHlower, r.T_RHupper, r.T_tprel, r.T_tpreu,
                    r.T_hprel, r.T_hpreu}) {
        // A NaN or infinite threshold has no JSON number form, so the whole command is dropped
        // after two log lines: no in-flight entry, no T_Msid change, no message.
        if (!std::isfinite(f)) {
            logs::Println("设备配置", "MQTT回复失败 [Pu_DeviceParameter_Sensor]", r.T_sn);
            logs::Println("设备配置 MQTT回复失败 [Pu_DeviceParameter_Sensor2],err=",
                          "json: unsupported value: a threshold that is not a finite number");
            return;
        }
    }
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(6).Key("mid").Int(mid).Key("data").BeginArray();
    w.BeginObject().Key("id").Int(r.T_id).Key("name").String(r.T_name);
    w.Key("tl").Float32(r.T_Tlower).Key("tu").Float32(r.T_Tupper);
    w.Key("hl").Float32(r.T_RHlower).Key("hu").Float32(r.T_RHupper);
    w.Key("en").Int(r.T_en).Key("enprel").Int(r.T_enprel);
    w.Key("tprel").Float32(r.T_tprel).Key("tpreu").Float32(r.T_tpreu);
    w.Key("hprel").Float32(r.T_hprel).Key("hpreu").Float32(r.T_hpreu);
    w.Key("free").Int(r.T_free).Key("speed").Int(r.T_speed).Key("sense").Int(r.T_sense);
    w.EndObject().EndArray().EndObject();
    const std::string text = w.Take();

    // The in-flight key is serial, a dash and the mid (for example "A1-123456789"), and it is
    // entered before the row is updated and the message published.
    DeviceMqttMapAdd(r.T_sn + "-" + std::to_string(mid),
                     DeviceMqttMap_Struct{r.T_sn, text, kReadWriteBudget, 0});
    r.T_Msid = mid;
    // Only the T_Msid column is written; the other fields of r are not stored here.
    Device::Update_DeviceSensorParameter(r, {"T_Msid"});
    logs::Println(text);
    Mqtt_publish(r.T_sn, text);
}

}  // namespace MqttServer
