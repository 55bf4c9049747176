// A call on ALSA's null device, which keeps no time: playback and capture drift apart at once and
// libspeexdsp's echo canceller warns on stderr for every frame. What the process writes to stderr
// must stay small. An executable of its own: it picks the sound device before the stack opens one.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
using testpeers::Baresip;
using testpeers::Kamailio;
using testpeers::TempDir;

// Descriptor 2 goes to a file while this lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~CapturedStderr() { restore(); }
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    long long size() const {
        struct stat info {};
        return ::stat(path_.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
    }

private:
    std::string path_;
    int saved_ = -1;
};

TEST(EngineOutputTest, CallsOnADeviceThatKeepsNoTimeLeaveStderrSmall) {
    TempDir home("kalto-null-sound");
    std::ofstream(home.path() + "/.asoundrc")
        << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);

    Kamailio kamailio;
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    ASSERT_TRUE(recorder.waitRegistered()) << recorder.describe();

    CapturedStderr captured(home.path() + "/stderr.txt");
    for (int call = 0; call < 2; ++call) {
        const std::size_t mark = recorder.callCount();
        engine.makeCall("1002");
        ASSERT_TRUE(recorder.waitCall(CallState::Connected, 5s, mark)) << recorder.describe();
        ASSERT_TRUE(recorder.waitLog("Áudio conectado", 5s));
        // Two seconds of audio: a hundred frames each way.
        EXPECT_FALSE(recorder.waitCall(CallState::Ended, 2s, mark));
        engine.hangup();
        ASSERT_TRUE(recorder.waitCall(CallState::Ended, 5s, mark));
        ASSERT_TRUE(bob.waitEvent("CALL_CLOSED"));
    }
    engine.stop();
    captured.restore();
    // Some lines of each kind may pass; a line per frame would be several hundred kilobytes.
    EXPECT_LT(captured.size(), 16 * 1024) << "see " << home.path() << "/stderr.txt";
    EXPECT_GE(captured.size(), 0);
}

} // namespace
} // namespace kalto
