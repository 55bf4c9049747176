// libsrtp refusing to set up: the start must fail before the account registers, so no
// "registered" can reach the caller ahead of the failure. The failure is made here: this
// executable's own srtp_init takes the place of libsrtp's.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {
std::atomic<int> setUpAttempts{0};
} // namespace

extern "C" srtp_err_status_t srtp_init(void) {
    ++setUpAttempts;
    return srtp_err_status_init_fail;
}

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
using testpeers::Kamailio;
using testpeers::SipLogEntry;

TEST(EngineSrtpTest, AFailedSrtpSetUpFailsTheStartBeforeTheAccountRegisters) {
    Kamailio kamailio;
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    bool failed = false;
    std::string reason;
    try {
        engine.start(loopbackConfig());
    } catch (...) {
        failed = true;
        reason = engine.describeFailure(std::current_exception());
    }
    ASSERT_TRUE(failed);
    // The stack's own error, which is no std::exception, still says what failed, and only that:
    // not where the engine's source was built.
    EXPECT_EQ(reason.rfind("srtp_init() error: ", 0), 0u) << reason;
    EXPECT_EQ(reason.find(".cpp"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('/'), std::string::npos) << reason;
    ASSERT_GE(setUpAttempts.load(), 1);
    EXPECT_FALSE(kamailio.waitMessage([](const SipLogEntry& m) { return m.method == "REGISTER"; }, 500ms))
        << kamailio.logText();
    EXPECT_EQ(recorder.registrationCount(), 0u) << recorder.describe();
    engine.stop();

    // Each start tries again.
    const int before = setUpAttempts.load();
    EXPECT_ANY_THROW(engine.start(loopbackConfig()));
    EXPECT_EQ(setUpAttempts.load(), before + 1);
    engine.stop();
}

} // namespace
} // namespace kalto
