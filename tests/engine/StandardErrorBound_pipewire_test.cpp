// The bound on stderr once PipeWire's ALSA plugin has made stderr line buffered, as it does when
// the SIP stack first opens the sound device: stdio then hands the filter every line in pieces.
// Runs isolated, where ALSA's default device is that plugin.

#include "SoftphoneEngine.h"
#include "StandardErrorBound_test_support.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <stdio_ext.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kalto {
namespace {

using testing::CapturedStderr;
using testing::lineOf;
using testing::linesOf;
using testing::writeLine;

TEST(StandardErrorBoundPipeWireTest, RepeatsStayBoundedOnceTheSoundDeviceIsOpen) {
    boundStandardError();
    snd_pcm_t* device = nullptr;
    ASSERT_EQ(snd_pcm_open(&device, "default", SND_PCM_STREAM_PLAYBACK, 0), 0);
    // Only the first open in a process does it.
    ASSERT_NE(__flbf(stderr), 0) << "the plugin left stderr as it was: this no longer shows the case";

    CapturedStderr captured;
    for (int i = 0; i < 10000; ++i)
        std::fprintf(stderr, "warning: discarded first playback frame\n");
    for (int i = 0; i < 10; ++i)
        writeLine(true, "pcm.c", "underrun occurred");
    const std::vector<std::string> lines = linesOf(captured.restore());
    snd_pcm_close(device);

    // PipeWire may write lines of its own meanwhile; ours come whole, three times each.
    int warnings = 0;
    int underruns = 0;
    for (const std::string& line : lines) {
        warnings += line == "warning: discarded first playback frame" ? 1 : 0;
        underruns += line == lineOf("pcm.c", "underrun occurred") ? 1 : 0;
    }
    EXPECT_EQ(warnings, 3);
    EXPECT_EQ(underruns, 3);
}

} // namespace
} // namespace kalto
