// The time message (types 98 and 99): the server's clock as local date-time text and Unix
// seconds. Nothing is logged here and no in-flight entry is made.
#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttControllers.h"
#include "lib/JsonWriter.h"
#include "lib/Time.h"

namespace MqttServer {

void RTC_TimeStr(std::string sn, std::int64_t mid, std::int64_t type) {
    if (type == 99) {
        // One atomic set-if-absent; a failing Redis lets the correction through, as a missing
        // guard would.
        if (redis_V3MqttControllers) {
            auto set = redis_V3MqttControllers->SetNx(sn + "RTC_TimeStr", "1", kTimeSetGuardTTL);
            if (set.has_value() && !*set) return;
        }
    }
    const lib::Time now = lib::Now();
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(type).Key("mid").Int(mid).Key("data").BeginObject();
    w.Key("date").String(now.Local19()).Key("ut").Int(now.Unix());
    w.EndObject().EndObject();
    Mqtt_publish(sn, w.Take());
}

}  // namespace MqttServer
