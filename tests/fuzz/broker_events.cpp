// Fuzzes the broker's client events as the service reads them before any store access: the
// topic (which event, which device's queue) and the payload (client id, username, address,
// reason), then the serial, link and reason text the handlers take from it.
//
// The input is the topic, a newline, then the payload; without a newline it is the payload of a
// connect event of a fixed client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MqttServer/MqttClients.h"
#include "MqttServer/MqttServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string topic = "$SYS/brokers/node/clients/FUZZ00000001_1/connected";
    std::string payload(input);
    if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
        topic.assign(input.substr(0, nl));
        payload.assign(input.substr(nl + 1));
    }

    const bool connected = MqttServer::TopicMatches(MqttServer::kConnectedTopics, topic);
    const bool disconnected = MqttServer::TopicMatches(MqttServer::kDisconnectedTopics, topic);
    if (connected && disconnected) __builtin_trap();  // one event, one kind
    (void)MqttServer::TopicMatches(MqttServer::kDeviceTopics, topic);
    (void)MqttServer::EventSerial(topic);

    MqttServer::ClientEvent ev;
    if (!MqttServer::DecodeEvent(payload, ev).empty()) return 0;
    const std::string sn = MqttServer::SerialOf(ev.Clientid);
    if (sn.size() > ev.Clientid.size()) __builtin_trap();
    const bool backup = MqttServer::BackupLink(ev.Username);
    const std::string remark =
        (backup ? "备用网络|" : "主网络|") +
        (connected ? "IP:" + ev.Ipaddress : MqttServer::ReasonText(ev.Reason));
    (void)remark;
    return 0;
}
