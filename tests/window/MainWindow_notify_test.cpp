// Desktop notifications against a stand-in notification server on a private session bus: the
// exact Notify call, and no freeze and a tray balloon when no server answers.

#include "CommunicationsView.h"
#include "MainWindow_test_support.h"
#include "NotificationListener.h"
#include "kalto_build_config.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace kalto::linux_app {
namespace {

using kalto::test::NotificationListener;

class MainWindowNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a private session bus";
        window = std::make_unique<MainWindow>(true);
        probe = std::make_unique<MainWindowProbe>(*window);
        probe->onTrayBalloon([this](const QString& title, const QString& message) {
            balloons.append(title + QLatin1Char('|') + message);
        });
        probe->onOperation([](const QString&, const QString&) {});
    }

    void TearDown() override {
        probe.reset();
        window.reset();
        listener.reset();
    }

    NotificationListener& serve() {
        listener = std::make_unique<NotificationListener>();
        EXPECT_TRUE(listener->start());
        return *listener;
    }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    std::unique_ptr<NotificationListener> listener;
    QStringList balloons;
};

TEST_F(MainWindowNotifyTest, SendsTheExactNotifyCall) {
    NotificationListener& server = serve();
    probe->notify(QStringLiteral("Título <b> & \"x\""), QStringLiteral("Olá <b>mundo</b> & \"amigos\" 'já'"));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.received.isEmpty(); }, 5000));
    EXPECT_EQ(server.received.size(), 1);

    const auto& call = server.received.first();
    EXPECT_EQ(call.signature, QStringLiteral("susssasa{sv}i"));
    EXPECT_EQ(call.appName, QStringLiteral("Kalto"));
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.appIcon, QString::fromUtf8(kalto::build::kApplicationId));
    EXPECT_EQ(call.summary, QStringLiteral("Título <b> & \"x\""));
    EXPECT_EQ(call.body, QStringLiteral("Olá &lt;b&gt;mundo&lt;/b&gt; &amp; &quot;amigos&quot; 'já'"));
    EXPECT_TRUE(call.actions.isEmpty());
    EXPECT_TRUE(call.hints.isEmpty());
    EXPECT_EQ(call.expireTimeout, 10000);

    // A second one is a notification of its own.
    probe->notify(QStringLiteral("Nova mensagem"),
                  QStringLiteral("Abra o Kalto para conferir suas conversas."));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.received.size() >= 2; }, 5000));
    EXPECT_EQ(server.received.size(), 2);
    EXPECT_EQ(server.received.at(1).replacesId, 0u);
    QTest::qWait(50);
    EXPECT_TRUE(balloons.isEmpty());
}

TEST_F(MainWindowNotifyTest, IncomingCallsAndChatMessagesNotify) {
    NotificationListener& server = serve();
    probe->sipUser() = QStringLiteral("1001");
    probe->changedCall(CallState::Incoming,
                       QStringLiteral("Chamada recebida de \"Ana\" <sip:2001@sip.example>"));
    // The same ringing call reported again notifies once.
    probe->changedCall(CallState::Incoming,
                       QStringLiteral("Chamada recebida de \"Ana\" <sip:2001@sip.example>"));
    emit probe->communications()->notification(QStringLiteral("Nova mensagem"),
                                               QStringLiteral("Abra o Kalto para conferir suas conversas."));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.received.size() >= 2; }, 5000));
    EXPECT_EQ(server.received.at(0).summary, QStringLiteral("Chamada recebida"));
    EXPECT_EQ(server.received.at(0).body, QStringLiteral("Você tem uma chamada no Kalto."));
    EXPECT_EQ(server.received.at(1).summary, QStringLiteral("Nova mensagem"));
    EXPECT_EQ(server.received.at(1).body, QStringLiteral("Abra o Kalto para conferir suas conversas."));
    QTest::qWait(100);
    EXPECT_EQ(server.received.size(), 2);
    // The call rings too.
    ASSERT_NE(probe->ringer(), nullptr);
    EXPECT_TRUE(probe->ringer()->isPlaying());
}

TEST_F(MainWindowNotifyTest, ABurstOfChatMessagesKeepsOneNotificationUpWithTheCount) {
    NotificationListener& server = serve();
    const auto message = [this] {
        emit probe->communications()->notification(
            QStringLiteral("Nova mensagem"), QStringLiteral("Abra o Kalto para conferir suas conversas."));
    };
    message();
    ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.received.isEmpty(); }, 5000));
    EXPECT_EQ(server.received.first().replacesId, 0u);
    EXPECT_EQ(server.received.first().summary, QStringLiteral("Nova mensagem"));

    for (int i = 0; i < 2000; ++i)
        message();
    const auto counted = [&server] {
        return server.received.last().summary == QStringLiteral("2001 novas mensagens");
    };
    ASSERT_TRUE(QTest::qWaitFor(counted, 10000)) << server.received.last().summary.toStdString();
    QTest::qWait(200);
    // The first one is replaced, never joined by others.
    EXPECT_LE(server.received.size(), 3);
    const uint first = 1; // the listener's first id
    for (qsizetype i = 1; i < server.received.size(); ++i) {
        EXPECT_EQ(server.received.at(i).replacesId, first) << i;
        EXPECT_EQ(server.received.at(i).body, QStringLiteral("Abra o Kalto para conferir suas conversas."));
    }

    // An incoming call is a notification of its own.
    probe->notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você tem uma chamada no Kalto."));
    ASSERT_TRUE(QTest::qWaitFor(
        [&server] { return server.received.last().summary == QStringLiteral("Chamada recebida"); }, 5000));
    EXPECT_EQ(server.received.last().replacesId, 0u);
}

TEST_F(MainWindowNotifyTest, WithoutAServerTheTrayBalloonTakesOver) {
    QElapsedTimer clock;
    clock.start();
    probe->notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você <tem> uma chamada & mais."));
    EXPECT_LT(clock.elapsed(), 500);
    // The message goes to the balloon as it was written, not escaped.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !balloons.isEmpty(); }, 5000));
    EXPECT_EQ(balloons, QStringList{QStringLiteral("Chamada recebida|Você <tem> uma chamada & mais.")});

    // A server that appears later is used again.
    NotificationListener& server = serve();
    probe->notify(QStringLiteral("Nova mensagem"),
                  QStringLiteral("Abra o Kalto para conferir suas conversas."));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.received.isEmpty(); }, 5000));
    EXPECT_EQ(server.received.size(), 1);
    EXPECT_EQ(balloons.size(), 1);
}

TEST_F(MainWindowNotifyTest, AHungServerNeverBlocksTheWindow) {
    NotificationListener& server = serve();
    server.setAnswering(false);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i)
        probe->notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você tem uma chamada no Kalto."));
    EXPECT_LT(clock.elapsed(), 500);
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.received.size() >= 3; }, 5000));
    EXPECT_EQ(server.received.size(), 3);
    // The window keeps working meanwhile, and a server that is merely slow gets no balloon.
    probe->numberEdit()->setText(QStringLiteral("2001"));
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("2001"));
    EXPECT_TRUE(balloons.isEmpty());
}

} // namespace
} // namespace kalto::linux_app
