// The phone window on its real road: a session payload starts the real SIP worker, which
// registers with Kamailio (the build's SIP host name points at the private loopback of the
// isolated run), and calls go to and come from a baresip phone. The window is driven through its
// buttons and keypad only; what it shows is what the engine reported.

#include "E2eHost.h"
#include "MainWindow_callctl_support.h"
#include "SipWorker.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMenu>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

using namespace kalto::testpeers;
using namespace std::chrono_literals;

namespace kalto::linux_app {
namespace {

QJsonObject payload(const QString& extension, const QString& password) {
    return QJsonObject{{QStringLiteral("access_token"), QStringLiteral("a1")},
                       {QStringLiteral("preferences"), QJsonObject()},
                       {QStringLiteral("linuxSipUser"), extension},
                       {QStringLiteral("linuxSipPassword"), password}};
}

// QTRY_* would report to QTestLib, not to GoogleTest.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 8000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

class MainWindowSipTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings().clear();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        kamailio = std::make_unique<Kamailio>(registrarOptions());
        window = std::make_unique<MainWindow>(true);
        probe = std::make_unique<MainWindowCallProbe>(*window);
        probe->onTrayBalloon([](const QString&, const QString&) {});
    }

    void TearDown() override {
        window.reset();
        kamailio.reset();
    }

    virtual KamailioOptions registrarOptions() const { return {}; }

    void publish(const QJsonObject& session) {
        probe->sessionClient().session = session;
        emit probe->sessionClient().ready(session);
    }

    bool statusIs(const QString& text, int timeoutMs = 8000) {
        return waitFor([&] { return probe->status()->text() == text; }, timeoutMs);
    }
    bool stateIs(CallState state) {
        return waitFor([&] { return probe->callState() == state; });
    }

    // Signs 1001 in and waits for the registration the status line reports.
    void registered() {
        publish(payload(QStringLiteral("1001"), QStringLiteral("pw1001")));
        ASSERT_TRUE(statusIs(QStringLiteral("Telefone conectado · Ramal 1001")))
            << probe->status()->text().toStdString();
        ASSERT_TRUE(probe->callButton()->isEnabled());
    }

    QPushButton* key(const QString& digit) {
        for (QPushButton* button : window->findChildren<QPushButton*>(QStringLiteral("digit")))
            if (button->text() == digit)
                return button;
        return nullptr;
    }

    // Playing means sounding, or sounding as soon as the tone has loaded.
    bool ringing() { return probe->ringer()->isPlaying(); }

    // The window's first re-INVITE after `after` log entries other than `skip` (a CSeq), answered;
    // nullopt when none came.
    std::optional<SipLogEntry> answeredReinvite(std::size_t after, const std::string& skip = {}) {
        const auto invite = kamailio->waitMessage(
            [&](const SipLogEntry& m) {
                return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001" &&
                       m.cseq != skip;
            },
            3000ms, after);
        if (!invite)
            return std::nullopt;
        const auto answer = kamailio->waitMessage(
            [&](const SipLogEntry& m) {
                return m.isReply() && m.method == "INVITE" && m.callId == invite->callId &&
                       m.cseq == invite->cseq && m.status >= 200;
            },
            3000ms, after);
        if (!answer || answer->status >= 300)
            return std::nullopt;
        return invite;
    }

    // pjsua follows every answer that lists several codecs (baresip answers PCMA and PCMU) with
    // a re-INVITE of its own that keeps one; a hold sent meanwhile is refused, and DTMF sent
    // meanwhile is lost with the stream that re-INVITE replaces. So after the call is answered
    // (`ours` false) and after each hold or resume (`ours` true: the window's re-INVITE first),
    // the test waits for that follow-up. The SDP direction of the window's own re-INVITE, or
    // "missing".
    std::string settled(std::size_t after, bool ours) {
        std::string direction;
        std::string own;
        if (ours) {
            const auto invite = answeredReinvite(after);
            if (!invite)
                return "missing";
            direction = invite->sdpDirection;
            own = invite->cseq;
        }
        if (!answeredReinvite(after, own))
            return "missing";
        return direction;
    }

    std::unique_ptr<Kamailio> kamailio;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowCallProbe> probe;
};

TEST_F(MainWindowSipTest, ASignInRegistersAndAnOutgoingCallIsControlledAndRecorded) {
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    registered();

    std::size_t mark = kamailio->messages().size();
    probe->numberEdit()->setText(QStringLiteral("10-02"));
    QTest::keyClick(probe->numberEdit(), Qt::Key_Return);
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED"));
    ASSERT_TRUE(stateIs(CallState::Connected));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Em chamada · 1002"));
    ASSERT_NE(settled(mark, false), "missing") << kamailio->logText();

    // Hold: a sendonly re-INVITE, and the button comes back checked once the worker is done.
    mark = kamailio->messages().size();
    probe->holdButton()->click();
    EXPECT_EQ(settled(mark, true), "sendonly");
    ASSERT_TRUE(waitFor([&] { return probe->holdButton()->isEnabled(); }));
    EXPECT_TRUE(probe->holdButton()->isChecked());
    mark = kamailio->messages().size();
    probe->holdButton()->click();
    const std::string resumed = settled(mark, true);
    EXPECT_TRUE(resumed == "" || resumed == "sendrecv") << resumed;
    ASSERT_TRUE(waitFor([&] { return probe->holdButton()->isEnabled(); }));
    EXPECT_FALSE(probe->holdButton()->isChecked());

    probe->muteButton()->click();
    ASSERT_TRUE(waitFor([&] { return probe->muteButton()->isEnabled(); }));
    EXPECT_TRUE(probe->muteButton()->isChecked());

    // The keypad sends DTMF during the call and leaves the dialled number alone.
    key(QStringLiteral("5"))->click();
    key(QStringLiteral("#"))->click();
    EXPECT_TRUE(waitFor([&] { return bob.receivedDtmf() == "5#"; })) << bob.receivedDtmf();
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("10-02"));

    probe->hangupButton()->click();
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED"));
    ASSERT_TRUE(stateIs(CallState::Ended));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Chamada encerrada · 1002"));
    EXPECT_TRUE(probe->callButton()->isEnabled());
    EXPECT_FALSE(probe->muteButton()->isChecked());
    ASSERT_EQ(probe->recentsList()->count(), 1);
    EXPECT_TRUE(probe->recentsList()->item(0)->text().startsWith(QStringLiteral("1002   ")));
    EXPECT_TRUE(probe->recentsList()->item(0)->text().contains(QStringLiteral("\nEfetuada · ")));
    const QJsonObject entry = probe->history().first().toObject();
    EXPECT_FALSE(entry.value(QStringLiteral("incoming")).toBool());
    EXPECT_TRUE(entry.value(QStringLiteral("connected")).toBool());
}

TEST_F(MainWindowSipTest, AnIncomingCallRingsIsAnsweredAndRecorded) {
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    registered();
    probe->pages()->setCurrentIndex(3);

    ASSERT_TRUE(bob.dial("1001").ok);
    ASSERT_TRUE(stateIs(CallState::Incoming));
    EXPECT_TRUE(ringing());
    EXPECT_EQ(probe->pages()->currentIndex(), 0);
    EXPECT_EQ(probe->peer(), QStringLiteral("1002"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Chamada recebida · 1002"));
    ASSERT_TRUE(probe->answerButton()->isVisible());

    probe->answerButton()->click();
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED"));
    ASSERT_TRUE(stateIs(CallState::Connected));
    EXPECT_FALSE(ringing());
    EXPECT_FALSE(probe->answerButton()->isVisible());
    EXPECT_TRUE(probe->holdButton()->isEnabled());

    ASSERT_TRUE(bob.hangup().ok);
    ASSERT_TRUE(stateIs(CallState::Ended));
    ASSERT_EQ(probe->recentsList()->count(), 1);
    EXPECT_TRUE(probe->recentsList()->item(0)->text().contains(QStringLiteral("\nRecebida · ")));
}

TEST_F(MainWindowSipTest, DoNotDisturbDeclinesTheCallWithoutRinging) {
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    registered();
    window->findChild<QCheckBox*>()->setChecked(true);

    ASSERT_TRUE(bob.dial("1001").ok);
    // The window refuses it from the GUI thread: wait in its event loop, not in baresip's queue.
    ASSERT_TRUE(stateIs(CallState::Ended)) << probe->status()->text().toStdString();
    EXPECT_FALSE(ringing());
    const auto closed = bob.waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->param.find("603"), std::string::npos) << closed->param;
    ASSERT_EQ(probe->recentsList()->count(), 1);
    EXPECT_TRUE(probe->recentsList()->item(0)->text().endsWith(QStringLiteral("\nNão atendida · 0 s")));
}

TEST_F(MainWindowSipTest, ARenewedSessionWithANewPasswordRegistersAgain) {
    publish(payload(QStringLiteral("1001"), QStringLiteral("antiga")));
    ASSERT_TRUE(statusIs(QStringLiteral("Telefone desconectado · SIP 401")))
        << probe->status()->text().toStdString();
    EXPECT_FALSE(probe->callButton()->isEnabled());

    publish(payload(QStringLiteral("1001"), QStringLiteral("pw1001")));
    EXPECT_TRUE(statusIs(QStringLiteral("Telefone conectado · Ramal 1001")))
        << probe->status()->text().toStdString();
    EXPECT_TRUE(probe->callButton()->isEnabled());
}

// "Reconectar" without a refresh token (no new session can follow): the phone registers again at
// once, on the transport chosen now, and its calls ring the window.
TEST_F(MainWindowSipTest, ReconnectRegistersAgainOnTheChosenTransport) {
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    registered();

    probe->transportBox()->setCurrentText(QStringLiteral("TCP"));
    QPushButton* reconnect = nullptr;
    for (QPushButton* candidate : window->findChildren<QPushButton*>())
        if (candidate->text() == QStringLiteral("Reconectar"))
            reconnect = candidate;
    ASSERT_NE(reconnect, nullptr);
    const std::size_t mark = kamailio->messages().size();
    reconnect->click();
    const auto registerOverTcp = kamailio->waitMessage(
        [](const SipLogEntry& m) {
            return m.isRequest() && m.method == "REGISTER" && m.fromUser == "1001" && m.transport == "tcp";
        },
        5000ms, mark);
    EXPECT_TRUE(registerOverTcp) << kamailio->logText();
    ASSERT_TRUE(statusIs(QStringLiteral("Telefone conectado · Ramal 1001")))
        << probe->status()->text().toStdString();
    EXPECT_TRUE(probe->callButton()->isEnabled());

    ASSERT_TRUE(bob.dial("1001").ok);
    ASSERT_TRUE(stateIs(CallState::Incoming));
    EXPECT_TRUE(ringing());
    probe->rejectButton()->click();
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED"));
    EXPECT_TRUE(stateIs(CallState::Ended));
}

// The account's extension changes during a call: the call goes on and its end reaches the window;
// only then does the phone move to the new extension, leaving the old one unregistered.
TEST_F(MainWindowSipTest, ANewExtensionDuringACallTakesOverWhenTheCallEnds) {
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    registered();
    ASSERT_TRUE(bob.dial("1001").ok);
    ASSERT_TRUE(stateIs(CallState::Incoming));
    probe->answerButton()->click();
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED"));
    ASSERT_TRUE(stateIs(CallState::Connected));

    publish(payload(QStringLiteral("1003"), QStringLiteral("pw1003")));
    EXPECT_EQ(probe->callState(), CallState::Connected);
    EXPECT_FALSE(kamailio->waitRegistered("1003", true, 1000ms));

    ASSERT_TRUE(bob.hangup().ok);
    ASSERT_TRUE(stateIs(CallState::Ended)) << probe->callLine()->text().toStdString();
    EXPECT_FALSE(ringing());
    EXPECT_TRUE(statusIs(QStringLiteral("Telefone conectado · Ramal 1003")))
        << probe->status()->text().toStdString();
    EXPECT_TRUE(kamailio->waitRegistered("1003"));
    EXPECT_TRUE(kamailio->waitRegistered("1001", false));
    EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Ramal 1003"));
}

TEST_F(MainWindowSipTest, QuittingDuringACallHangsUpAsTheWindowGoes) {
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    registered();
    probe->numberEdit()->setText(QStringLiteral("1002"));
    probe->callButton()->click();
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED"));
    ASSERT_TRUE(stateIs(CallState::Connected));

    // The tray menu's quit asks first; Yes closes the window and ends the event loop.
    QAction* quitAction = probe->tray()->contextMenu()->actions().at(1);
    DialogAnswerer<QMessageBox> answerer(pressButton(QMessageBox::Yes));
    QTimer::singleShot(0, quitAction, &QAction::trigger);
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, &fallback, [] { QCoreApplication::exit(7); });
    fallback.start(3000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(answerer.seen, 1);
    EXPECT_EQ(answerer.text, QStringLiteral("Encerrar o App desligará a chamada. Continuar?"));
    EXPECT_FALSE(window->isVisible());

    // The event loop ended only once the engine had stopped on the SIP thread: the call is hung
    // up and the extension unregistered, and the window then goes at once.
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 3000ms));
    EXPECT_TRUE(kamailio->contacts("1001").empty());
    QElapsedTimer clock;
    clock.start();
    window.reset();
    EXPECT_LT(clock.elapsed(), 1000);
}

// The registrar answers the authenticated REGISTER only after the engine's own bound for a stop
// that someone waits for (2 s), as a loaded or distant one may, and the user signs out while it
// holds that answer. The window never waits for the sign-out's stop; it waits for the SIP thread
// only as it quits, and then no longer than it always has.
class MainWindowSlowRegistrarTest : public MainWindowSipTest {
protected:
    KamailioOptions registrarOptions() const override { return {.registerDelayMs = 5000, .tls = false}; }

    void SetUp() override {
        MainWindowSipTest::SetUp();
        QObject::connect(probe->worker(), &SipWorker::stopped, window.get(), [this] { ++stops; });
    }

    // Signs 1001 in and out again while the registrar holds the REGISTER with credentials; returns
    // that REGISTER's CSeq.
    std::string signOutWhileTheRegisterIsHeld() {
        publish(payload(QStringLiteral("1001"), QStringLiteral("pw1001")));
        const auto challenge = kamailio->waitMessage(
            [](const SipLogEntry& m) { return m.isReply() && m.method == "REGISTER" && m.status == 401; });
        const auto held = kamailio->waitMessage([&](const SipLogEntry& m) {
            return challenge && m.isRequest() && m.method == "REGISTER" && m.fromUser == "1001" &&
                   m.cseq != challenge->cseq;
        });
        if (!held) {
            ADD_FAILURE() << "no REGISTER with credentials\n" << kamailio->logText();
            return {};
        }
        QPushButton* signOut = nullptr;
        for (QPushButton* candidate : window->findChildren<QPushButton*>())
            if (candidate->text() == QStringLiteral("Sair da conta"))
                signOut = candidate;
        if (signOut == nullptr) {
            ADD_FAILURE() << "no sign-out button";
            return {};
        }
        QElapsedTimer clock;
        clock.start();
        signOut->click();
        EXPECT_LT(clock.elapsed(), 1000) << "the window waited for the engine's stop";
        EXPECT_EQ(probe->status()->text(), QStringLiteral("Sessão encerrada."));
        return held->cseq;
    }

    // The worker's confirmations of its stops, as the window receives them.
    int stops = 0;
};

TEST_F(MainWindowSlowRegistrarTest, ASignOutTakesTheBindingAwayOnceTheLateAnswerHasCome) {
    const std::string cseq = signOutWhileTheRegisterIsHeld();
    ASSERT_FALSE(cseq.empty());
    ASSERT_TRUE(waitFor([&] { return stops == 1; }, 20000))
        << "the sign-out's stop did not end\n"
        << kamailio->logText()
        << kalto::test::processStacks(QCoreApplication::applicationPid()).toStdString();
    const auto answered = kamailio->waitMessage(
        [&](const SipLogEntry& m) {
            return m.isReply() && m.method == "REGISTER" && m.cseq == cseq && m.status == 200;
        },
        10s);
    ASSERT_TRUE(answered) << kamailio->logText();
    EXPECT_TRUE(kamailio->contacts("1001").empty()) << "the binding outlived the engine\n"
                                                    << kamailio->logText();
    // The late answer reached nobody: the stopped engine reports nothing.
    EXPECT_FALSE(probe->registered());
    EXPECT_FALSE(probe->callButton()->isEnabled());
}

TEST_F(MainWindowSlowRegistrarTest, QuittingWhileTheSignOutWaitsEndsTheStopWithinTheWindowsBound) {
    ASSERT_FALSE(signOutWhileTheRegisterIsHeld().empty());
    QAction* quitAction = probe->tray()->contextMenu()->actions().at(1);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runUntilQuit([quitAction] { quitAction->trigger(); }, 10000), 0);
    EXPECT_LT(clock.elapsed(), 4000);
    // Both stops ended before the window stopped waiting: the SIP thread was not left behind.
    EXPECT_EQ(stops, 2) << kamailio->logText()
                        << kalto::test::processStacks(QCoreApplication::applicationPid()).toStdString();
}

} // namespace
} // namespace kalto::linux_app
