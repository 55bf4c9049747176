// GoogleTest main for the phone window tests: a QApplication with names of its own, so settings
// and recent calls never land in the program's real files, on the offscreen platform unless the
// test runs under a display of its own.

#include "SoundThread.h"

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Kalto Test"));
    QApplication::setApplicationName(QStringLiteral("Kalto Window Tests"));
    QStandardPaths::setTestModeEnabled(true);
    const int result = RUN_ALL_TESTS();
    // As the program ends.
    kalto::linux_app::endSoundOrExit(result);
    return result;
}
