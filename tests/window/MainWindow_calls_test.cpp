// The phone window's call control on the offscreen platform: the buttons and the keypad are
// pressed, the SIP worker's signals are emitted as the engine would report, and the operations
// the window queues are recorded. Incoming-call notifications go to a stand-in notification server
// on the private session bus. The worker has no engine here; the real road is in MainWindow_sip_test.

#include "MainWindow_callctl_support.h"
#include "NotificationListener.h"
#include "SipWorker.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <utility>

namespace kalto::linux_app {
namespace {

using Operation = std::pair<QString, QString>;

// Every failed operation ends the status line with these words, after "Não foi possível concluir:
// " and the operation's name, so tests compare the whole line against this tail.
const QString kFailureTail = QStringLiteral(". Verifique a conexão e os dispositivos de áudio.");
// The engine's text for a ringing call; the window keeps only the display name, Ana Souza, for the
// number field, the call line and the history record's peer.
const QString kCaller = QStringLiteral("Chamada recebida de \"Ana Souza\" <sip:2002@sip.example>");

// Each test gets a new window over emptied settings and app data; the operations it queues for the
// worker and its tray balloons are recorded instead of reaching an engine.
class MainWindowCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both are emptied before the window is made, so no history or setting saved by an earlier
        // test is there for this one.
        QSettings().clear();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        window = std::make_unique<MainWindow>(true);
        probe = std::make_unique<MainWindowCallProbe>(*window);
        // Operations are appended as name and argument pairs in the order queued, so a test can
        // compare the whole list or clear it between cases.
        probe->onOperation([this](const QString& name, const QString& argument) {
            operations.append({name, argument});
        });
        // Only each balloon's title is kept; the tests check that no balloon appears at all.
        probe->onTrayBalloon([this](const QString& title, const QString&) { balloons.append(title); });
        // The window as a registered extension with its history loaded, as after a sign-in.
        probe->sipUser() = QStringLiteral("1001");
        // The extension must be set before the registration report: with no extension in use the
        // window ignores the worker's reports, as RegistrationReportsReachTheStatusLine shows.
        probe->loadHistory();
        emit probe->worker()->registration(true, 200);
    }

    // Members are destroyed in reverse order, so the window would otherwise outlive operations and
    // balloons; ending it first means any callback it runs while closing still finds both lists
    // alive.
    void TearDown() override { window.reset(); }

    // The engine's reports, delivered as the worker's signals.
    void report(CallState state, const QString& text = QString()) {
        // The worker's signal carries the state as an int, which lets ControlsFollowTheCallState
        // send a value outside the enum through the same path.
        emit probe->worker()->callState(static_cast<int>(state), text);
    }
    // The worker answers by the name the window queued, such as Ligar or Mudo; with no reason
    // given, the status line shows the name followed by kFailureTail.
    void fail(const QString& operation) { emit probe->worker()->failed(operation); }
    void complete(const QString& operation) { emit probe->worker()->completed(operation); }

    // Return in the number field places the call from whatever text it holds, so the text is set
    // first.
    void dial(const QString& typed) {
        probe->numberEdit()->setText(typed);
        QTest::keyClick(probe->numberEdit(), Qt::Key_Return);
    }

    // Playing means sounding, or sounding as soon as the tone has loaded.
    bool ringing() { return probe->ringer()->isPlaying(); }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowCallProbe> probe;
    QList<Operation> operations;
    QStringList balloons;
};

// ---- Dialling ----------------------------------------------------------------------------------

TEST_F(MainWindowCallsTest, EnterDialsTheNormalisedNumberAndTheLineFollowsTheEngine) {
    // A stale line from a previous call, so the test can show that dialling alone does not rewrite
    // it.
    probe->callLine()->setText(QStringLiteral("Chamada encerrada · 3000"));
    // The typed text is normalised before it is sent: the "tel:" prefix, spaces, brackets and
    // hyphen are dropped, leaving +551120013000 as Ligar's argument.
    dial(QStringLiteral("tel:+55 (11) 2001-3000"));

    EXPECT_EQ(operations, (QList<Operation>{{QStringLiteral("Ligar"), QStringLiteral("+551120013000")}}));
    // The state becomes Calling at once, before any report, and the controls lock: no second call,
    // hang-up allowed, no mute, and a read-only field.
    EXPECT_EQ(probe->callState(), CallState::Calling);
    EXPECT_FALSE(probe->callButton()->isEnabled());
    EXPECT_TRUE(probe->hangupButton()->isEnabled());
    EXPECT_FALSE(probe->muteButton()->isEnabled());
    EXPECT_TRUE(probe->numberEdit()->isReadOnly());
    // The field keeps the text as typed; the line waits for the engine.
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("tel:+55 (11) 2001-3000"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Chamada encerrada · 3000"));

    report(CallState::Calling, QStringLiteral("Chamando sip:+551120013000@sip.example"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Chamando · +551120013000"));
    complete(QStringLiteral("Ligar"));
    report(CallState::Connected, QStringLiteral("Em chamada"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Em chamada · +551120013000"));
    // Mute, hold and transfer are enabled only once the engine reports Connected.
    EXPECT_TRUE(probe->muteButton()->isEnabled());
    EXPECT_TRUE(probe->holdButton()->isEnabled());
    EXPECT_TRUE(probe->transferButton()->isEnabled());

    probe->hangupButton()->click();
    // Hanging up is queued with an empty argument.
    EXPECT_EQ(operations.last(), (Operation{QStringLiteral("Desligar"), QString()}));
    // Nothing changes until the engine reports the end.
    EXPECT_EQ(probe->callState(), CallState::Connected);
    report(CallState::Ended, QStringLiteral("Chamada encerrada"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Chamada encerrada · +551120013000"));
    EXPECT_TRUE(probe->callButton()->isEnabled());
    EXPECT_FALSE(probe->numberEdit()->isReadOnly());
    // The record is written at the Ended report: peer is the normalised number, not incoming, and
    // connected because Connected was reported.
    ASSERT_EQ(probe->history().size(), 1);
    const QJsonObject entry = probe->history().first().toObject();
    EXPECT_EQ(entry.value(QStringLiteral("peer")).toString(), QStringLiteral("+551120013000"));
    EXPECT_FALSE(entry.value(QStringLiteral("incoming")).toBool());
    EXPECT_TRUE(entry.value(QStringLiteral("connected")).toBool());
}

// No case may queue an operation, change the state or write to the status line. The cases are
// refused text (letters, an upper-case TEL: prefix, 26 digits) and refused states (unregistered,
// or a call already ringing, calling or connected).
TEST_F(MainWindowCallsTest, DialIsSilentlyRefusedWhenItCannotBePlaced) {
    struct Case {
        const char* name;
        const char* typed;
        bool registered;
        CallState state;
    } const cases[] = {
        {"empty", "", true, CallState::Idle},
        {"letters", "abc", true, CallState::Idle},
        {"capital prefix", "TEL:2001", true, CallState::Idle},
        {"26 digits", "12345678901234567890123456", true, CallState::Idle},
        {"unregistered", "2001", false, CallState::Idle},
        {"ringing", "2001", true, CallState::Incoming},
        {"calling", "2001", true, CallState::Calling},
        {"connected", "2001", true, CallState::Connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe->registered() = c.registered;
        probe->callState() = c.state;
        // A marker that must survive, proving a refusal shows no message.
        probe->status()->setText(QStringLiteral("antes"));
        probe->numberEdit()->setReadOnly(false);
        dial(QString::fromUtf8(c.typed));
        probe->callButton()->click(); // a disabled button ignores the click too
        EXPECT_TRUE(operations.isEmpty());
        EXPECT_EQ(probe->callState(), c.state);
        EXPECT_EQ(probe->status()->text(), QStringLiteral("antes"));
    }
    // After an ended call the line counts as idle again.
    probe->registered() = true;
    // Ended is set directly, so the successful dial below shows that the window treats Ended like
    // Idle.
    probe->callState() = CallState::Ended;
    dial(QStringLiteral("2001"));
    EXPECT_EQ(operations, (QList<Operation>{{QStringLiteral("Ligar"), QStringLiteral("2001")}}));
}

TEST_F(MainWindowCallsTest, AFailedDialReturnsToIdleWithoutARecord) {
    dial(QStringLiteral("2001"));
    // A failed Ligar leaves the state at Ended, not Idle, with the call button back and hang-up
    // off.
    fail(QStringLiteral("Ligar"));
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Não foi possível concluir: Ligar") + kFailureTail);
    EXPECT_EQ(probe->callState(), CallState::Ended);
    EXPECT_TRUE(probe->callButton()->isEnabled());
    EXPECT_FALSE(probe->hangupButton()->isEnabled());
    // No record is kept for a call the engine never placed, neither in the history nor in the
    // recents list.
    EXPECT_TRUE(probe->history().isEmpty());
    EXPECT_EQ(probe->recentsList()->count(), 0);
    // No stray record at a later end report either.
    report(CallState::Ended, QStringLiteral("Chamada encerrada"));
    EXPECT_TRUE(probe->history().isEmpty());
}

// The engine refuses the dial because a call came in first; the ringing call must survive it.
TEST_F(MainWindowCallsTest, ACallThatCameInBeforeTheDialWasRefusedStaysAnswerable) {
    // The incoming report arrives between the dial and its failure, so the failure must not undo
    // the ringing call that replaced the dial.
    dial(QStringLiteral("2001"));
    report(CallState::Incoming, kCaller);
    ASSERT_TRUE(ringing());
    fail(QStringLiteral("Ligar"));

    EXPECT_EQ(probe->status()->text(), QStringLiteral("Não foi possível concluir: Ligar") + kFailureTail);
    // The state stays Incoming and the peer is the caller, not the dialled 2001; tone, answer and
    // reject buttons all remain.
    EXPECT_EQ(probe->callState(), CallState::Incoming);
    EXPECT_TRUE(probe->incoming());
    EXPECT_EQ(probe->peer(), QStringLiteral("Ana Souza"));
    EXPECT_TRUE(ringing());
    EXPECT_TRUE(probe->answerButton()->isVisible());
    EXPECT_TRUE(probe->rejectButton()->isVisible());
    EXPECT_TRUE(probe->hangupButton()->isEnabled());

    probe->answerButton()->click();
    EXPECT_EQ(operations.last(), (Operation{QStringLiteral("Atender"), QString()}));
    report(CallState::Connected, QStringLiteral("Em chamada"));
    report(CallState::Ended, QStringLiteral("Chamada encerrada"));
    // The refused dial left no record; the incoming call has its own.
    ASSERT_EQ(probe->history().size(), 1);
    EXPECT_EQ(probe->history().first().toObject().value(QStringLiteral("peer")).toString(),
              QStringLiteral("Ana Souza"));
    EXPECT_TRUE(probe->history().first().toObject().value(QStringLiteral("incoming")).toBool());
}

// ---- Incoming calls ----------------------------------------------------------------------------

TEST_F(MainWindowCallsTest, AnIncomingCallRingsRaisesTheWindowAndNotifiesOnce) {
    // A notification server on the test's session bus; if it cannot start, the test fails rather
    // than passes unchecked.
    test::NotificationListener server;
    ASSERT_TRUE(server.start());
    // Showing, then minimising and leaving page 3 on screen lets the test see the call restore the
    // window and switch to page 0.
    window->show();
    window->showMinimized();
    probe->pages()->setCurrentIndex(3);

    report(CallState::Incoming, kCaller);
    EXPECT_TRUE(ringing());
    EXPECT_EQ(probe->pages()->currentIndex(), 0);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    // Only the display name from kCaller reaches the field and the line.
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("Ana Souza"));
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Chamada recebida · Ana Souza"));
    EXPECT_TRUE(probe->answerButton()->isVisible());
    EXPECT_TRUE(probe->rejectButton()->isVisible());
    EXPECT_FALSE(probe->callButton()->isEnabled());
    EXPECT_TRUE(probe->numberEdit()->isReadOnly());
    // QTRY_* would report to QTestLib, not to GoogleTest.
    ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.received.isEmpty(); }, 5000));
    EXPECT_EQ(server.received.size(), 1);
    EXPECT_EQ(server.received.first().summary, QStringLiteral("Chamada recebida"));
    EXPECT_EQ(server.received.first().body, QStringLiteral("Você tem uma chamada no Kalto."));

    // A repeated report of the same ringing call neither rings anew nor notifies again.
    probe->pages()->setCurrentIndex(2);
    // The state is already Incoming, so this report counts as a repeat: page 2 stays selected.
    report(CallState::Incoming, kCaller);
    EXPECT_EQ(probe->pages()->currentIndex(), 2);
    // 200 ms gives a second notification time to arrive, if one were sent.
    QTest::qWait(200);
    EXPECT_EQ(server.received.size(), 1);
    EXPECT_TRUE(balloons.isEmpty());

    // Answering does not silence the tone; the engine's states do.
    probe->answerButton()->click();
    EXPECT_EQ(operations, (QList<Operation>{{QStringLiteral("Atender"), QString()}}));
    EXPECT_TRUE(ringing());
    // Calling after answering hides answer and reject but keeps the tone; only Connected stops it.
    report(CallState::Calling, QStringLiteral("Chamando"));
    EXPECT_TRUE(ringing());
    EXPECT_FALSE(probe->answerButton()->isVisible());
    EXPECT_FALSE(probe->rejectButton()->isVisible());
    report(CallState::Connected, QStringLiteral("Em chamada"));
    EXPECT_FALSE(ringing());
    EXPECT_EQ(probe->callLine()->text(), QStringLiteral("Em chamada · Ana Souza"));
}

TEST_F(MainWindowCallsTest, RejectingAndMissingACallStopTheToneAndRecordItUnanswered) {
    // The same steps run twice, once rejecting and once letting the call end unanswered; each run
    // adds one record, hence two at the end.
    for (const bool rejected : {true, false}) {
        SCOPED_TRACE(rejected ? "rejected" : "missed");
        operations.clear();
        // A caller with no display name: the peer becomes the address's user part, 2003.
        report(CallState::Incoming, QStringLiteral("Chamada recebida de <sip:2003@sip.example>"));
        ASSERT_TRUE(ringing());
        if (rejected) {
            probe->rejectButton()->click();
            EXPECT_EQ(operations, (QList<Operation>{{QStringLiteral("Recusar"), QString()}}));
            // Rejecting only queues Recusar; the tone stops at the Ended report, as it does for a
            // missed call.
            EXPECT_TRUE(ringing());
        }
        report(CallState::Ended, QStringLiteral("Chamada encerrada"));
        EXPECT_FALSE(ringing());
        EXPECT_FALSE(probe->answerButton()->isVisible());
        const QJsonObject entry = probe->history().first().toObject();
        EXPECT_EQ(entry.value(QStringLiteral("peer")).toString(), QStringLiteral("2003"));
        EXPECT_TRUE(entry.value(QStringLiteral("incoming")).toBool());
        EXPECT_FALSE(entry.value(QStringLiteral("connected")).toBool());
        // An unanswered call is listed with "Não atendida" and a duration of 0 s.
        EXPECT_TRUE(probe->recentsList()->item(0)->text().endsWith(QStringLiteral("\nNão atendida · 0 s")));
    }
    EXPECT_EQ(probe->history().size(), 2);
}

TEST_F(MainWindowCallsTest, DoNotDisturbRejectsWithoutRingingRaisingOrNotifying) {
    test::NotificationListener server;
    ASSERT_TRUE(server.start());
    probe->doNotDisturb() = true;
    probe->pages()->setCurrentIndex(3);

    // With do-not-disturb on, the window queues Recusar itself at the first report, with no tone,
    // no raise and no page switch; the window is never shown in this test.
    report(CallState::Incoming, kCaller);
    EXPECT_EQ(operations, (QList<Operation>{{QStringLiteral("Recusar"), QString()}}));
    EXPECT_FALSE(ringing());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(probe->pages()->currentIndex(), 3);
    report(CallState::Ended, QStringLiteral("Chamada encerrada"));
    QTest::qWait(200);
    EXPECT_TRUE(server.received.isEmpty());
    EXPECT_TRUE(balloons.isEmpty());

    ASSERT_EQ(probe->history().size(), 1);
    const QJsonObject entry = probe->history().first().toObject();
    EXPECT_EQ(entry.value(QStringLiteral("peer")).toString(), QStringLiteral("Ana Souza"));
    EXPECT_TRUE(entry.value(QStringLiteral("incoming")).toBool());
    EXPECT_FALSE(entry.value(QStringLiteral("connected")).toBool());
    // The default of -1 makes a missing seconds field fail the check instead of reading as 0.
    EXPECT_EQ(entry.value(QStringLiteral("seconds")).toInt(-1), 0);
}

// ---- Controls during a call --------------------------------------------------------------------

TEST_F(MainWindowCallsTest, ControlsFollowTheCallState) {
    struct Case {
        CallState state;
        const char* line;
        bool call, answer, hangup, inCallControls, readOnly;
    } const cases[] = {
        {CallState::Idle, "Disponível · 2001", true, false, false, false, false},
        {CallState::Incoming, "Chamada recebida · 2001", false, true, true, false, true},
        {CallState::Calling, "Chamando · 2001", false, false, true, false, true},
        {CallState::Connected, "Em chamada · 2001", false, false, true, true, true},
        {CallState::Ended, "Chamada encerrada · 2001", true, false, false, false, false},
        // A value the engine never sends: no name, and neither idle nor in a call.
        {static_cast<CallState>(7), " · 2001", false, false, false, false, false},
    };
    // Each case starts from Connected with peer 2001 set directly, so every line ends in " · 2001"
    // and only the state's name changes.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        probe->callState() = CallState::Connected; // so that Incoming counts as a repeated report
        probe->peer() = QStringLiteral("2001");
        report(c.state, QStringLiteral("sip:2001@sip.example"));
        EXPECT_EQ(probe->callLine()->text(), QString::fromUtf8(c.line));
        EXPECT_EQ(probe->callButton()->isEnabled(), c.call);
        // The window is never shown here, so visibility is checked against the window instead of
        // the screen.
        EXPECT_EQ(probe->answerButton()->isVisibleTo(window.get()), c.answer);
        EXPECT_EQ(probe->rejectButton()->isVisibleTo(window.get()), c.answer);
        EXPECT_EQ(probe->hangupButton()->isEnabled(), c.hangup);
        EXPECT_EQ(probe->muteButton()->isEnabled(), c.inCallControls);
        EXPECT_EQ(probe->holdButton()->isEnabled(), c.inCallControls);
        EXPECT_EQ(probe->transferButton()->isEnabled(), c.inCallControls);
        EXPECT_EQ(probe->numberEdit()->isReadOnly(), c.readOnly);
    }
}

TEST_F(MainWindowCallsTest, KeypadSendsDtmfOnlyWhileConnected) {
    // Finds a keypad button by its object name, digit, and its label; a null return means no such
    // key.
    auto key = [this](const QString& digit) {
        for (QPushButton* button : window->findChildren<QPushButton*>(QStringLiteral("digit")))
            if (button->text() == digit)
                return button;
        return static_cast<QPushButton*>(nullptr);
    };
    // Before a call connects, a key types into the field at the cursor: "20" with the cursor at 1
    // becomes "2#0", and nothing is queued.
    for (const CallState state : {CallState::Incoming, CallState::Calling}) {
        SCOPED_TRACE(static_cast<int>(state));
        probe->callState() = state;
        probe->numberEdit()->setText(QStringLiteral("20"));
        probe->numberEdit()->setCursorPosition(1);
        key(QStringLiteral("#"))->click();
        EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("2#0"));
    }
    EXPECT_TRUE(operations.isEmpty());

    // While connected, each key queues a DTMF operation with its symbol, in order, and leaves the
    // field untouched.
    probe->callState() = CallState::Connected;
    probe->numberEdit()->setText(QStringLiteral("2001"));
    for (const QString& digit : {QStringLiteral("5"), QStringLiteral("*"), QStringLiteral("0")})
        key(digit)->click();
    EXPECT_EQ(operations, (QList<Operation>{{QStringLiteral("DTMF"), QStringLiteral("5")},
                                            {QStringLiteral("DTMF"), QStringLiteral("*")},
                                            {QStringLiteral("DTMF"), QStringLiteral("0")}}));
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("2001"));
}

TEST_F(MainWindowCallsTest, MuteAndHoldWaitForTheWorkerAndRevertWhenItFails) {
    struct Case {
        const char* name;
        // Pointers to the probe's accessors let one set of steps run for both buttons.
        QPushButton* (MainWindowCallProbe::*button)();
    } const cases[] = {{"Mudo", &MainWindowCallProbe::muteButton},
                       {"Espera", &MainWindowCallProbe::holdButton}};
    report(CallState::Incoming, kCaller);
    report(CallState::Connected, QStringLiteral("Em chamada"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        QPushButton* button = ((*probe).*c.button)();
        operations.clear();

        // The click queues the operation with 1 to turn the feature on; the button shows checked
        // but stays disabled until the worker answers.
        button->click();
        EXPECT_EQ(operations, (QList<Operation>{{name, QStringLiteral("1")}}));
        EXPECT_TRUE(button->isChecked());
        EXPECT_FALSE(button->isEnabled());
        complete(name);
        EXPECT_TRUE(button->isChecked());
        EXPECT_TRUE(button->isEnabled());

        // The second click queues 0 to turn it off; when that fails the button goes back to
        // checked, the state the engine kept.
        button->click();
        EXPECT_EQ(operations.last(), (Operation{name, QStringLiteral("0")}));
        fail(name);
        EXPECT_EQ(probe->status()->text(),
                  QStringLiteral("Não foi possível concluir: ") + name + kFailureTail);
        // The resume failed: the button shows the state the engine kept.
        EXPECT_TRUE(button->isChecked());
        EXPECT_TRUE(button->isEnabled());
    }
    // The end of the call clears both.
    report(CallState::Ended, QStringLiteral("Chamada encerrada"));
    EXPECT_FALSE(probe->muteButton()->isChecked());
    EXPECT_FALSE(probe->holdButton()->isChecked());
    EXPECT_FALSE(probe->muteButton()->isEnabled());
}

TEST_F(MainWindowCallsTest, TransferAsksForTheTarget) {
    struct Case {
        const char* name;
        bool accept;
        const char* typed;
        const char* sent; // nullptr: nothing sent
    } const cases[] = {
        {"valid", true, "tel:+55 (11) 3000-2003", "+551130002003"},
        {"extension", true, "1003", "1003"},
        {"invalid", true, "joao@example", nullptr},
        {"empty", true, "", nullptr},
        {"cancelled", false, "1003", nullptr},
    };
    report(CallState::Incoming, kCaller);
    report(CallState::Connected, QStringLiteral("Em chamada"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        operations.clear();
        QString title;
        QString label;
        // The answerer must exist before the click, because the click does not return until the
        // dialog closes and the answerer's timer closes it from within the dialog's own loop.
        DialogAnswerer<QInputDialog> answerer([&](QInputDialog* dialog) {
            title = dialog->windowTitle();
            label = dialog->labelText();
            EXPECT_TRUE(dialog->textValue().isEmpty());
            EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Normal);
            dialog->setTextValue(QString::fromUtf8(c.typed));
            // Cancelling sends nothing, even with a valid number in the box.
            if (c.accept)
                dialog->accept();
            else
                dialog->reject();
        });
        probe->transferButton()->click();
        EXPECT_EQ(answerer.seen, 1);
        EXPECT_EQ(title, QStringLiteral("Transferir chamada"));
        EXPECT_EQ(label, QStringLiteral("Número ou ramal de destino"));
        // Transfer targets are normalised like dialled numbers; an address with letters or an
        // empty box sends nothing.
        if (c.sent)
            EXPECT_EQ(operations,
                      (QList<Operation>{{QStringLiteral("Transferir"), QString::fromUtf8(c.sent)}}));
        else
            EXPECT_TRUE(operations.isEmpty());
        // Transferring only queues the operation; the state waits for the engine.
        EXPECT_EQ(probe->callState(), CallState::Connected);
    }
}

TEST_F(MainWindowCallsTest, PrepareDialFillsTheDialerOnlyWhenIdle) {
    probe->pages()->setCurrentIndex(2);
    // Normalises the number into the field, shows the dialler page and the window, but places no
    // call.
    window->prepareDial(QStringLiteral("tel:+55 (11) 2001-3000"));
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("+551120013000"));
    EXPECT_EQ(probe->pages()->currentIndex(), 0);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(operations.isEmpty());

    // Not dialable: nothing at all.
    window->prepareDial(QStringLiteral("TEL:2001"));
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("+551120013000"));

    report(CallState::Incoming, kCaller);
    probe->status()->setText(QString());
    // During a ringing call the window explains in the status line and leaves the caller's name in
    // the field.
    window->prepareDial(QStringLiteral("tel:2005"));
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Já existe uma chamada em andamento."));
    EXPECT_EQ(probe->numberEdit()->text(), QStringLiteral("Ana Souza"));
    EXPECT_TRUE(operations.isEmpty());
}

// ---- Registration and worker answers -----------------------------------------------------------

TEST_F(MainWindowCallsTest, RegistrationReportsReachTheStatusLine) {
    // An unregistered report shows the SIP code in the status line, keeps it as the last code and
    // disables calling.
    emit probe->worker()->registration(false, 503);
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone desconectado · SIP 503"));
    EXPECT_FALSE(probe->registered());
    EXPECT_EQ(probe->lastRegistrationCode(), 503);
    EXPECT_FALSE(probe->callButton()->isEnabled());

    emit probe->worker()->registration(true, 200);
    // The registered line names the extension from sipUser.
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
    EXPECT_TRUE(probe->callButton()->isEnabled());

    // Without an extension in use the reports are someone else's: nothing changes.
    probe->sipUser().clear();
    emit probe->worker()->registration(false, 408);
    report(CallState::Incoming, kCaller);
    EXPECT_TRUE(probe->registered());
    EXPECT_EQ(probe->status()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
    EXPECT_EQ(probe->callState(), CallState::Idle);
    EXPECT_FALSE(ringing());

    // A failure is shown whatever the session.
    fail(QStringLiteral("registro SIP"));
    EXPECT_EQ(probe->status()->text(),
              QStringLiteral("Não foi possível concluir: registro SIP") + kFailureTail);

    // A start that the engine refused for a reason of its own shows that reason, not the words of
    // a registration that might have been refused for its credentials.
    emit probe->worker()->failed(QStringLiteral("registro SIP"), QStringLiteral("Transporte SIP inválido."));
    EXPECT_EQ(probe->status()->text(),
              QStringLiteral("Não foi possível iniciar o telefone: Transporte SIP inválido."));
}

} // namespace
} // namespace kalto::linux_app
