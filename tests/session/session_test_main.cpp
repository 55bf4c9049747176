// GoogleTest main for the session's Qt tests: a QGuiApplication on the offscreen platform (the
// browser hand-off goes through QDesktopServices) and a message handler that keeps every log line
// so tests can check what was logged.

#include "session_test_support.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>

#include <gtest/gtest.h>

namespace {

QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&logMutex);
        logLines.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

namespace kalto::test {

QStringList capturedLog() {
    QMutexLocker lock(&logMutex);
    return logLines;
}

void clearCapturedLog() {
    QMutexLocker lock(&logMutex);
    logLines.clear();
}

} // namespace kalto::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    previousHandler = qInstallMessageHandler(keepMessage);
    QGuiApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kalto"));
    QCoreApplication::setApplicationName(QStringLiteral("Kalto"));
    return RUN_ALL_TESTS();
}
