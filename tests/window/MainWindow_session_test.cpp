// The phone window's session wiring and lifetime on the offscreen platform: session payloads and
// sign-outs are emitted as the session client would, the worker's registration reports as the
// engine would, and the starts the window queues are recorded. Question boxes are answered the
// way a user would. The real registration road is in MainWindow_sip_test.

#include "MainWindow_callctl_support.h"
#include "SipWorker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonObject>
#include <QMenu>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <tuple>

namespace kalto::linux_app {
namespace {

using Start = std::tuple<QString, QString, QString>; // extension, password, transport

QJsonObject payload(const QString& extension, const QString& password,
                    const QString& token = QStringLiteral("a1")) {
    return QJsonObject{
        {QStringLiteral("access_token"), token},     {QStringLiteral("refresh_token"), QStringLiteral("r1")},
        {QStringLiteral("expires_in"), 3600},        {QStringLiteral("preferences"), QJsonObject()},
        {QStringLiteral("linuxSipUser"), extension}, {QStringLiteral("linuxSipPassword"), password}};
}

class MainWindowSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings().clear();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

    void TearDown() override { window.reset(); }

    MainWindowCallProbe& open(bool smoke = true) {
        window = std::make_unique<MainWindow>(smoke);
        probe = std::make_unique<MainWindowCallProbe>(*window);
        probe->onOperation([this](const QString& name, const QString&) { operations.append(name); });
        probe->onStart([this](const QString& user, const QString& password, const QString& transport) {
            starts.append({user, password, transport});
        });
        probe->onTrayBalloon([](const QString&, const QString&) {});
        probe->setElapsed([this] { return elapsed; });
        return *probe;
    }

    // What the session client does on a sign-in or a refresh: keep the payload, then publish it.
    void publish(const QJsonObject& session) {
        probe->sessionClient().session = session;
        emit probe->sessionClient().ready(session);
    }

    void registration(bool active, int code) { emit probe->worker()->registration(active, code); }
    void report(CallState state, const QString& text = QStringLiteral("sip:2002@sip.example")) {
        emit probe->worker()->callState(static_cast<int>(state), text);
    }

    QPushButton* button(const QString& text) {
        for (QPushButton* candidate : window->findChildren<QPushButton*>())
            if (candidate->text() == text)
                return candidate;
        return nullptr;
    }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowCallProbe> probe;
    QStringList operations;
    QList<Start> starts;
    qint64 elapsed = 0;
};

// ---- Session payloads --------------------------------------------------------------------------

TEST_F(MainWindowSessionTest, TheFirstPayloadStartsTheEngineAndRaisesTheWindow) {
    open();
    probe->transportBox()->setCurrentText(QStringLiteral("TCP"));
    window->showMinimized();

    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    EXPECT_EQ(starts,
              (QList<Start>{{QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("TCP")}}));
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Conectando telefone…"));
    EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Ramal 1001"));
    EXPECT_FALSE(probe->signInButton()->isEnabled());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(probe->reconnectClock().isValid());
    EXPECT_FALSE(probe->callButton()->isEnabled());

    registration(true, 200);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
    EXPECT_TRUE(probe->callButton()->isEnabled());

    // Each token refresh brings the same extension and password: the engine keeps its
    // registration and the window stays where the user put it.
    window->showMinimized();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("a2")));
    EXPECT_EQ(starts.size(), 1);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
    EXPECT_TRUE(window->isMinimized());
    EXPECT_TRUE(probe->registered());

    registration(false, 503);
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("a3")));
    EXPECT_EQ(starts.size(), 1);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Conta conectada · telefone desconectado"));

    // Letter case makes another extension.
    publish(payload(QStringLiteral("ab1001"), QStringLiteral("segredo")));
    publish(payload(QStringLiteral("AB1001"), QStringLiteral("segredo")));
    ASSERT_EQ(starts.size(), 3);
    EXPECT_EQ(std::get<0>(starts.at(2)), QStringLiteral("AB1001"));
    EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Ramal AB1001"));
}

TEST_F(MainWindowSessionTest, ANewPasswordForTheSameExtensionRestartsTheEngine) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("antiga")));
    registration(true, 200);

    publish(payload(QStringLiteral("1001"), QStringLiteral("nova")));
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(starts.at(1), (Start{QStringLiteral("1001"), QStringLiteral("nova"), QStringLiteral("UDP")}));
    EXPECT_FALSE(probe->registered());
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Conectando telefone…"));
    EXPECT_FALSE(probe->callButton()->isEnabled());

    // The same new password again changes nothing.
    registration(true, 200);
    publish(payload(QStringLiteral("1001"), QStringLiteral("nova")));
    EXPECT_EQ(starts.size(), 2);

    // Even after the old password was refused (401 is never retried by the watchdog).
    registration(false, 401);
    publish(payload(QStringLiteral("1001"), QStringLiteral("corrigida")));
    ASSERT_EQ(starts.size(), 3);
    EXPECT_EQ(std::get<1>(starts.at(2)), QStringLiteral("corrigida"));
    EXPECT_EQ(probe->lastRegistrationCode(), 0);
}

TEST_F(MainWindowSessionTest, ANewPasswordDuringACallWaitsForTheCallToEnd) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("antiga")));
    registration(true, 200);
    report(CallState::Incoming);
    report(CallState::Connected);

    publish(payload(QStringLiteral("1001"), QStringLiteral("nova")));
    EXPECT_EQ(starts.size(), 1);
    EXPECT_TRUE(probe->registered());
    EXPECT_EQ(probe->callState(), CallState::Connected);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));

    // The refresh after it carries the newest password, and that is the one used.
    publish(payload(QStringLiteral("1001"), QStringLiteral("mais nova")));
    report(CallState::Ended);
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(std::get<1>(starts.at(1)), QStringLiteral("mais nova"));
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Conectando telefone…"));
    EXPECT_EQ(probe->history().size(), 1);

    // A failed dial returns to idle too.
    registration(true, 200);
    probe->numberEdit()->setText(QStringLiteral("2001"));
    probe->callButton()->click();
    publish(payload(QStringLiteral("1001"), QStringLiteral("outra")));
    EXPECT_EQ(starts.size(), 2);
    emit probe->worker()->failed(QStringLiteral("Ligar"));
    ASSERT_EQ(starts.size(), 3);
    EXPECT_EQ(std::get<1>(starts.at(2)), QStringLiteral("outra"));
}

// Another extension arriving during a call (a refresh after the account was changed): the call
// keeps its extension until it ends, so its end is still seen, the tone stops and the call is
// recorded where it belongs; then the window switches.
TEST_F(MainWindowSessionTest, ANewExtensionDuringACallWaitsForTheCallToEnd) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(true, 200);
    report(CallState::Incoming);
    ASSERT_TRUE(probe->ringer()->isPlaying());

    publish(payload(QStringLiteral("1002"), QStringLiteral("outro")));
    EXPECT_EQ(starts.size(), 1);
    EXPECT_EQ(probe->sipUser(), QStringLiteral("1001"));
    EXPECT_TRUE(probe->registered());
    EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Ramal 1001"));

    report(CallState::Connected);
    EXPECT_FALSE(probe->ringer()->isPlaying());
    report(CallState::Ended);
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(starts.at(1), (Start{QStringLiteral("1002"), QStringLiteral("outro"), QStringLiteral("UDP")}));
    EXPECT_EQ(probe->sipUser(), QStringLiteral("1002"));
    EXPECT_FALSE(probe->registered());
    EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Ramal 1002"));
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Conectando telefone…"));
    // The call went into 1001's recent calls; 1002 starts with its own, empty list.
    EXPECT_EQ(probe->recentsList()->count(), 0);
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    EXPECT_EQ(probe->recentsList()->count(), 1);

    // Switching back and forth during one call switches once, to the latest extension.
    registration(true, 200);
    report(CallState::Incoming);
    publish(payload(QStringLiteral("1002"), QStringLiteral("outro")));
    publish(payload(QStringLiteral("1003"), QStringLiteral("terceiro")));
    report(CallState::Ended);
    ASSERT_EQ(starts.size(), 4);
    EXPECT_EQ(std::get<0>(starts.at(3)), QStringLiteral("1003"));
}

// ---- Watchdog ----------------------------------------------------------------------------------

TEST_F(MainWindowSessionTest, TheWatchdogRunsEveryThirtySecondsOutsideTheSmokeTest) {
    open(false);
    auto* watchdog = window->findChild<QTimer*>(QStringLiteral("registrationWatchdog"));
    ASSERT_NE(watchdog, nullptr);
    EXPECT_EQ(watchdog->interval(), 30000);
    EXPECT_FALSE(watchdog->isSingleShot());
    EXPECT_TRUE(watchdog->isActive());

    // Its ticks reach the handler: a start refused with 503 more than a minute ago is retried.
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(false, 503);
    elapsed = 60000;
    watchdog->setInterval(5);
    EXPECT_TRUE(QTest::qWaitFor([this] { return starts.size() >= 2; }, 5000));
    watchdog->stop();
    EXPECT_EQ(starts.at(1), starts.at(0));
}

TEST_F(MainWindowSessionTest, TheWatchdogRestartsOnlyAnIdleUnregisteredExtension) {
    struct Case {
        const char* name;
        int code;
        bool registered;
        CallState state;
        qint64 elapsed;
        const char* sessionUser; // the session client's current payload
        const char* sessionPassword;
        bool restarts;
    } const cases[] = {
        {"refused with 503", 503, false, CallState::Idle, 60000, "1001", "segredo", true},
        {"failed start", 0, false, CallState::Idle, 60000, "1001", "segredo", true},
        {"after an ended call", 408, false, CallState::Ended, 60000, "1001", "segredo", true},
        {"exactly 59999 ms", 503, false, CallState::Idle, 59999, "1001", "segredo", false},
        {"401", 401, false, CallState::Idle, 600000, "1001", "segredo", false},
        {"403", 403, false, CallState::Idle, 600000, "1001", "segredo", false},
        {"registered", 200, true, CallState::Idle, 600000, "1001", "segredo", false},
        {"ringing", 503, false, CallState::Incoming, 600000, "1001", "segredo", false},
        {"calling", 503, false, CallState::Calling, 600000, "1001", "segredo", false},
        {"connected", 503, false, CallState::Connected, 600000, "1001", "segredo", false},
        {"other extension in the session", 503, false, CallState::Idle, 600000, "1002", "segredo", false},
        {"no password in the session", 503, false, CallState::Idle, 600000, "1001", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
        starts.clear();
        registration(c.registered, c.code);
        probe->callState() = c.state;
        probe->sessionClient().session =
            payload(QString::fromUtf8(c.sessionUser), QString::fromUtf8(c.sessionPassword));
        elapsed = c.elapsed;

        probe->watchdogTick();
        EXPECT_EQ(starts.size(), c.restarts ? 1 : 0);
        if (c.restarts) {
            // It changes no text, and the next start waits another minute.
            EXPECT_EQ(starts.first(),
                      (Start{QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("UDP")}));
            elapsed = 0;
            probe->watchdogTick();
            EXPECT_EQ(starts.size(), 1);
        }
        window.reset();
    }

    // Signed out, or never started: nothing to watch.
    open();
    elapsed = 600000;
    probe->watchdogTick();
    EXPECT_TRUE(starts.isEmpty());
}

// ---- Reconectar --------------------------------------------------------------------------------

// "Reconectar" starts the phone again at once with the session in hand (on the transport chosen
// now) and asks for fresh tokens besides. Whatever the refresh does (refused at once for want of
// a refresh token, or no extension in the new preferences) the phone keeps working and the window
// keeps listening to it.
TEST_F(MainWindowSessionTest, ReconnectRestartsThePhoneWhateverTheRefreshDoes) {
    struct Case {
        const char* name;
        const char* failure; // what the session client reports after the refresh; none when null
    } const cases[] = {
        {"no refresh token: the refresh is refused at once", nullptr},
        {"the refreshed account has no extension", "Sua conta não retornou um ramal habilitado para o App."},
        {"the preferences could not be read",
         "Não foi possível carregar sua conta. Reconecte para tentar novamente."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
        registration(true, 200);
        starts.clear();
        probe->transportBox()->setCurrentText(QStringLiteral("TCP"));

        button(QStringLiteral("Reconectar"))->click();
        EXPECT_EQ(starts,
                  (QList<Start>{{QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("TCP")}}));
        EXPECT_EQ(probe->sipUser(), QStringLiteral("1001"));
        EXPECT_FALSE(probe->registered());
        EXPECT_FALSE(probe->callButton()->isEnabled());
        EXPECT_EQ(probe->status()->text(), QStringLiteral("Conectando telefone…"));
        EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Ramal 1001"));

        // The refresh is answered before the restarted engine registers, and the account's answer
        // holds while the engine reports, its later re-registrations too.
        if (c.failure != nullptr)
            emit probe->sessionClient().failure(QString::fromUtf8(c.failure));
        registration(true, 200);
        registration(true, 200);
        EXPECT_EQ(probe->status()->text(), c.failure != nullptr
                                               ? QString::fromUtf8(c.failure)
                                               : QStringLiteral("Telefone conectado · Ramal 1001"));
        EXPECT_TRUE(probe->callButton()->isEnabled());
        // The restarted engine's calls reach the window.
        report(CallState::Incoming);
        EXPECT_EQ(probe->callState(), CallState::Incoming);
        report(CallState::Ended);
        EXPECT_EQ(starts.size(), 1);
        // A session that brings the extension again ends the notice.
        publish(payload(QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("a2")));
        EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
        registration(false, 503);
        EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone desconectado · SIP 503"));
        window.reset();
    }

    // A refreshed session with the same credentials changes nothing more; one with a new password
    // starts the phone again with it.
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    starts.clear();
    button(QStringLiteral("Reconectar"))->click();
    registration(true, 200);
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo"), QStringLiteral("a2")));
    EXPECT_EQ(starts.size(), 1);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
    publish(payload(QStringLiteral("1001"), QStringLiteral("nova"), QStringLiteral("a3")));
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(std::get<1>(starts.at(1)), QStringLiteral("nova"));

    // Signed out, there is nothing to restart.
    emit probe->sessionClient().cleared();
    starts.clear();
    button(QStringLiteral("Reconectar"))->click();
    EXPECT_TRUE(starts.isEmpty());
    EXPECT_TRUE(probe->signInButton()->isEnabled());
}

TEST_F(MainWindowSessionTest, ReconnectWaitsForTheCallToEnd) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(true, 200);
    for (const CallState state : {CallState::Incoming, CallState::Calling, CallState::Connected}) {
        SCOPED_TRACE(static_cast<int>(state));
        probe->callState() = state;
        button(QStringLiteral("Reconectar"))->click();
        EXPECT_EQ(probe->status()->text(), QStringLiteral("Encerre a chamada antes de reconectar."));
        EXPECT_EQ(probe->sipUser(), QStringLiteral("1001"));
        EXPECT_TRUE(probe->registered());
    }
}

// ---- Sign-out, quitting and closing ------------------------------------------------------------

TEST_F(MainWindowSessionTest, SignOutAsksOnlyDuringACall) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(true, 200);
    report(CallState::Incoming);
    ASSERT_TRUE(probe->ringer()->isPlaying());

    {
        DialogAnswerer<QMessageBox> answerer(pressButton(QMessageBox::No));
        button(QStringLiteral("Sair da conta"))->click();
        EXPECT_EQ(answerer.seen, 1);
        EXPECT_EQ(answerer.title, QStringLiteral("Sair da conta"));
        EXPECT_EQ(answerer.text, QStringLiteral("Sair encerrará a chamada atual. Continuar?"));
        EXPECT_EQ(answerer.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(probe->sipUser(), QStringLiteral("1001"));
        EXPECT_EQ(probe->callState(), CallState::Incoming);
        EXPECT_TRUE(probe->ringer()->isPlaying());
    }
    {
        DialogAnswerer<QMessageBox> answerer(pressButton(QMessageBox::Yes));
        button(QStringLiteral("Sair da conta"))->click();
        EXPECT_EQ(answerer.seen, 1);
    }
    EXPECT_TRUE(probe->sipUser().isEmpty());
    EXPECT_EQ(probe->callState(), CallState::Idle);
    EXPECT_FALSE(probe->ringer()->isPlaying());
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Sessão encerrada."));
    EXPECT_EQ(probe->accountLabel()->text(), QStringLiteral("Entre na sua conta"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Nenhuma chamada em andamento"));
    EXPECT_TRUE(probe->signInButton()->isEnabled());
    EXPECT_TRUE(probe->sessionClient().session.isEmpty());

    // Idle: signs out at once, and a new sign-in starts the engine afresh with its password.
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    EXPECT_EQ(starts.size(), 2);
    DialogAnswerer<QMessageBox> unexpected(pressButton(QMessageBox::No));
    button(QStringLiteral("Sair da conta"))->click();
    EXPECT_EQ(unexpected.seen, 0);
    EXPECT_TRUE(probe->sipUser().isEmpty());
}

TEST_F(MainWindowSessionTest, QuittingDuringACallAsksFirst) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    report(CallState::Incoming);
    ASSERT_TRUE(probe->ringer()->isPlaying());
    QAction* quitAction = probe->tray()->contextMenu()->actions().at(1);
    ASSERT_EQ(quitAction->text(), QStringLiteral("Encerrar aplicativo"));

    {
        DialogAnswerer<QMessageBox> answerer(pressButton(QMessageBox::No));
        EXPECT_EQ(runUntilQuit([quitAction] { quitAction->trigger(); }), 7);
        EXPECT_EQ(answerer.seen, 1);
        EXPECT_EQ(answerer.title, QStringLiteral("Encerrar Kalto"));
        EXPECT_EQ(answerer.text, QStringLiteral("Encerrar o App desligará a chamada. Continuar?"));
        EXPECT_EQ(answerer.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(probe->quitting());
        EXPECT_TRUE(probe->ringer()->isPlaying());
    }
    {
        DialogAnswerer<QMessageBox> answerer(pressButton(QMessageBox::Yes));
        EXPECT_EQ(runUntilQuit([quitAction] { quitAction->trigger(); }), 0);
        EXPECT_EQ(answerer.seen, 1);
        EXPECT_TRUE(probe->quitting());
        EXPECT_FALSE(window->isVisible());
        // The call's reports are dropped from here on: the quit itself silences the ring, for good.
        EXPECT_FALSE(probe->ringer()->isPlaying());
        probe->ringer()->play();
        EXPECT_FALSE(probe->ringer()->isPlaying());
    }
}

TEST_F(MainWindowSessionTest, QuittingWhileIdleAsksNothing) {
    open();
    window->show();
    DialogAnswerer<QMessageBox> unexpected(pressButton(QMessageBox::No));
    EXPECT_EQ(runUntilQuit([this] { probe->quit(); }), 0);
    EXPECT_EQ(unexpected.seen, 0);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowSessionTest, ClosingHidesToTheTrayOrQuits) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    report(CallState::Incoming);

    // With the tray icon visible the window only hides, also during a call.
    probe->tray()->show();
    ASSERT_TRUE(probe->tray()->isVisible());
    window->show();
    {
        DialogAnswerer<QMessageBox> unexpected(pressButton(QMessageBox::No));
        EXPECT_FALSE(window->close());
        QTest::qWait(50);
        EXPECT_EQ(unexpected.seen, 0);
    }
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(probe->callState(), CallState::Incoming);

    // Without a tray, during a call: the quit question, and No keeps the window open.
    probe->tray()->hide();
    window->show();
    {
        DialogAnswerer<QMessageBox> answerer(pressButton(QMessageBox::No));
        EXPECT_FALSE(window->close());
        EXPECT_EQ(answerer.seen, 1);
        EXPECT_EQ(answerer.text, QStringLiteral("Encerrar o App desligará a chamada. Continuar?"));
    }
    EXPECT_TRUE(window->isVisible());

    // Without a tray and idle: the window closes.
    report(CallState::Ended);
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
}

// ---- Clearing and destruction ------------------------------------------------------------------

TEST_F(MainWindowSessionTest, ClearingTheSessionStopsTheEngineAndIgnoresItsLastReports) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(true, 200);
    report(CallState::Incoming);
    report(CallState::Ended);
    ASSERT_EQ(probe->recentsList()->count(), 1);
    report(CallState::Incoming);
    report(CallState::Connected);

    emit probe->sessionClient().cleared();
    EXPECT_TRUE(probe->sipUser().isEmpty());
    EXPECT_FALSE(probe->registered());
    EXPECT_EQ(probe->callState(), CallState::Idle);
    EXPECT_FALSE(probe->ringer()->isPlaying());
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Sessão encerrada."));

    // The stopped engine's last reports arrive after the stop: dropped, nothing recorded.
    report(CallState::Ended);
    registration(false, 0);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Sessão encerrada."));
    EXPECT_TRUE(probe->history().isEmpty());
    EXPECT_EQ(probe->recentsList()->count(), 0);

    // The same extension and password again count as new after a sign-out.
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    EXPECT_EQ(starts.size(), 2);
    EXPECT_EQ(probe->recentsList()->count(), 1);
}

// The window does not wait for the SIP thread when the session ends, so a new sign-in can come
// before the old engine has stopped; what that engine still reports until the worker confirms the
// stop must not pass for the new engine's state.
TEST_F(MainWindowSessionTest, ReportsOfAnEngineBeingStoppedAreDropped) {
    open();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(true, 200);
    QSignalSpy confirmed(probe->worker(), &SipWorker::stopped);

    emit probe->sessionClient().cleared();
    publish(payload(QStringLiteral("1001"), QStringLiteral("segredo")));
    registration(true, 200);
    report(CallState::Incoming);
    emit probe->worker()->failed(QStringLiteral("registro SIP"));
    EXPECT_FALSE(probe->registered());
    EXPECT_EQ(probe->callState(), CallState::Idle);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Conectando telefone…"));

    ASSERT_TRUE(confirmed.wait(5000) || confirmed.count() == 1);
    QCoreApplication::processEvents();
    registration(true, 200);
    EXPECT_TRUE(probe->registered());
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
}

TEST_F(MainWindowSessionTest, DestroyingTheWindowStopsTheWorkerAndEndsTheSipThread) {
    open();
    QThread* thread = probe->worker()->thread();
    ASSERT_TRUE(thread->isRunning());
    QPointer<SipWorker> worker = probe->worker();
    bool finished = false;
    QObject::connect(
        thread, &QThread::finished, thread, [&finished] { finished = true; }, Qt::DirectConnection);
    window.reset();
    EXPECT_TRUE(finished);
    // The worker was deleted on its thread as the thread finished.
    EXPECT_TRUE(worker.isNull());
}

} // namespace
} // namespace kalto::linux_app
