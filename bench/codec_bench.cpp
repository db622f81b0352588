// Cache codec benchmark: nanoseconds per cache::Decode of the cached records read for every
// device message (Device, DeviceSensor, DeviceSensorParameter, DeviceData_R), each encoded once
// from realistic values. A figure for comparing codec versions, not a test.
//
//   codec_bench [--iterations 200000]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/codec.h"
#include "lib/Time.h"
#include "models/Device/Device.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "models/Device/DeviceSensorParameter.h"

namespace {

// Keeps the optimiser from dropping a result.
volatile std::int64_t g_sink;

// Encodes rec once, checks that the bytes decode, warms up, then times iterations decodes of those
// same bytes and prints the encoded size and the mean time per decode. An empty encoding or a
// failed first decode ends the whole program with status 2, so later records are not measured.
template <class R>
void Run(const char* name, const R& rec, long iterations) {
    std::string err;
    const std::string value = cache::Encode(rec, &err);
    if (value.empty()) {
        std::fprintf(stderr, "%s: encode failed: %s\n", name, err.c_str());
        std::exit(2);
    }
    R warm{};
    // This untimed first decode only proves that the value reads back. On failure the encoded text
    // itself is printed to help see what was produced.
    if (!cache::Decode(value, warm)) {
        std::fprintf(stderr, "%s: decode failed: %s\n", name, value.c_str());
        std::exit(2);
    }
    // The warm-up runs a tenth of the count outside the timed span: 20,000 decodes with the
    // default 200,000, and none when iterations is below 10.
    for (long i = 0; i < iterations / 10; ++i) {
        R r{};
        cache::Decode(value, r);
        // Adding to the volatile sink makes each warm-up decode leave an observable trace, so the
        // loop cannot be dropped.
        g_sink = g_sink + static_cast<std::int64_t>(sizeof r);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        // Each pass builds a fresh record, so the timing also covers constructing and destroying
        // it, not just the decode into it.
        R r{};
        g_sink = g_sink + (cache::Decode(value, r) ? 1 : 0);
    }
    const auto t1 = std::chrono::steady_clock::now();
    // This is the mean over the timed loop. For example, 200,000 decodes taking 0.05 s give 250.0
    // ns/decode.
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations;
    std::printf("%-24s %5zu bytes  %8.1f ns/decode\n", name, value.size(), ns);
}

}  // namespace

int main(int argc, char** argv) {
    long iterations = 200000;
    // Only "--iterations N" is accepted. Any other argument, or "--iterations" given last with no
    // value, prints the usage and returns 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: codec_bench [--iterations N]\n");
            return 2;
        }
    }
    // atol gives 0 for text that is not a number, so that case lands here too. The clamp keeps the
    // divisor in Run positive.
    if (iterations <= 0) iterations = 1;

    // t0 has a nonzero sub-second part and t1 has none. The records below mix the two across their
    // time fields.
    const lib::Time t0 = lib::Time::FromUnix(1718000000, 123456789);
    const lib::Time t1 = lib::Time::FromUnix(1718003600, 0);

    // The device's strings include a name with quotes and blanks and a site with a comma, so the
    // encoder handles such text rather than only plain words.
    Device::Device d;
    d.T_sn = "2024061012345678";
    d.T_pid = 42;
    d.T_devName = "Cold room 3 \"north\" logger";
    d.T_protocol = 3;
    d.T_mqttid = "mqtt-gw-1";
    d.T_VerifyTime = t0;
    d.T_CalibrationTime = t1;
    d.T_PatrolTime = t0;
    d.T_ist = 1;
    d.T_ish = 1;
    d.T_Dattery = 87;
    d.T_Site = "121.473701,31.230416";
    d.T_monitor = 1;
    d.T_online = 1;
    d.T_online_s = 1;
    d.T_State = 1;
    d.T_model = "BZ-TH4G";
    d.T_sver = "2.1.7";
    d.T_hver = "1.3";
    d.T_imei = "861234567890123";
    d.T_iccid = "89860123456789012345";
    d.T_rssi = "-71";
    d.CreateTime = t1;
    d.UpdateTime = t0;

    // The sensor reuses the device's serial and site. T_3dview is left empty so that an empty
    // string is part of the record.
    Device::DeviceSensor s;
    s.Id = 1234567;
    s.T_sn = d.T_sn;
    s.T_id = 2;
    s.T_name = "Probe 2 (freezer)";
    s.T_pid = 42;
    s.T_Class = "C3|C7|";
    s.T_Notice = "W12|W15|";
    s.T_datashow = 1;
    s.T_sort = 2;
    s.T_3dview = "";
    s.T_type = 1;
    s.T_Dattery = 87;
    s.T_Site = d.T_Site;
    s.T_monitor = 1;
    s.T_online = 1;
    s.T_online_s = 1;
    s.T_State = 1;
    s.CreateTime = t1;
    s.UpdateTime = t0;

    // The parameter holds negative and fractional float limits next to large integer fields.
    Device::DeviceSensorParameter p;
    p.Id = 7654321;
    p.T_sn = d.T_sn;
    p.T_id = 2;
    p.T_name = s.T_name;
    p.T_Tlower = -25.5f;
    p.T_Tupper = -18.0f;
    p.T_RHlower = 10.0f;
    p.T_RHupper = 90.5f;
    p.T_enprel = 1;
    p.T_tprel = -24.7f;
    p.T_tpreu = -18.8f;
    p.T_hprel = 12.3f;
    p.T_hpreu = 88.8f;
    p.T_speed = 300;
    p.T_sense = 60;
    p.T_en = 1;
    p.T_free = 0;
    p.T_uuid = "8f14e45f-ceea-467a-9af0-2a9c7d9b8e1c";
    p.T_Msid = 1718000000123;
    p.T_SendState = 1;
    p.T_State = 1;
    p.CreateTime = t1;
    p.UpdateTime = t0;

    // DeviceData_R is the smallest record: two floats, the site, a time and the parameter id.
    Device::DeviceData_R r;
    r.T_t = -21.3f;
    r.T_rh = 45.6f;
    r.T_Site = d.T_Site;
    r.T_time = t0;
    r.T_sp = 2;

    // Each call prints one line, in this fixed order.
    Run("Device", d, iterations);
    Run("DeviceSensor", s, iterations);
    Run("DeviceSensorParameter", p, iterations);
    Run("DeviceData_R", r, iterations);
    return 0;
}
