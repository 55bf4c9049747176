// GoogleTest main for the conversations screen's widget tests: a QApplication on the offscreen
// platform unless the test runs under a display of its own.

#include "SoundThread.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the program ends.
    kalto::linux_app::endSoundOrExit(result);
    return result;
}
