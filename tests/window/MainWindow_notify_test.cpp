// Desktop notifications against a stand-in notification server on a private session bus: the
// exact Notify call, and no freeze and a tray balloon when no server answers.

#include "CommunicationsView.h"
#include "MainWindow_test_support.h"
#include "NotificationListener.h"
#include "kalto_build_config.h"
#include "qt_print.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <functional>
#include <memory>

namespace kalto::linux_app {
namespace {

using kalto::test::NotificationListener;

// Each test gets a fresh window, a probe built on it, and the tray balloons it shows, each kept as
// one string. The notification listener exists only once a test calls serve(), so a test that
// never calls it runs with nothing answering Notify on the bus.
class MainWindowNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus check comes before the window is built, so a run without the private session bus
        // fails here and not somewhere inside the window.
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a private session bus";
        window = std::make_unique<MainWindow>(true);
        probe = std::make_unique<MainWindowProbe>(*window);
        // Title and message are joined with a bar, e.g. "Chamada recebida|Você <tem> uma chamada &
        // mais.", so one comparison checks both parts exactly as the window passed them.
        probe->onTrayBalloon([this](const QString& title, const QString& message) {
            balloons.append(title + QLatin1Char('|') + message);
        });
        probe->onOperation([](const QString&, const QString&) {});
    }

    void TearDown() override {
        // The probe was built from a reference to *window, so it is released first and never
        // outlives that window; the listener goes last.
        probe.reset();
        window.reset();
        listener.reset();
    }

    NotificationListener& serve() {
        // Any earlier listener is replaced. gtest's ASSERT macros only work in functions returning
        // void, so a failed start is only recorded here and the test fails later at its waits.
        listener = std::make_unique<NotificationListener>();
        EXPECT_TRUE(listener->start());
        return *listener;
    }

    void chatMessage() {
        // Emits the conversations view's signal with the fixed chat texts, as the view would on a
        // new message.
        emit probe->communications()->notification(
            QStringLiteral("Nova mensagem"), QStringLiteral("Abra o Kalto para conferir suas conversas."));
    }

    // Waits until the server has taken `count` Notify calls in all.
    ::testing::AssertionResult notified(qsizetype count) {
        // The count is cumulative over the listener's life, so callers pass a total such as before
        // + 1, not a number of new calls. Needs serve() to have run, since listener is
        // dereferenced.
        if (QTest::qWaitFor([this, count] { return listener->received.size() >= count; }, 5000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "Notify calls: " << listener->received.size() << " of " << count;
    }

    // The bus delivers what one connection sends in order: once the window's connection has
    // answered a call of `from`, everything `from` sent before is queued in this thread too.
    static void deliveredFrom(QDBusConnection from) {
        // Whatever the reply to this call is, an error included, its arrival means every message
        // `from` sent earlier has reached this process. Blocking up to 5000 ms on it and then
        // running processEvents lets the window handle those messages before the test goes on.
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QDBusConnection::sessionBus().baseService(), QStringLiteral("/kalto/test/none"),
            QStringLiteral("org.kalto.Test"), QStringLiteral("Nothing"));
        from.call(call, QDBus::Block, 5000);
        QCoreApplication::processEvents();
    }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    std::unique_ptr<NotificationListener> listener;
    // Appended to by the tray hook set in SetUp; a test with an answering server expects it to
    // stay empty.
    QStringList balloons;
};

TEST_F(MainWindowNotifyTest, SendsTheExactNotifyCall) {
    NotificationListener& server = serve();
    // Both texts carry markup characters, so one call shows which field gets escaped and which
    // does not.
    probe->notify(QStringLiteral("Título <b> & \"x\""), QStringLiteral("Olá <b>mundo</b> & \"amigos\" 'já'"));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.received.isEmpty(); }, 5000));
    EXPECT_EQ(server.received.size(), 1);

    const auto& call = server.received.first();
    // The Notifications interface's Notify arguments in order: app name, replaces id, icon,
    // summary, body, actions, hints, expire timeout.
    EXPECT_EQ(call.signature, QStringLiteral("susssasa{sv}i"));
    EXPECT_EQ(call.appName, QStringLiteral("Kalto"));
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.appIcon, QString::fromUtf8(kalto::build::kApplicationId));
    // The summary goes out unchanged.
    EXPECT_EQ(call.summary, QStringLiteral("Título <b> & \"x\""));
    // In the body, <, >, & and " become entities while the apostrophe is left as is.
    EXPECT_EQ(call.body, QStringLiteral("Olá &lt;b&gt;mundo&lt;/b&gt; &amp; &quot;amigos&quot; 'já'"));
    EXPECT_TRUE(call.actions.isEmpty());
    EXPECT_TRUE(call.hints.isEmpty());
    // The window asks the server to hide the notification after 10000 ms.
    EXPECT_EQ(call.expireTimeout, 10000);

    // A second one is a notification of its own.
    probe->notify(QStringLiteral("Nova mensagem"),
                  QStringLiteral("Abra o Kalto para conferir suas conversas."));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.received.size() >= 2; }, 5000));
    EXPECT_EQ(server.received.size(), 2);
    // Zero means a new notification: a second notify does not replace the first.
    EXPECT_EQ(server.received.at(1).replacesId, 0u);
    // Gives a late fallback balloon 50 ms to show before checking that none appeared.
    QTest::qWait(50);
    EXPECT_TRUE(balloons.isEmpty());
}

TEST_F(MainWindowNotifyTest, IncomingCallsAndChatMessagesNotify) {
    NotificationListener& server = serve();
    probe->sipUser() = QStringLiteral("1001");
    // Sent twice on purpose: the wait for two calls and the count of two after 100 ms more show
    // that the repeated ringing report added no Notify.
    probe->changedCall(CallState::Incoming,
                       QStringLiteral("Chamada recebida de \"Ana\" <sip:2001@sip.example>"));
    // The same ringing call reported again notifies once.
    probe->changedCall(CallState::Incoming,
                       QStringLiteral("Chamada recebida de \"Ana\" <sip:2001@sip.example>"));
    emit probe->communications()->notification(QStringLiteral("Nova mensagem"),
                                               QStringLiteral("Abra o Kalto para conferir suas conversas."));
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.received.size() >= 2; }, 5000));
    // The call notification uses fixed texts; none of the caller's name or address from the report
    // reaches it.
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

    // Together with the first message this makes 2001, which is the count the last summary must
    // show.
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
        // Each later call replaces id 1, the one the listener gave the first notification, and
        // keeps the same body.
        EXPECT_EQ(server.received.at(i).replacesId, first) << i;
        EXPECT_EQ(server.received.at(i).body, QStringLiteral("Abra o Kalto para conferir suas conversas."));
    }

    // An incoming call is a notification of its own.
    probe->notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você tem uma chamada no Kalto."));
    ASSERT_TRUE(QTest::qWaitFor(
        [&server] { return server.received.last().summary == QStringLiteral("Chamada recebida"); }, 5000));
    // Coming after the burst, the call notification still replaces nothing.
    EXPECT_EQ(server.received.last().replacesId, 0u);
}

// What became of the notification up decides for the next message: closed, its service gone
// or the conversations looked at, it starts anew ("Nova mensagem", replacing nothing); otherwise
// it is replaced with the count. Each row runs with a window and a server of its own.
TEST_F(MainWindowNotifyTest, AChatNotificationThatIsGoneIsStartedAnewNotReplaced) {
    // Returns null when no navigation button's text contains "Conversas", so the row can assert on
    // it.
    const auto conversationsButton = [this] {
        for (QPushButton* button : window->findChildren<QPushButton*>(QStringLiteral("navigation")))
            if (button->text().contains(QStringLiteral("Conversas")))
                return button;
        return static_cast<QPushButton*>(nullptr);
    };
    const auto activate = [this] {
        window->show();
        window->activateWindow();
        // Returns whether the window became active, so a row can ASSERT on it inside its lambda.
        return QTest::qWaitForWindowActive(window.get());
    };
    // With anew, the second message is a fresh "Nova mensagem" with replacesId 0, the server gives
    // it nextId, and the third replaces nextId as "2 novas mensagens". Otherwise the second and
    // third replace id 1, as "2 novas mensagens" and then "3 novas mensagens".
    struct Row {
        const char* name;
        std::function<void()> meanwhile;
        bool anew;
        uint nextId; // the id that the server gave the second notification
    };
    const Row rows[] = {
        {"closed by the user",
         [this] {
             // The server itself closes id 1. deliveredFrom then makes sure the window has handled
             // the close signal before the next chat message.
             ASSERT_TRUE(listener->close(1));
             deliveredFrom(listener->bus());
         },
         true, 2},
        {"closed, said by another program",
         [] {
             // The close signal for id 1 comes from a connection that is not the server's. The row
             // expects replacement, so the window does not treat that signal as its notification's
             // end.
             QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                   QStringLiteral("kalto-other-program"));
             QDBusMessage closed = QDBusMessage::createSignal(
                 QStringLiteral("/org/freedesktop/Notifications"),
                 QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"));
             closed << 1u << 2u;
             ASSERT_TRUE(other.send(closed));
             deliveredFrom(other);
             // A later row connects under the same name, and connectToBus with an existing name
             // would give back this connection.
             QDBusConnection::disconnectFromBus(QStringLiteral("kalto-other-program"));
         },
         false, 1},
        {"service restarted, the change seen, another program's notification got id 1 there",
         [this] {
             // After the restart, another program's notification takes id 1 on the new service.
             // The window's old id 1 is then someone else's, so its next message must start anew;
             // the fresh notification gets id 2.
             ASSERT_TRUE(listener->restart());
             QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                   QStringLiteral("kalto-other-program"));
             QDBusMessage notify = QDBusMessage::createMethodCall(
                 QStringLiteral("org.freedesktop.Notifications"),
                 QStringLiteral("/org/freedesktop/Notifications"),
                 QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
             // Arguments follow the signature susssasa{sv}i, with expire timeout -1.
             notify << QStringLiteral("Outro") << 0u << QString() << QStringLiteral("Outro programa")
                    << QString() << QStringList() << QVariantMap() << qint32(-1);
             // BlockWithGui keeps processing events while waiting for the reply.
             const QDBusMessage answer = other.call(notify, QDBus::BlockWithGui, 5000);
             QDBusConnection::disconnectFromBus(QStringLiteral("kalto-other-program"));
             ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage);
             ASSERT_EQ(answer.arguments().value(0).toUInt(), 1u);
             // The bus told the window's connection of the new owner before it answers this.
             ASSERT_FALSE(QDBusConnection::sessionBus()
                              .interface()
                              ->serviceOwner(QStringLiteral("org.freedesktop.Notifications"))
                              .value()
                              .isEmpty());
             // Lets the window handle the owner-change notice already queued on its connection.
             QCoreApplication::processEvents();
         },
         true, 2},
        // Nothing runs the event loop between the restart and the message: the replacement goes to
        // the service that gave the id, finds it gone, and the message goes out anew.
        {"service restarted just before the message", [this] { ASSERT_TRUE(listener->restart()); }, true, 1},
        {"conversations opened in the active window",
         [&] {
             ASSERT_TRUE(activate());
             QPushButton* button = conversationsButton();
             ASSERT_NE(button, nullptr);
             button->click();
         },
         true, 2},
        {"window activated on the conversations",
         [&] {
             // Index 1 is the conversations page, set before the window becomes active.
             probe->pages()->setCurrentIndex(1);
             ASSERT_TRUE(activate());
         },
         true, 2},
        {"window active on the phone page", [&] { ASSERT_TRUE(activate()); }, false, 1},
        {"conversations shown in a window that is not active", [&] { probe->pages()->setCurrentIndex(1); },
         false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // TearDown, then SetUp, give each row its own window and probe; on the first row this
        // replaces the fixture gtest already set up.
        TearDown();
        SetUp();
        NotificationListener& server = serve();
        chatMessage();
        ASSERT_TRUE(notified(1));
        ASSERT_EQ(server.received.last().summary, QStringLiteral("Nova mensagem"));

        row.meanwhile();
        // Taken after the row's action, so a Notify sent during it, such as another program's, is
        // already counted.
        const qsizetype before = server.received.size();
        chatMessage();
        ASSERT_TRUE(notified(before + 1));
        const auto& next = server.received.last();
        EXPECT_EQ(next.appName, QStringLiteral("Kalto"));
        if (row.anew) {
            EXPECT_EQ(next.replacesId, 0u);
            EXPECT_EQ(next.summary, QStringLiteral("Nova mensagem"));
        } else {
            EXPECT_EQ(next.replacesId, 1u);
            EXPECT_EQ(next.summary, QStringLiteral("2 novas mensagens"));
        }
        // Counting goes on from there.
        chatMessage();
        ASSERT_TRUE(notified(before + 2));
        EXPECT_EQ(server.received.last().replacesId, row.nextId);
        EXPECT_EQ(server.received.last().summary,
                  row.anew ? QStringLiteral("2 novas mensagens") : QStringLiteral("3 novas mensagens"));
        QTest::qWait(50);
        // Throughout, the server answered, so no row may fall back to a balloon.
        EXPECT_TRUE(balloons.isEmpty());
    }
}

// No serve(), so nothing owns the notification service on this bus.
TEST_F(MainWindowNotifyTest, WithoutAServerTheTrayBalloonTakesOver) {
    QElapsedTimer clock;
    clock.start();
    probe->notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você <tem> uma chamada & mais."));
    // Finding no server must not stall the caller; the whole notify returns within 500 ms.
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
    // With a server present again, the second message goes only to it; the one balloon is still
    // the first message's.
    EXPECT_EQ(balloons.size(), 1);
}

TEST_F(MainWindowNotifyTest, AHungServerNeverBlocksTheWindow) {
    NotificationListener& server = serve();
    // The listener takes calls but sends no replies.
    server.setAnswering(false);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i)
        probe->notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você tem uma chamada no Kalto."));
    // Three notifies return within 500 ms in all, so the window does not wait for Notify replies.
    EXPECT_LT(clock.elapsed(), 500);
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.received.size() >= 3; }, 5000));
    // All three calls reach the server, even though none has been answered.
    EXPECT_EQ(server.received.size(), 3);
    // The window keeps working meanwhile, and a server that is merely slow gets no balloon.
    probe->numberEdit()->setText(QStringLiteral("2001"));
    // The line edit still takes text while all three replies are pending.
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("2001"));
    EXPECT_TRUE(balloons.isEmpty());
}

} // namespace
} // namespace kalto::linux_app
