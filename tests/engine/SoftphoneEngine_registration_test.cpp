// Registration against a real registrar: Kamailio on loopback with digest authentication, over
// UDP, TCP and TLS, with wrong passwords and with a TLS server nobody should trust.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
using testpeers::Kamailio;
using testpeers::KamailioOptions;
using testpeers::SipLogEntry;

// TLS trusts OpenSSL's default bundle, which SSL_CERT_FILE replaces.
class TrustedRoots {
public:
    explicit TrustedRoots(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustedRoots() { ::unsetenv("SSL_CERT_FILE"); }
};

class RegistrationTest : public ::testing::Test {
protected:
    static void startKamailio(KamailioOptions options = {}) {
        kamailio_ = std::make_unique<Kamailio>(std::move(options));
    }
    static void TearDownTestSuite() { kamailio_.reset(); }

    static std::unique_ptr<Kamailio> kamailio_;
};

std::unique_ptr<Kamailio> RegistrationTest::kamailio_;

class EngineRegistrationTest : public RegistrationTest {
protected:
    static void SetUpTestSuite() { startKamailio(); }
};

// Starts the engine as 1001 with a wrong password and returns its first registration report.
auto firstRegistrationWithWrongPassword(SoftphoneEngine& engine, EngineRecorder& recorder) {
    SipConfig config = loopbackConfig();
    config.password = "wrong";
    engine.start(config);
    return recorder.waitRegistration([](const RegistrationState&) { return true; });
}

TEST_F(EngineRegistrationTest, RegistersOverEveryTransport) {
    for (const std::string transport : {"udp", "tcp", "tls", "TLS"}) {
        SCOPED_TRACE(transport);
        TrustedRoots roots(kamailio_->caFile());
        EngineRecorder recorder;
        SoftphoneEngine engine(recorder.events());
        const std::size_t mark = kamailio_->messages().size();
        engine.start(loopbackConfig("1001", transport));
        const auto state = recorder.waitRegistered();
        ASSERT_TRUE(state) << recorder.describe() << kamailio_->logText();
        EXPECT_EQ(state->code, 200);
        EXPECT_EQ(state->reason, "OK");
        EXPECT_GT(state->expiresSec, 0);
        EXPECT_TRUE(recorder.waitLog("Registrado"));
        EXPECT_EQ(recorder.registrationTexts().back(), "Registrado");

        const std::string word = transport == "TLS" ? "tls" : transport;
        const auto registered = kamailio_->waitMessage(
            [](const SipLogEntry& m) { return m.isReply() && m.method == "REGISTER" && m.status == 200; }, 5s,
            mark);
        ASSERT_TRUE(registered);
        const auto request = kamailio_->waitMessage(
            [](const SipLogEntry& m) { return m.isRequest() && m.method == "REGISTER"; }, 5s, mark);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->transport, word);
        EXPECT_EQ(request->requestUri,
                  "sip:127.0.0.1:" + std::string(word == "tls" ? "5061" : "5060") + ";transport=" + word);
        ASSERT_TRUE(kamailio_->waitRegistered("1001"));

        // stop takes the binding away.
        engine.stop();
        EXPECT_TRUE(kamailio_->waitRegistered("1001", false)) << kamailio_->logText();
    }
}

TEST_F(EngineRegistrationTest, ReregisterAsksForAFreshRegistration) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    ASSERT_TRUE(recorder.waitRegistered());
    const std::size_t before = recorder.registrationCount();
    engine.reregister();
    EXPECT_TRUE(recorder.waitLog("Re-REGISTER SIP solicitado"));
    EXPECT_TRUE(recorder.waitRegistered(5s, before)) << recorder.describe();
    engine.stop();
}

TEST_F(EngineRegistrationTest, WrongPasswordIsReportedWithTheRegistrarsStatus) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    const auto state = firstRegistrationWithWrongPassword(engine, recorder);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->active);
    EXPECT_EQ(state->code, 401);
    EXPECT_TRUE(recorder.waitLog("Não registrado: " + state->reason));
    EXPECT_EQ(recorder.registrationTexts().back(), "Não registrado: " + state->reason);
    engine.stop();
    EXPECT_TRUE(kamailio_->contacts("1001").empty());
}

TEST_F(EngineRegistrationTest, TlsServerOutsideTheTrustedRootsIsRefused) {
    // Only the public roots: the test CA that signed Kamailio's certificate is not among them.
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig("1001", "tls"));
    const auto state = recorder.waitRegistration([](const RegistrationState&) { return true; });
    ASSERT_TRUE(state) << recorder.describe();
    EXPECT_FALSE(state->active);
    EXPECT_GE(state->code, 400);
    // The text follows the state and precedes the log line; only the log line says it is there.
    ASSERT_TRUE(recorder.waitLog("Não registrado: " + state->reason)) << recorder.describe();
    EXPECT_EQ(recorder.registrationTexts().back().rfind("Não registrado: ", 0), 0u);
    engine.stop();
    EXPECT_TRUE(kamailio_->contacts("1001").empty());
}

class ForbiddingRegistrarTest : public RegistrationTest {
protected:
    static void SetUpTestSuite() { startKamailio({.forbidWrongPassword = true}); }
};

TEST_F(ForbiddingRegistrarTest, WrongPasswordGets403) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    const auto state = firstRegistrationWithWrongPassword(engine, recorder);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->active);
    EXPECT_EQ(state->code, 403);
    EXPECT_EQ(state->reason, "Forbidden");
    EXPECT_TRUE(recorder.waitLog("Não registrado: Forbidden"));
    engine.stop();
}

class UntrustedTlsServerTest : public RegistrationTest {
protected:
    static void SetUpTestSuite() { startKamailio({.untrustedCertificate = true}); }
};

TEST_F(UntrustedTlsServerTest, SelfSignedServerIsRefusedEvenWithTheTestCaTrusted) {
    TrustedRoots roots(kamailio_->caFile());
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    const std::size_t mark = kamailio_->messages().size();
    engine.start(loopbackConfig("1001", "tls"));
    const auto state = recorder.waitRegistration([](const RegistrationState&) { return true; });
    ASSERT_TRUE(state) << recorder.describe();
    EXPECT_FALSE(state->active);
    EXPECT_GE(state->code, 400);
    engine.stop();
    // Nothing got through the refused connection.
    for (std::size_t i = mark; i < kamailio_->messages().size(); ++i)
        EXPECT_NE(kamailio_->messages()[i].transport, "tls") << kamailio_->messages()[i].raw;
}

// The registrar answers the authenticated REGISTER only after stop()'s own bound of 2 s, as a
// loaded or distant one may, and the engine stops while that REGISTER is in flight. While someone
// waits for the stop (the window, as it quits), the stop keeps within its bound; once nobody does,
// it waits for the answer and takes the binding away, or the registrar would keep routing the
// user's calls to a phone that is gone.
TEST(SlowRegistrarTest, AStopWaitsForALateAnswerOnlyWhileNobodyWaitsForTheStop) {
    using Clock = std::chrono::steady_clock;
    constexpr int kAnswerDelayMs = 5000;
    struct Case {
        const char* name;
        std::function<bool(Clock::duration sinceStop)> awaited;
        bool waitsForTheAnswer;
        std::chrono::milliseconds within; // how long the stop may take
    };
    const std::vector<Case> cases{
        // Quitting waits 3 s.
        {"someone waits throughout", [](Clock::duration) { return true; }, false, 3000ms},
        // Past the answer, only the stack's transaction timeout (64 times T1) would bound it.
        {"nobody waits", [](Clock::duration) { return false; }, true, 32000ms},
        {"someone starts waiting once the bound has passed", [](Clock::duration t) { return t >= 2500ms; },
         false, 2500ms + 3000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kamailio kamailio({.registerDelayMs = kAnswerDelayMs, .tls = false});
        EngineRecorder recorder;
        EngineEvents events = recorder.events();
        std::atomic<Clock::rep> stopBegan{0};
        events.stopAwaited = [&] {
            return c.awaited(Clock::now() - Clock::time_point(Clock::duration(stopBegan.load())));
        };
        SoftphoneEngine engine(events);
        engine.start(loopbackConfig());
        // The REGISTER with credentials that follows the challenge: the registrar now holds it.
        const auto challenge = kamailio.waitMessage(
            [](const SipLogEntry& m) { return m.isReply() && m.method == "REGISTER" && m.status == 401; });
        ASSERT_TRUE(challenge) << kamailio.logText();
        const auto held = kamailio.waitMessage([&](const SipLogEntry& m) {
            return m.isRequest() && m.method == "REGISTER" && m.fromUser == "1001" &&
                   m.cseq != challenge->cseq;
        });
        ASSERT_TRUE(held) << kamailio.logText();

        const Clock::time_point began = Clock::now();
        stopBegan = began.time_since_epoch().count();
        engine.stop();
        const auto took = Clock::now() - began;
        const auto answer = [&](const SipLogEntry& m) {
            return m.isReply() && m.method == "REGISTER" && m.cseq == held->cseq && m.status == 200;
        };
        const std::vector<SipLogEntry> log = kamailio.messages();
        EXPECT_LT(took, c.within);
        EXPECT_EQ(std::any_of(log.begin(), log.end(), answer), c.waitsForTheAnswer) << kamailio.logText();
        if (c.waitsForTheAnswer) {
            // However late the answer, no binding is left once it has come.
            ASSERT_TRUE(kamailio.waitMessage(answer, std::chrono::milliseconds(kAnswerDelayMs) + 5s))
                << kamailio.logText();
            EXPECT_TRUE(kamailio.contacts("1001").empty()) << "the binding outlived the engine\n"
                                                           << kamailio.logText();
        }
    }
}

} // namespace
} // namespace kalto
