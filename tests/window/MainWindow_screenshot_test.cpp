// The window as a person sees it, drawn by a real X server (Xvfb): each page is saved under the
// build tree's artifacts folder for review; with a real system tray (trayer) the icon shows and
// closing the window only hides it.

#include "MainWindow_test_support.h"
#include "SipWorker.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

namespace kalto::linux_app {
namespace {

// Samples every 7th pixel on every 7th row against the top-left pixel and returns true at the
// first that differs. A 700x500 image gives 100 by 72 samples at most.
bool hasDetail(const QImage& image) {
    // A page that failed to draw is one flat colour.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            if (image.pixel(x, y) != first)
                return true;
    return false;
}

TEST(MainWindowScreenshotTest, SavesEachPage) {
    // The xcb platform means pages are drawn through the X server, not offscreen.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // KALTO_ARTIFACTS_DIR is set by the build; mkpath creates the folder and any missing parents.
    const QString folder = QStringLiteral(KALTO_ARTIFACTS_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));

    MainWindow window(true);
    MainWindowProbe probe(window);
    probe.onTrayBalloon([](const QString&, const QString&) {});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // A few calls on the recent-calls page and devices on the settings page.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Times are relative to now: 10 minutes, 2 hours and 1 day ago. The three rows cover an
    // answered incoming call of 184 seconds, an unanswered outgoing call and a missed incoming
    // call.
    probe.history() = QJsonArray{
        QJsonObject{{QStringLiteral("peer"), QStringLiteral("Ana Lima")},
                    {QStringLiteral("time"), now.addSecs(-600).toString(Qt::ISODate)},
                    {QStringLiteral("incoming"), true},
                    {QStringLiteral("connected"), true},
                    {QStringLiteral("seconds"), 184}},
        QJsonObject{{QStringLiteral("peer"), QStringLiteral("1140028922")},
                    {QStringLiteral("time"), now.addSecs(-7200).toString(Qt::ISODate)},
                    {QStringLiteral("incoming"), false},
                    {QStringLiteral("connected"), false},
                    {QStringLiteral("seconds"), 0}},
        QJsonObject{{QStringLiteral("peer"), QStringLiteral("2003")},
                    {QStringLiteral("time"), now.addDays(-1).toString(Qt::ISODate)},
                    {QStringLiteral("incoming"), true},
                    {QStringLiteral("connected"), false},
                    {QStringLiteral("seconds"), 0}},
    };
    probe.showHistory();
    // Emitted as the worker would, so the settings page lists one device.
    emit probe.worker()->audioDevices(
        QJsonArray{QJsonObject{{QStringLiteral("id"), 3},
                               {QStringLiteral("name"), QStringLiteral("Headset USB")},
                               {QStringLiteral("input"), 1},
                               {QStringLiteral("output"), 2}}});

    const struct {
        int page;
        const char* file;
    } shots[] = {{0, "main-window.png"},
                 {1, "main-window-conversations.png"},
                 {2, "main-window-recents.png"},
                 {3, "main-window-settings.png"}};
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.file);
        probe.pages()->setCurrentIndex(shot.page);
        // Gives the newly selected page 100 ms to lay out and paint before the grab.
        QTest::qWait(100);
        const QPixmap picture = window.grab();
        // The grab must match the window size, so a partly drawn or clipped window fails here.
        ASSERT_EQ(picture.size(), window.size());
        EXPECT_TRUE(hasDetail(picture.toImage()));
        EXPECT_TRUE(picture.save(folder + QLatin1Char('/') + QString::fromUtf8(shot.file)));
    }
}

TEST(MainWindowTrayTest, TheTrayIconShowsOutsideTheSmokeTestAndClosingHides) {
    // trayer provides a system tray on the X server; the test waits up to 10 s for Qt to see it.
    QProcess trayer;
    trayer.setProgram(QStringLiteral("trayer"));
    trayer.setArguments({QStringLiteral("--expand"), QStringLiteral("false"), QStringLiteral("--height"),
                         QStringLiteral("24")});
    trayer.start();
    ASSERT_TRUE(trayer.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));

    {
        MainWindow smoke(true);
        // A window built with true keeps its tray icon hidden even when a tray exists.
        EXPECT_FALSE(MainWindowProbe(smoke).tray()->isVisible());
    }

    MainWindow window(false);
    MainWindowProbe probe(window);
    EXPECT_TRUE(probe.tray()->isVisible());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // With the icon in the tray, closing only hides the window; "Abrir Kalto" brings it back.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    // The context menu's first action brings the window back, not minimized.
    probe.tray()->contextMenu()->actions().at(0)->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    window.showMinimized();
    // Emitting Trigger acts as a click on the icon: a minimized window comes back to normal.
    emit probe.tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());

    trayer.kill();
    // Stops the tray so it does not outlive the test.
    trayer.waitForFinished(5000);
}

} // namespace
} // namespace kalto::linux_app
