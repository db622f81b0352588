// Device presence end to end: devices connect to the stack's broker, whose plugin publishes the
// client events, and the service marks them online and offline. A clean disconnect is logged and
// not notified; a socket that just closes is notified (the trail of the offline alarm is saved).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::Gateway;

// A device that connects with a hand-written MQTT 3.1.1 CONNECT and then lets its socket close
// without a DISCONNECT, as a logger that loses power does. Returns once CONNACK came.
class RawDevice {
  public:
    RawDevice(int port, const std::string& client_id) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        std::string body = {0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60};  // clean session, keep-alive 60
        body += static_cast<char>(client_id.size() >> 8);
        body += static_cast<char>(client_id.size() & 0xff);
        body += client_id;
        std::string packet = {0x10, static_cast<char>(body.size())};
        packet += body;
        if (write(fd_, packet.data(), packet.size()) != ssize_t(packet.size())) return;
        char connack[4];
        acked_ = read(fd_, connack, sizeof connack) == 4 && connack[0] == 0x20 && connack[3] == 0;
    }
    ~RawDevice() { Close(); }
    bool acked() const { return acked_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool acked_ = false;
};

class PresenceEvents : public Gateway {
  protected:
    static std::string Online(const std::string& sn) {
        return Scalar(
            fmt::format("SELECT CONCAT(t_online, '/', t_online_s) FROM device WHERE "
                        "t_sn = '{}'",
                        sn));
    }
    // The remark and trail of the device's newest 1001 entry.
    static std::pair<std::string, std::string> Offline(const std::string& sn) {
        auto rows =
            Sql(fmt::format("SELECT t__remark, t__log FROM warning WHERE t_sn = '{}' AND "
                            "t_tp = 1001 ORDER BY ID DESC LIMIT 1",
                            sn));
        if (rows.empty()) return {};
        return {rows[0][0].value_or(""), rows[0][1].value_or("")};
    }
};

TEST_F(PresenceEvents, DevicesShowOnlineAndOfflineWithinASecond) {
    const std::string sn = Sn("PRESENT01");
    ASSERT_EQ(sim::RegisterDevice(sn, 1), "");
    UpdateDevice(sn, "t_online = 2");

    // A clean connection and disconnection: logged, not notified.
    {
        auto dev = Client(sn);
        const auto connected = std::chrono::steady_clock::now();
        ASSERT_TRUE(e2e::Eventually([&] { return Online(sn) == "1/0"; }, 5s, 20ms));
        EXPECT_LT(std::chrono::steady_clock::now() - connected, 1s);
    }
    auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::Eventually([&] { return Online(sn) == "2/0"; }, 5s, 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    // The flag is written before the log entry: wait for the entry rather than race it.
    const auto clean = std::make_pair(std::string("主网络|客户端主动断开"), std::string());
    EXPECT_TRUE(e2e::Eventually([&] { return Offline(sn) == clean; }, 5s, 20ms))
        << Offline(sn).first;

    // A socket that just closes: offline, and offered to the notification (the company has no
    // strategy, which its saved trail says).
    RawDevice raw(stack_env::Get().mqtt_port, sn + "_raw");
    ASSERT_TRUE(raw.acked());
    ASSERT_TRUE(e2e::Eventually([&] { return Online(sn) == "1/0"; }, 5s, 20ms));
    raw.Close();
    closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::Eventually([&] { return Online(sn) == "2/0"; }, 5s, 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    ASSERT_TRUE(e2e::Eventually(
        [&] {
            return Offline(sn) ==
                   std::make_pair(std::string("主网络|设备异常掉线，对端关闭了网络连接"),
                                  std::string("！！！没有报警策略，请及时去添加！！！\n"));
        },
        5s));
}

}  // namespace
