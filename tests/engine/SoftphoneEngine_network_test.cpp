// The address family the engine picks, on networks built inside the test's own network namespace:
// a tun device (no carrier, so nothing leaves) carries a global IPv6 address with a default route
// and, for dual stack, an IPv4 address too. Kamailio listens on 127.0.0.1 and [::1].

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
using testpeers::Baresip;
using testpeers::IpFamily;
using testpeers::Kamailio;
using testpeers::SipLogEntry;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Holding the tun device open gives it a carrier; pjlib lists only addresses of running interfaces.
int attachTun(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class EngineNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only ever run inside the isolated namespace (tools/run-isolated.sh sets this).
        if (!std::getenv("KALTO_ISOLATED"))
            return;
        tunFd_ = attachTun("kt0");
        networkReady_ = tunFd_ >= 0 && run("ip link set kt0 up") &&
                        run("ip addr add 2001:db8::5/64 dev kt0 nodad") &&
                        run("ip -6 route add default dev kt0");
        kamailio_ = std::make_unique<Kamailio>();
    }
    static void TearDownTestSuite() {
        kamailio_.reset();
        if (tunFd_ >= 0)
            ::close(tunFd_);
    }

    void SetUp() override {
        // Where it cannot run it fails: a skip would pass unnoticed in a run that never tests this.
        if (!networkReady_)
            FAIL() << "needs its own network namespace: run it through ctest or tools/run-isolated.sh";
    }

    static bool networkReady_;
    static int tunFd_;
    static std::unique_ptr<Kamailio> kamailio_;
};

bool EngineNetworkTest::networkReady_ = false;
int EngineNetworkTest::tunFd_ = -1;
std::unique_ptr<Kamailio> EngineNetworkTest::kamailio_;

// Registers at [::1] and checks which family the registrar saw.
void registerOverIpv6(Kamailio& kamailio, const std::string& expectedKind) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    const std::size_t mark = kamailio.messages().size();
    engine.start(loopbackConfig("1001", "udp", "[::1]"));
    EXPECT_TRUE(recorder.waitLog("Rede SIP detectada: " + expectedKind)) << recorder.describe();
    EXPECT_TRUE(recorder.waitLog("Transporte SIP IPv6 iniciado"));
    ASSERT_TRUE(recorder.waitRegistered()) << recorder.describe() << kamailio.logText();
    const auto request = kamailio.waitMessage(
        [](const SipLogEntry& m) { return m.isRequest() && m.method == "REGISTER"; }, 5s, mark);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requestUri, "sip:[::1]:5060;transport=udp");
    EXPECT_NE(request->sourceIp.find(':'), std::string::npos) << request->raw;
    engine.stop();
    EXPECT_TRUE(kamailio.waitRegistered("1001", false));
}

TEST_F(EngineNetworkTest, DualStackRegistersAndCallsOverIpv6) {
    ASSERT_TRUE(run("ip addr add 10.0.0.5/24 dev kt0"));
    registerOverIpv6(*kamailio_, "dual-stack");

    // A call to a phone on [::1], media included.
    Baresip bob({.user = "1002", .family = IpFamily::V6});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK")) << bob.logText();
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig("1001", "udp", "[::1]"));
    ASSERT_TRUE(recorder.waitRegistered());
    engine.makeCall("1002");
    EXPECT_TRUE(recorder.waitCall(CallState::Connected)) << recorder.describe() << kamailio_->logText();
    EXPECT_TRUE(bob.waitEvent("CALL_ESTABLISHED"));
    EXPECT_TRUE(recorder.waitLog("Áudio conectado"));
    engine.hangup();
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED"));
    engine.stop();
    ASSERT_TRUE(run("ip addr del 10.0.0.5/24 dev kt0"));
}

TEST_F(EngineNetworkTest, WithoutUsableIpv4ItIsAnIpv6OnlyNetwork) {
    // 192.0.0.0/24 (the NAT64 discovery block) does not count as usable IPv4.
    ASSERT_TRUE(run("ip addr add 192.0.0.4/24 dev kt0"));
    registerOverIpv6(*kamailio_, "IPv6-only/NAT64");
    ASSERT_TRUE(run("ip addr del 192.0.0.4/24 dev kt0"));
}

TEST_F(EngineNetworkTest, IpvSixWithoutADefaultRouteIsIgnored) {
    ASSERT_TRUE(run("ip -6 route del default dev kt0"));
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    EXPECT_TRUE(recorder.waitLog("Rede SIP detectada: IPv4"));
    EXPECT_TRUE(recorder.waitRegistered()) << recorder.describe();
    engine.stop();
    EXPECT_EQ(recorder.logCount("Transporte SIP IPv6 iniciado"), 0u);
    ASSERT_TRUE(run("ip -6 route add default dev kt0"));
}

} // namespace
} // namespace kalto
