// GoogleTest main for the conversations screen's widget tests: a QApplication on the offscreen
// platform unless the test runs under a display of its own.

#include "SoundThread.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    kalto::linux_app::endSoundBackend();
    // As the program does: a sound thread still held must not see the audio library torn down.
    if (kalto::linux_app::soundThreadLeftBlocked()) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
