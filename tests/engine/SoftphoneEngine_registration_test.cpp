// Registration against a real registrar: Kamailio on loopback with digest authentication, over
// UDP, TCP and TLS, with wrong passwords and with a TLS server nobody should trust.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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

} // namespace
} // namespace kalto
