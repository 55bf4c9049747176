// GoogleTest main for the phone window tests: a QApplication with names of its own, so settings
// and recent calls never land in the program's real files, on the offscreen platform unless the
// test runs under a display of its own.

#include "SoundThread.h"

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Kalto Test"));
    QApplication::setApplicationName(QStringLiteral("Kalto Window Tests"));
    QStandardPaths::setTestModeEnabled(true);
    const int result = RUN_ALL_TESTS();
    kalto::linux_app::endSoundBackend();
    // As the program does: a ring tone's thread still held must not see the audio library torn down.
    if (kalto::linux_app::soundThreadLeftBlocked()) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
