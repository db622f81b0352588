// The served subjects in process against the stack's nats-server and broker: the test publishes
// as the platform's other services do and watches the device side on /pub/<sn>, the general log,
// the alarm rows and the replies. Covers the payload forms of every subject (raw serials, records
// as maps, arrays and nil, timestamps of each width), the bad inputs that must leave no trace but
// one log line, a slow subject holding up only itself, and the alarm hand-in with its exact reply.
#include <msgpack.hpp>

#include "Nats/Nats.h"
#include "in_process_gateway.h"
#include "nats_peer.h"

namespace {

using namespace std::chrono_literals;
using in_process::Eventually;

// Payload building, as a peer's MessagePack library writes it. Each value is its encoded bytes.
template <class T>
std::string P(const T& v) {
    // Serializes v with the msgpack library, so each helper below yields one complete encoded
    // value that can be joined into larger containers.
    msgpack::sbuffer b;
    msgpack::pack(b, v);
    return std::string(b.data(), b.size());
}
std::string I(std::int64_t v) {
    return P(v);
}
std::string S(const std::string& v) {
    return P(v);
}
// Packs a 32-bit float, so sensor limits can be sent as floats while other float fields of the
// same record are sent as integers.
std::string F(float v) {
    return P(v);
}
// The single msgpack nil byte; sent as a whole payload it stands for no record at all, as the nil
// cases below use it.
std::string Nil() {
    return "\xc0";
}
// Writes the low n bytes of v, most significant first: BE(0x0102, 4) gives 00 00 01 02. Any bits
// above 8*n are dropped.
std::string BE(std::uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
// Timestamps: extension type -1 with 4, 8 or 12 data bytes.
std::string Ts4(std::uint32_t sec) {
    // fixext 4 (0xd6) of extension type -1, carrying the seconds as an unsigned 32-bit big-endian
    // value.
    return "\xd6\xff" + BE(sec, 4);
}
std::string Ts8(std::uint64_t sec, std::uint32_t ns) {
    // fixext 8 (0xd7) puts the nanoseconds in the upper 30 bits and the seconds in the lower 34.
    // So sec must stay below 2^34 and ns below 2^30, or the two fields overlap.
    return "\xd7\xff" + BE((std::uint64_t(ns) << 34) | sec, 8);
}
std::string Ts12(std::int64_t sec, std::uint32_t ns) {
    // ext 8 (0xc7) with length 12 holds 4 bytes of nanoseconds, then the seconds as a signed
    // 64-bit value. It is the only one of the three forms here that can carry negative seconds.
    return std::string("\xc7\x0c\xff") + BE(ns, 4) + BE(static_cast<std::uint64_t>(sec), 8);
}
// Only the map header comes from the library. Each key is packed as a string and each value is
// appended as bytes that are already encoded, so values may be nested Maps, Arrays or hand-built
// timestamps. Pairs keep their given order, and duplicate keys are kept.
std::string Map(const std::vector<std::pair<std::string, std::string>>& kv) {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer>(b).pack_map(static_cast<std::uint32_t>(kv.size()));
    std::string out(b.data(), b.size());
    for (const auto& [k, v] : kv) out += S(k) + v;
    return out;
}
// Uses the same scheme as Map: a library-written array header followed by the elements, each
// already encoded.
std::string Array(const std::vector<std::string>& values) {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer>(b).pack_array(static_cast<std::uint32_t>(values.size()));
    std::string out(b.data(), b.size());
    for (const auto& v : values) out += v;
    return out;
}

// The reply bytes of AddWarning.
std::string TR(std::uint8_t code, const std::string& msg) {
    // Hand-encodes the two-entry map {Code: int16, Msg: fixstr}; TR(200, "ok") ends with d1 00 c8,
    // a3 "Msg", a2 "ok". The fixstr length byte can only hold sizes up to 31, and the code goes in
    // the low byte because the high byte is always written as 0.
    return std::string("\x82\xa4") + "Code" + std::string("\xd1\x00", 2) + static_cast<char>(code) +
           "\xa3" + "Msg" + static_cast<char>(0xa0 | msg.size()) + msg;
}

// One gateway, one NATS link, one peer and one simulated device serve every test of the suite. So
// each test sees the device messages and log lines of the others, and compares against counts
// taken before it acts.
class Subjects : public in_process::Gateway {
  protected:
    static void SetUpTestSuite() {
        Start("nats");
        // A process-unique id; Name appends it to every subject word, so runs in other processes
        // on the same server use other subjects.
        conf::MqttServer_id = fmt::format("n{}", getpid());
        Nats::LinkSettings link;
        // Only the start delay is changed; the other link settings keep their defaults.
        link.start_delay = 0ms;
        Nats::SetLinkSettingsForTests(link);
        Nats::NatsInit();
        ASSERT_NE(Nats::Conn(), nullptr);
        // The peer plays the platform's other services, on a connection of its own to the stack's
        // nats-server.
        peer_ = std::make_unique<nats_test::Peer>(
            fmt::format("nats://127.0.0.1:{}", stack_env::Get().nats_port));

        sn_ = fmt::format("NATS{}", getpid());
        ASSERT_EQ(sim::RegisterDevice(sn_, 2), "");
        dev_ = std::make_unique<sim::DeviceClient>(conf::MqttServer_Url, sn_);
        ASSERT_EQ(dev_->Connect(), "");
        // Commands reach the device once the MQTT session is up.
        ASSERT_TRUE(Eventually(
            [] {
                Publish("Get_Device_Realtime", sn_);
                return dev_->All().size() > 0;
            },
            30s));
        std::this_thread::sleep_for(1s);  // probes still on their way arrive first
    }
    static void TearDownTestSuite() {
        // The device goes first, then the peer, whose destructor waits for its subscription
        // callbacks to finish, and only then the gateway.
        dev_.reset();
        peer_.reset();
        Stop();
    }

    // For example, Name("AddWarning") with the id n4242 gives AddWarningn4242.
    static std::string Name(const std::string& word) { return word + conf::MqttServer_id; }
    static void Publish(const std::string& word, const std::string& payload) {
        peer_->Publish(Name(word), payload);
    }
    static std::size_t Occurrences(const std::string& text) {
        const std::string log = Log();
        std::size_t n = 0;
        // Each search restarts one character past the last hit, so overlapping matches count too.
        // Tests compare this count before and after they publish, because the same line may
        // already be in the log.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Suite-wide state filled in by SetUpTestSuite; every test relies on sn_ being registered and
    // dev_ being connected.
    static inline std::string sn_;
    static inline std::unique_ptr<sim::DeviceClient> dev_;
    static inline std::unique_ptr<nats_test::Peer> peer_;
};

TEST_F(Subjects, EachSubjectHandsItsPayloadToItsCommand) {
    const std::string sn = sn_;
    const std::vector<std::pair<std::string, std::string>> parameters = {
        {"T_sn", S(sn)},       {"T_name", S("冷库A")}, {"T_saveT", I(60)},   {"T_overA", I(1)},
        {"T_outA", I(2)},      {"T_lostA", I(3)},      {"T_bat", I(4)},      {"T_warn", I(5)},
        {"T_warnD", I(6)},     {"T_speed", I(7)},      {"T_dormancy", I(8)}, {"T_snum", I(2)},
        {"T_btname", S("bt")}, {"T_btsid", I(9)},      {"T_btchar", I(10)},
    };
    // Appends the extra pairs after the full parameter set, so a key repeated in extra, such as
    // T_saveT, appears twice in the map.
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
        auto kv = parameters;
        kv.insert(kv.end(), extra.begin(), extra.end());
        return Map(kv);
    };
    // The 22 fields in order; times in the 8-byte form.
    std::vector<std::string> by_position = {I(0),
                                            S(sn),
                                            S("冷库A"),
                                            I(60),
                                            I(1),
                                            I(2),
                                            I(3),
                                            I(4),
                                            I(5),
                                            I(6),
                                            I(7),
                                            I(8),
                                            I(2),
                                            S("bt"),
                                            I(9),
                                            I(10),
                                            S("u"),
                                            I(0),
                                            I(0),
                                            I(2),
                                            Ts8(1700000000, 5),
                                            Ts8(1700000001, 0)};
    // Drops the last drop positions; short_by(1) gives the 21-value array.
    auto short_by = [&](int drop) {
        return Array({by_position.begin(), by_position.end() - drop});
    };
    // Gives 23 values: the full 22 plus one trailing integer.
    auto one_more = by_position;
    one_more.push_back(I(0));
    // The device message that both the map case and the 22-value array case must produce; {mid} is
    // replaced for each message in the loop below.
    const std::string written_parameters =
        R"({"type":4,"mid":{mid},"data":{"name":"冷库A","saveT":60,"overA":1,"outA":2,"lostA":3,)"
        R"("bat":4,"speed":7,"warn":5,"warnD":6,"dormancy":8,"snum":2,"prt":"","btname":"bt",)"
        R"("btsid":9,"btchar":10}})";

    // log is matched as a substring, and the case passes only if the log gains one more occurrence
    // of it.
    struct Case {
        std::string name, word, payload;
        std::string want;  // the device message ({mid} for its mid); empty: nothing is sent
        std::string log;   // a line the general log gains
    };
    const std::vector<Case> cases = {
        {"serial", "Read_DeviceParameter", sn, R"({"type":3,"mid":{mid},"data":null})",
         "Nats Read_DeviceParameter: " + sn},
        {"unknown serial", "Read_DeviceParameter", "NOSUCH" + sn, "",
         "Read_DeviceParameter 没有该设备： NOSUCH" + sn},
        {"6-byte probe", "Get_Device_Realtime", "123456", "",
         "Nats Get_Device_Realtime: 【123456】 "},
        {"real-time serial", "Get_Device_Realtime", sn, R"({"type":0,"mid":{mid},"data":null})",
         "Nats Get_Device_Realtime: 【" + sn + "】"},
        {"not MessagePack", "Pu_DeviceParameter", "\xc1", "", "Pu_DeviceParameter msgpack:"},
        {"cut short", "Pu_DeviceParameter", Map(parameters).substr(0, 20), "",
         "Pu_DeviceParameter msgpack:"},
        {"bytes after the record", "Pu_DeviceParameter", Map(parameters) + I(1), "",
         "Pu_DeviceParameter msgpack: 1 bytes after the record"},
        {"21 values", "Pu_DeviceParameter", short_by(1), "",
         "Pu_DeviceParameter msgpack: an array of 21 values for a record of 22 fields"},
        {"23 values", "Pu_DeviceParameter", Array(one_more), "",
         "Pu_DeviceParameter msgpack: an array of 23 values for a record of 22 fields"},
        {"text for an integer", "Pu_DeviceParameter", with({{"T_saveT", S("60")}}), "",
         "Pu_DeviceParameter msgpack: field T_saveT: string where an integer belongs"},
        {"6-byte time", "Pu_DeviceParameter",
         with({{"CreateTime", std::string("\xc7\x06\xff", 3) + "123456"}}), "",
         "Pu_DeviceParameter msgpack: field CreateTime: a timestamp of 6 bytes"},
        {"nil: the all-zero record", "Pu_DeviceParameter", Nil(), "",
         "Pu_DeviceParameter 没有该设备："},
        {"map, unknown keys skipped, 4- and 12-byte times", "Pu_DeviceParameter",
         with({{"t_sn", S("other")},
               {"Extra", Map({{"deep", Array({I(1), Map({{"x", Nil()}})})}})},
               {"CreateTime", Ts4(1700000000)},
               {"UpdateTime", Ts12(-62135596800, 0)}}),
         written_parameters, "Nats Pu_DeviceParameter: "},
        {"22 values", "Pu_DeviceParameter", Array(by_position), written_parameters,
         "Nats Pu_DeviceParameter: "},
        {"sensor map, floats from floats and integers", "Pu_DeviceParameter_Sensor",
         Map({{"T_sn", S(sn)},
              {"T_id", I(2)},
              {"T_name", S("s2")},
              {"T_Tlower", F(-20)},
              {"T_Tupper", F(2.5f)},
              {"T_RHlower", I(10)},
              {"T_RHupper", F(90)},
              {"T_enprel", I(1)},
              {"T_tprel", F(-5.5f)},
              {"T_tpreu", F(30)},
              {"T_hprel", Nil()},
              {"T_hpreu", I(100)},
              {"T_speed", I(11)},
              {"T_sense", I(12)},
              {"T_en", I(1)},
              {"T_free", I(0)}}),
         R"({"type":6,"mid":{mid},"data":[{"id":2,"name":"s2","tl":-20,"tu":2.5,"hl":10,"hu":90,)"
         R"("en":1,"enprel":1,"tprel":-5.5,"tpreu":30,"hprel":0,"hpreu":100,"free":0,"speed":11,)"
         R"("sense":12}]})",
         "Nats Pu_DeviceParameter_Sensor: "},
        {"key of the wrong case", "Set_DeviceTask", Map({{"t_sn", S(sn)}, {"T_task", S("start")}}),
         "", "Set_DeviceTask 没有该设备："},
        {"integer for a text", "Set_DeviceTask", Map({{"T_sn", I(5)}, {"T_task", S("start")}}), "",
         "Set_DeviceTask msgpack: field T_sn: integer where a text belongs"},
        {"task map", "Set_DeviceTask", Map({{"T_sn", S(sn)}, {"T_task", S("start")}}),
         R"({"type":11,"mid":{mid},"data":{"task":1}})", "Nats Set_DeviceTask: "},
        {"restart array", "Set_RestartShutdown", Array({S(sn), S("1")}),
         R"({"type":97,"mid":{mid},"data":{"task":1}})", "Nats Set_RestartShutdown: "},
        {"upgrade map", "Up_ProductUpgrade",
         Map({{"T_sn", S(sn)}, {"T_version", S("v2")}, {"T_file", S("http://h/f.bin?a=1&b=2")}}),
         R"({"type":14,"mid":{mid},"data":{"bin":"http://h/f.bin?a=1\u0026b=2","version":"v2"}})",
         "Nats Up_ProductUpgrade: "},
    };
    // Each case takes its baselines first: how many messages the device has, and how often the
    // case's log line already appears.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = dev_->All().size();
        const std::size_t logged = Occurrences(c.log);
        Publish(c.word, c.payload);
        EXPECT_TRUE(Eventually([&] { return Occurrences(c.log) > logged; }, 5s)) << c.log;
        if (c.want.empty()) {
            // The line above is the handler's last act; anything it sent would be here by now.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(dev_->All().size(), before);
            continue;
        }
        // The first message past the baseline is taken as this case's answer, which only works
        // because the cases run strictly one after another.
        ASSERT_TRUE(Eventually([&] { return dev_->All().size() > before; }, 5s));
        const std::string got = dev_->All()[before].text;
        std::string want = c.want;
        // Every non-empty want contains {mid}. The mid is read back from the received message
        // because it is not known in advance.
        want.replace(want.find("{mid}"), 5, std::to_string(MidOf(got)));
        EXPECT_EQ(got, want);
    }
}

// Each subject is worked off on its own thread, one request at a time: two sensor-parameter
// reads (4 s each) queue behind each other, and a parameter read meanwhile goes out at once.
TEST_F(Subjects, ASlowSubjectHoldsUpOnlyItself) {
    // All times are measured from just before the first publish.
    const std::size_t before = dev_->All().size();
    const auto start = std::chrono::steady_clock::now();
    Publish("Read_DeviceSensorParameter", sn_);
    Publish("Read_DeviceSensorParameter", sn_);
    // Published last but expected first: the parameter read must not queue behind the two sensor
    // reads.
    Publish("Read_DeviceParameter", sn_);
    ASSERT_TRUE(Eventually([&] { return dev_->All().size() >= before + 3; }, 15s));
    const auto got = dev_->All();
    const auto type = [](const sim::Received& r) {
        return nlohmann::json::parse(r.text)["type"].get<int>();
    };
    // The parameter read (type 3) must arrive within 2 s. The two sensor reads (type 5) come no
    // earlier than 4 s and 8 s, because the second waits for the first.
    EXPECT_EQ(type(got[before]), 3);
    EXPECT_LT(got[before].at - start, 2s);
    EXPECT_EQ(type(got[before + 1]), 5);
    EXPECT_GE(got[before + 1].at - start, 4s);
    EXPECT_EQ(type(got[before + 2]), 5);
    EXPECT_GE(got[before + 2].at - start, 8s);
}

TEST_F(Subjects, AddWarningAnswersWhetherTheAlarmWasStored) {
    // The expected replies: code 200 "ok" when a row is stored, and 202 "Err" when storing fails.
    const std::string ok = TR(200, "ok"), err = TR(202, "Err");
    // Builds the nine-key alarm map for serial AW01, with an empty sensor name and an empty
    // administrator list. The extra pairs are appended, so a repeated key is sent twice.
    auto hand_in = [](std::int64_t tp, std::int64_t state, const std::string& ut,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> kv = {
            {"T_tp", I(tp)}, {"T_sn", S("AW01")},      {"T_D_name", S("冷库B")},
            {"T_id", I(2)},  {"T_DS_name", S("")},     {"T_Remark", S("门未关")},
            {"T_Ut", ut},    {"T_ToAdmin", Array({})}, {"T_State", I(state)}};
        kv.insert(kv.end(), extra.begin(), extra.end());
        return Map(kv);
    };
    // Formats a Unix time as the 19-character local time that the DATE_FORMAT in the query below
    // returns.
    const auto local = [](std::int64_t unix) { return lib::Time::FromUnix(unix).Local19(); };
    using Row = stack_env::SqlRow;
    // A reply of nullopt means no answer within the request timeout, a row of nullopt means no new
    // row, and an empty stderr_line means stderr is not checked.
    struct Case {
        std::string name, payload;
        std::optional<std::string> reply;
        // t_tp, t_sn, t__d_name, t_id, t__d_s_name, t__remark, t__ut, t__state. A sensor name
        // left empty is completed (the sensor's, else the serial) before the alarm is stored.
        std::optional<Row> row;
        std::string stderr_line;
    };
    const std::vector<Case> cases = {
        {"map", hand_in(3, 1, Ts4(1700000000)), ok,
         Row{"3", "AW01", "冷库B", "2", "AW01", "门未关", local(1700000000), "1"}, ""},
        {"1012 is always to be handled", hand_in(1012, 1, Ts8(1700000100, 999999999)), ok,
         Row{"1012", "AW01", "冷库B", "2", "AW01", "门未关", local(1700000100), "3"}, ""},
        {"state 0 stored as sent", hand_in(5, 0, Ts12(1600000000, 0)), ok,
         Row{"5", "AW01", "冷库B", "2", "AW01", "门未关", local(1600000000), "0"}, ""},
        {"array with administrators",
         Array({I(4), S("AW02"), S("冷库C"), I(-1), S("探头"), S("湿度"), Ts4(1700000200),
                Array({I(3), I(7)}), I(1)}),
         ok, Row{"4", "AW02", "冷库C", "-1", "冷库C", "湿度", local(1700000200), "1"}, ""},
        {"nil", Nil(), ok, Row{"0", "", "", "0", "", "", std::nullopt, "0"}, ""},
        {"not stored: a name too long for its column",
         hand_in(3, 1, Ts4(1700000000), {{"T_D_name", S(std::string(300, 'x'))}}), err,
         std::nullopt, ""},
        {"not MessagePack", "\xc1", std::nullopt, std::nullopt, "AddWarning: msgpack:"},
        {"text for an integer", hand_in(3, 1, Ts4(1700000000), {{"T_tp", S("3")}}), std::nullopt,
         std::nullopt, "AddWarning: msgpack: field T_tp: string where an integer belongs"},
        {"8 values",
         Array({I(4), S("AW02"), S("冷库C"), I(-1), S("探头"), S("湿度"), Ts4(1700000200),
                Array({})}),
         std::nullopt, std::nullopt, "AddWarning: msgpack: an array of 8 values"},
        {"a list that holds a text",
         hand_in(3, 1, Ts4(1700000000), {{"T_ToAdmin", Array({S("1")})}}), std::nullopt,
         std::nullopt, "AddWarning: msgpack: field T_ToAdmin: item 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // COALESCE gives 0 on an empty table; the rows with a higher ID are the ones this case
        // added.
        const std::string max_id = Sql("SELECT COALESCE(MAX(ID), 0) FROM warning")[0][0].value();
        // Stderr is captured only around the request, which is where the cases expect their decode
        // error lines.
        testing::internal::CaptureStderr();
        // A case with no reply has to wait out its whole timeout, so that timeout is kept at 1.5
        // s; cases that expect a reply get 10 s.
        const auto reply = peer_->Request(Name("AddWarning"), c.payload, c.reply ? 10s : 1500ms);
        const std::string err_out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, c.reply);
        const auto rows = Sql(fmt::format(
            "SELECT t_tp, t_sn, t__d_name, t_id, t__d_s_name, t__remark, "
            "DATE_FORMAT(t__ut, '%Y-%m-%d %H:%i:%s'), t__state FROM warning WHERE ID > {}",
            max_id));
        // A case that stores must add exactly one row, with all eight columns as listed; every
        // other case must add none.
        if (c.row) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], *c.row);
        } else {
            EXPECT_TRUE(rows.empty());
        }
        if (!c.stderr_line.empty()) {
            EXPECT_NE(err_out.find(c.stderr_line), std::string::npos) << err_out;
        }
    }
}

}  // namespace
