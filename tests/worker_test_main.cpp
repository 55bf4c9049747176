// GoogleTest main for the worker and the keypad helpers: a QApplication on the offscreen
// platform, since the helpers paint widgets and load icons.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
