// Fuzzes the configuration reader: the INI text as an operator (or a broken deployment) may
// write it, then every setting read from it as start-up does, with the run mode the text names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conf/Ini.h"
#include "conf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto doc = conf::Ini::Parse(text, "app.conf", error);
    if (!doc) {
        if (error.empty()) __builtin_trap();  // a refused file must say why
        return 0;
    }
    const std::string mode = conf::RunMode(*doc);
    (void)doc->Get(mode, "HTTPPort");
    (void)doc->Lookup(mode, "MqttServer_Url");
    conf::LoadFrom(*doc);
    (void)conf::AppName();
    (void)conf::FrameworkString("HTTPPort");
    if (conf::MqttServer_DeadLinkTimeout <= 0) __builtin_trap();
    return 0;
}
