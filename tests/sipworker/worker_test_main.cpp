// GoogleTest main for the SIP worker: a core application, whose event loop carries the worker's
// queued signals to the test's thread. The worker needs no widgets.

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
