// The phone window on the offscreen platform: construction, navigation, settings, call
// controls, audio device lists and the recent-calls files. The window runs its real SIP worker
// on its thread and its real session client; nothing here signs in, so the worker has no engine
// and answers every operation with failed.

#include "CommunicationsView.h"
#include "MainWindow_test_support.h"
#include "PcmLoop.h"
#include "SipWorker.h"

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QCheckBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kalto::linux_app {
namespace {

// Folder under the application's data location that holds one history file per extension; SetUp
// deletes it, so each test starts with no history and no set-aside files.
QString recentsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/recents");
}

// Computes the path the window is expected to use for an extension: the hex of the SHA-256 digest
// of the extension's UTF-8 bytes, plus ".json". Tests find files through it without relying on the
// window's own historyPath.
QString recentsFile(const QString& extension) {
    return recentsFolder() + QLatin1Char('/') +
           QString::fromLatin1(
               QCryptographicHash::hash(extension.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".json");
}

// This process's streams on the isolated run's sound server (PipeWire's PulseAudio server, in
// front of its null sink).
int ownSoundStreams() {
    // Counts this process's playback streams by listing every sink input on the sound server and
    // counting the lines that carry this process's id.
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
    // A pactl that fails to start or runs past 10 s yields -1, which matches no count, so a wait
    // on it fails instead of passing.
    if (!pactl.waitForFinished(10000))
        return -1;
    // The closing quote in the pattern keeps one process id from matching another that starts with
    // it: for pid 123 the text "\"123\"" does not match a line that reads "\"1234\"".
    return int(
        QString::fromUtf8(pactl.readAllStandardOutput())
            .count(
                QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid())));
}

// The tone is played on a thread of its own: its stream comes and goes a moment after the window
// asked.
bool waitForOwnSoundStreams(int count) {
    // Polls while processing events and returns true on the first poll that sees the count, or
    // false after 10 s; each poll runs pactl again.
    return QTest::qWaitFor([count] { return ownSoundStreams() == count; }, 10000);
}

// An unopenable file reads as empty, so a missing file and an empty one look alike here; tests
// that must tell them apart use QFile::exists.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& content) {
    // Creates the parent folders first, so a test can plant a history file before the window has
    // made the recents folder.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // True only when the whole content was written; a short write counts as a failure.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QJsonArray readHistory(const QString& path) {
    // A missing, unparsable or non-array file gives an empty array, so a size of 0 covers all
    // three.
    return QJsonDocument::fromJson(readFile(path)).array();
}

// Row texts in list order, which is newest first for the recents list.
QStringList rowTexts(QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows.append(list->item(i)->text());
    return rows;
}

// Fixture shared by the window tests: it opens one window per test, sets its state through the
// probe and records what the window sends to the worker.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears stored settings such as the transport left by an earlier test, and removes every
        // history and set-aside file.
        QSettings().clear();
        QDir(recentsFolder()).removeRecursively();
    }

    // One window per test; the notifications of incoming calls stay away from any desktop.
    MainWindowProbe& open(bool smoke = true) {
        // smoke is passed straight to the window; SmokeModeNeverStartsTheWatchdog shows that true
        // leaves the registration watchdog stopped.
        window = std::make_unique<MainWindow>(smoke);
        probe = std::make_unique<MainWindowProbe>(*window);
        // Records only balloon titles; the tests check whether a notification was raised, not its
        // text.
        probe->onTrayBalloon([this](const QString& title, const QString&) { balloons.append(title); });
        // Each operation the window hands to the worker is logged as a (name, argument) pair, and
        // the tests assert on this log instead of on SIP traffic.
        probe->onOperation([this](const QString& name, const QString& argument) {
            operations.append({name, argument});
        });
        return *probe;
    }

    // An extension in use with its (empty or existing) history loaded.
    MainWindowProbe& signedIn(const QString& extension = QStringLiteral("1001")) {
        // Signs in by setting the extension and the registered flag through the probe, with no
        // session or server involved.
        MainWindowProbe& p = open();
        p.sipUser() = extension;
        p.registered() = true;
        // Loads the extension's history file, or sets aside one it cannot read, as the
        // corrupt-history tests show.
        p.loadHistory();
        // The fields above were changed behind the window's back, so the enabled states of the
        // controls must be worked out again.
        p.updateControls();
        return p;
    }

    // Plays a whole outgoing call: typing and clicking send "Ligar" to the worker, then the test
    // feeds the state reports itself. The Ended report is what records the call in the history.
    void outgoingCall(const QString& number, bool connects) {
        probe->numberEdit()->setText(number);
        probe->callButton()->click();
        // The status text imitates the worker's; the peer recorded is the typed number, not a part
        // of this text.
        probe->changedCall(CallState::Calling,
                           QStringLiteral("Chamando sip:") + number + QStringLiteral("@sip.example"));
        if (connects)
            probe->changedCall(CallState::Connected, QStringLiteral("Em chamada"));
        probe->changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));
    }

    void incomingCall(const QString& text, bool answered) {
        // The window takes the peer from this text: the quoted display name when there is one
        // ("Ana"), otherwise the user part of the SIP address ("2003").
        probe->changedCall(CallState::Incoming, text);
        if (answered)
            probe->changedCall(CallState::Connected, QStringLiteral("Em chamada"));
        probe->changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));
    }

    // The device boxes are found by their first item, the system default entry, which each list
    // keeps at index 0.
    QComboBox* deviceBox(const QString& firstItem) {
        for (QComboBox* box : window->findChildren<QComboBox*>())
            if (box->count() > 0 && box->itemText(0) == firstItem)
                return box;
        return nullptr;
    }

    // Returns the first button with that text, or nullptr; tests that click the result directly
    // depend on the caption being unique.
    QPushButton* buttonWithText(const QString& text) {
        for (QPushButton* button : window->findChildren<QPushButton*>())
            if (button->text() == text)
                return button;
        return nullptr;
    }

    // Tests index this list by sidebar position, so they rely on findChildren returning the
    // entries in the order the sidebar shows them.
    QList<QPushButton*> navigationButtons() {
        QList<QPushButton*> buttons;
        for (QPushButton* button : window->findChildren<QPushButton*>(QStringLiteral("navigation")))
            buttons.append(button);
        return buttons;
    }

    // Owns the window under test; replacing or resetting it destroys the window, which is how
    // several tests imitate quitting.
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    // Operations sent to the worker, in the order they were sent.
    QList<std::pair<QString, QString>> operations;
    QStringList balloons;
};

// ---- Construction -----------------------------------------------------------------------------

TEST_F(MainWindowTest, BuildsTheSignedOutWindow) {
    // Uses open(), so the probe sees the window after its startup, with the ringer and the
    // transport box already built.
    MainWindowProbe& p = open();

    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kalto"));
    // Default and minimum sizes are fixed numbers; the window is built but not shown.
    EXPECT_EQ(window->size(), QSize(1100, 760));
    EXPECT_EQ(window->minimumSize(), QSize(760, 580));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_FALSE(window->isVisible());

    ASSERT_NE(window->centralWidget(), nullptr);
    EXPECT_EQ(window->centralWidget()->objectName(), QStringLiteral("appRoot"));
    auto* sidebar = window->findChild<QWidget*>(QStringLiteral("sidebar"));
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->minimumWidth(), 212);
    EXPECT_EQ(sidebar->maximumWidth(), 212);
    // Three widgets share the "card" object name.
    EXPECT_EQ(window->findChildren<QWidget*>(QStringLiteral("card")).size(), 3);

    EXPECT_EQ(p.accountLabel()->text(), QStringLiteral("Sua comunicação\nem um só lugar"));
    EXPECT_EQ(p.accountLabel()->objectName(), QStringLiteral("account"));
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Entre com sua conta Kalto para começar."));
    EXPECT_EQ(p.connectionStatusLabel()->objectName(), QStringLiteral("connectionStatus"));
    // Plain text format keeps names and messages that come from the network from being rendered as
    // rich text.
    EXPECT_EQ(p.connectionStatusLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(p.callStatusLabel()->text(), QStringLiteral("Nenhuma chamada em andamento"));
    EXPECT_EQ(p.callStatusLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(p.numberEdit()->placeholderText(), QStringLiteral("Número ou ramal"));
    EXPECT_EQ(p.numberEdit()->accessibleName(), QStringLiteral("Número ou ramal"));
    // The number field accepts at most 40 characters.
    EXPECT_EQ(p.numberEdit()->maxLength(), 40);
    EXPECT_EQ(p.numberEdit()->objectName(), QStringLiteral("number"));
    EXPECT_TRUE(p.numberEdit()->text().isEmpty());
    EXPECT_EQ(p.recentsList()->accessibleName(), QStringLiteral("Chamadas recentes"));
    EXPECT_EQ(p.recentsList()->count(), 0);

    // Pages: phone, conversations, recent calls, settings.
    ASSERT_EQ(p.pages()->count(), 4);
    EXPECT_EQ(p.pages()->currentIndex(), 0);
    // Phone and settings are wrapped in scroll areas; recent calls is a card of its own.
    EXPECT_TRUE(qobject_cast<QScrollArea*>(p.pages()->widget(0)));
    EXPECT_EQ(p.pages()->widget(1), p.communications());
    EXPECT_EQ(p.pages()->widget(2)->objectName(), QStringLiteral("card"));
    EXPECT_TRUE(qobject_cast<QScrollArea*>(p.pages()->widget(3)));

    // The keypad: twelve keys in three columns, in the order of the telephone.
    // DialButton has no meta-object of its own: the keys are found by their look's name.
    QList<QPushButton*> keys = window->findChildren<QPushButton*>(QStringLiteral("digit"));
    // Twelve keys; the accessible names joined in findChildren order must spell out the telephone
    // layout.
    ASSERT_EQ(keys.size(), 12);
    QString order;
    for (QPushButton* key : keys) {
        EXPECT_TRUE(dynamic_cast<DialButton*>(key));
        order += key->accessibleName();
        EXPECT_EQ(key->objectName(), QStringLiteral("digit"));
        EXPECT_EQ(key->minimumSize(), QSize(86, 62));
    }
    EXPECT_EQ(order, QStringLiteral("123456789*0#"));

    // Signed out and idle: nothing to call, answer or control.
    EXPECT_TRUE(p.signInButton()->isEnabled());
    EXPECT_EQ(p.signInButton()->objectName(), QStringLiteral("primary"));
    EXPECT_FALSE(p.callButton()->isEnabled());
    // Answer and reject are hidden, not merely disabled, while no call is ringing.
    EXPECT_TRUE(p.answerButton()->isHidden());
    EXPECT_TRUE(p.rejectButton()->isHidden());
    EXPECT_FALSE(p.hangupButton()->isEnabled());
    EXPECT_EQ(p.hangupButton()->objectName(), QStringLiteral("danger"));
    EXPECT_FALSE(p.muteButton()->isEnabled());
    EXPECT_TRUE(p.muteButton()->isCheckable());
    EXPECT_FALSE(p.holdButton()->isEnabled());
    EXPECT_TRUE(p.holdButton()->isCheckable());
    EXPECT_FALSE(p.transferButton()->isEnabled());
    EXPECT_FALSE(p.numberEdit()->isReadOnly());
    // Sign-out and reconnect buttons exist even while signed out.
    EXPECT_NE(buttonWithText(QStringLiteral("Sair da conta")), nullptr);
    EXPECT_NE(buttonWithText(QStringLiteral("Reconectar")), nullptr);

    // The settings page's fixed entries.
    EXPECT_EQ(p.transportBox()->count(), 3);
    // findChild returns the first checkbox, so this relies on do-not-disturb being the first one
    // in the window.
    auto* doNotDisturb = window->findChild<QCheckBox*>();
    ASSERT_NE(doNotDisturb, nullptr);
    EXPECT_EQ(doNotDisturb->text(), QStringLiteral("Não perturbe: recusar chamadas recebidas"));
    EXPECT_FALSE(doNotDisturb->isChecked());
    bool versionShown = false;
    // Any label in the window may carry the version line; the loop only checks that one does.
    for (QLabel* label : window->findChildren<QLabel*>())
        versionShown = versionShown || label->text() == QStringLiteral("Kalto 0.2.8 · Linux");
    EXPECT_TRUE(versionShown);

    // The ring tone waits, silent, for the first incoming call; its sound is made only then.
    ASSERT_NE(p.ringer(), nullptr);
    EXPECT_FALSE(p.ringer()->isPlaying());
    // No stream of this process exists on the sound server until a call rings.
    EXPECT_EQ(ownSoundStreams(), 0);

    // The offscreen platform has no tray, so the icon stays hidden while keeping its tooltip and
    // menu.
    EXPECT_FALSE(p.tray()->isVisible());
    EXPECT_EQ(p.tray()->toolTip(), QStringLiteral("Kalto"));
    ASSERT_NE(p.tray()->contextMenu(), nullptr);
    QStringList actions;
    for (QAction* action : p.tray()->contextMenu()->actions())
        actions.append(action->text());
    EXPECT_EQ(actions, (QStringList{QStringLiteral("Abrir Kalto"), QStringLiteral("Encerrar aplicativo")}));
}

// The first frame shows the phone page alone: the conversations screen, the ring tone and the
// SIP thread are made right after it, and until then page 1 keeps its place.
TEST_F(MainWindowTest, ConversationsRingToneAndSipThreadComeRightAfterTheFirstFrame) {
    // Built without open(): with the probe's second argument false, the window is seen before its
    // post-frame startup, so the ringer, the conversations view and the transport box are all
    // still null.
    window = std::make_unique<MainWindow>(true);
    MainWindowProbe p(*window, false);
    EXPECT_EQ(window->findChild<CommunicationsView*>(), nullptr);
    EXPECT_EQ(p.ringer(), nullptr);
    EXPECT_EQ(p.transportBox(), nullptr);
    // Not yet moved to the SIP thread, which has not started.
    EXPECT_EQ(p.worker()->thread(), QThread::currentThread());
    EXPECT_EQ(p.pages()->count(), 4);
    // The recents list is already on page 2 before the first frame.
    EXPECT_EQ(p.pages()->widget(2)->findChild<QListWidget*>(), p.recentsList());

    // Showing the window paints the first frame; the startup that follows is polled for up to 5 s.
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&p] { return p.startupFinished(); }, 5000))
        << "never finished after the first frame";
    EXPECT_NE(p.communications(), nullptr);
    EXPECT_EQ(p.pages()->count(), 4);
    EXPECT_EQ(p.pages()->widget(1), p.communications());
    ASSERT_NE(p.transportBox(), nullptr);
    EXPECT_EQ(p.pages()->widget(3)->findChild<QComboBox*>(), p.transportBox());
    EXPECT_EQ(p.pages()->currentIndex(), 0);
    EXPECT_NE(p.ringer(), nullptr);
    // After startup the worker has moved to another thread, and that thread is polled until it
    // reports running.
    EXPECT_NE(p.worker()->thread(), QThread::currentThread());
    EXPECT_TRUE(QTest::qWaitFor([&p] { return p.worker()->thread()->isRunning(); }, 5000));
}

// An entry clicked before the first frame has been painted still opens its page, built then.
TEST_F(MainWindowTest, EntriesClickedBeforeTheFirstFrameBuildTheirPages) {
    // Each case pairs a sidebar caption with the page index it must show.
    const struct {
        const char* entry;
        int page;
    } cases[] = {{"Conversas", 1}, {"Configurações", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // A fresh window in each iteration, again observed before its startup runs.
        window = std::make_unique<MainWindow>(true);
        MainWindowProbe p(*window, false);
        QPushButton* entry = buttonWithText(QString::fromUtf8(c.entry));
        ASSERT_NE(entry, nullptr);
        // The click builds the deferred pages at once: the conversations view and the transport
        // box exist as soon as it returns.
        entry->click();
        ASSERT_NE(p.communications(), nullptr);
        ASSERT_NE(p.transportBox(), nullptr);
        EXPECT_EQ(p.pages()->currentIndex(), c.page);
        EXPECT_EQ(p.pages()->count(), 4);
        // Page 3 is recognised by holding the transport box, since it has no widget of its own to
        // compare against.
        EXPECT_TRUE(c.page == 1 ? p.pages()->currentWidget() == p.communications()
                                : p.pages()->currentWidget()->findChild<QComboBox*>() == p.transportBox());
        EXPECT_TRUE(entry->isChecked());
    }
}

// Runs once in smoke mode and once in normal mode.
TEST_F(MainWindowTest, SmokeModeNeverStartsTheWatchdog) {
    for (const bool smoke : {true, false}) {
        SCOPED_TRACE(smoke ? "smoke" : "normal");
        open(smoke);
        auto* watchdog = window->findChild<QTimer*>(QStringLiteral("registrationWatchdog"));
        ASSERT_NE(watchdog, nullptr);
        // The watchdog repeats every 30 s and runs only outside smoke mode.
        EXPECT_EQ(watchdog->interval(), 30000);
        EXPECT_FALSE(watchdog->isSingleShot());
        EXPECT_EQ(watchdog->isActive(), !smoke);
        // The offscreen platform has no tray: the icon stays hidden either way.
        EXPECT_FALSE(probe->tray()->isVisible());
        // Destroys this window before the next iteration opens another one.
        window.reset();
    }
}

// ---- Settings handled by the window -----------------------------------------------------------

struct TransportCase {
    // Case name, used as the suffix of the generated test name.
    const char* name;
    // Value written to the settings before the window opens.
    const char* stored; // nullptr: no setting
    // Text the transport box must show for it.
    const char* shown;
};

class MainWindowTransportTest : public MainWindowTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(MainWindowTransportTest, PresetsTheTransportWithoutWritingIt) {
    const TransportCase& c = GetParam();
    // Written before the window is built, so the window reads it at construction.
    if (c.stored)
        QSettings().setValue(QStringLiteral("sipTransport"), QString::fromUtf8(c.stored));

    MainWindowProbe& p = open();
    EXPECT_EQ(p.transportBox()->currentText(), QString::fromUtf8(c.shown));
    // Showing a preset writes nothing back: an unknown stored value stays as it was while UDP is
    // shown, and an absent setting stays absent.
    if (c.stored)
        EXPECT_EQ(QSettings().value(QStringLiteral("sipTransport")).toString(), QString::fromUtf8(c.stored));
    else
        EXPECT_FALSE(QSettings().contains(QStringLiteral("sipTransport")));

    // Every choice is written at once.
    p.transportBox()->setCurrentText(QStringLiteral("TLS"));
    EXPECT_EQ(QSettings().value(QStringLiteral("sipTransport")).toString(), QStringLiteral("TLS"));
    p.transportBox()->setCurrentText(QStringLiteral("UDP"));
    EXPECT_EQ(QSettings().value(QStringLiteral("sipTransport")).toString(), QStringLiteral("UDP"));
}

// Matching is case-sensitive: "tcp" is unknown and shows UDP, like "SCTP" and like no setting at
// all.
INSTANTIATE_TEST_SUITE_P(Stored, MainWindowTransportTest,
                         ::testing::Values(TransportCase{"none", nullptr, "UDP"},
                                           TransportCase{"tcp", "TCP", "TCP"},
                                           TransportCase{"tls", "TLS", "TLS"},
                                           TransportCase{"lower_case_is_unknown", "tcp", "UDP"},
                                           TransportCase{"unknown", "SCTP", "UDP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, DoNotDisturbFollowsTheCheckBoxAndRejectsQuietly) {
    MainWindowProbe& p = signedIn();
    auto* box = window->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    // The checkbox drives the window's do-not-disturb flag directly.
    box->setChecked(true);
    EXPECT_TRUE(p.doNotDisturb());

    // Under do-not-disturb an incoming call is refused at once: exactly one "Recusar" with an
    // empty argument, no ringing and no notification.
    p.changedCall(CallState::Incoming, QStringLiteral("Chamada recebida de \"Ana\" <sip:2001@sip.example>"));
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations.at(0), (std::pair{QStringLiteral("Recusar"), QString()}));
    EXPECT_FALSE(p.ringer()->isPlaying());
    EXPECT_TRUE(balloons.isEmpty());

    box->setChecked(false);
    EXPECT_FALSE(p.doNotDisturb());
}

// ---- Navigation -------------------------------------------------------------------------------

bool showsIcon(QPushButton* button, const QString& name) {
    // Icons are compared as rendered 22×22 images; the "-orange" variant marks the checked entry
    // and "-dark" all the others.
    return button->icon().pixmap(22, 22).toImage() == appIcon(name).pixmap(22, 22).toImage();
}

TEST_F(MainWindowTest, NavigationShowsPagesAndKeepsTheSidebarRight) {
    MainWindowProbe& p = open();
    QList<QPushButton*> buttons = navigationButtons();
    // Six entries share four pages.
    ASSERT_EQ(buttons.size(), 6);
    const QStringList captions{QStringLiteral("Telefone"),    QStringLiteral("Recentes"),
                               QStringLiteral("Contatos"),    QStringLiteral("Conversas"),
                               QStringLiteral("Atendimento"), QStringLiteral("Configurações")};
    const QStringList icons{QStringLiteral("figma-grid-3x3"),   QStringLiteral("figma-clock"),
                            QStringLiteral("figma-users"),      QStringLiteral("figma-message-square"),
                            QStringLiteral("figma-headphones"), QStringLiteral("figma-settings")};
    for (int i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(buttons.at(i)->text(), captions.at(i));
        EXPECT_TRUE(buttons.at(i)->isCheckable());
        EXPECT_EQ(buttons.at(i)->iconSize(), QSize(22, 22));
        // Only the phone entry starts checked.
        EXPECT_EQ(buttons.at(i)->isChecked(), i == 0);
        EXPECT_TRUE(showsIcon(buttons.at(i),
                              icons.at(i) + (i == 0 ? QStringLiteral("-orange") : QStringLiteral("-dark"))));
    }

    // Button → page; the conversations entries all show page 1 and stay checked there.
    const int pageOf[] = {0, 2, 1, 1, 1, 3};
    // The order includes a repeated click and moves between entries that share page 1, so the
    // check must follow the click even when the page stays the same.
    for (int i : {1, 5, 2, 3, 4, 4, 0, 3}) {
        SCOPED_TRACE(captions.at(i).toStdString());
        buttons.at(i)->click();
        EXPECT_EQ(p.pages()->currentIndex(), pageOf[i]);
        for (int j = 0; j < buttons.size(); ++j) {
            // Exactly one entry is checked after every click.
            EXPECT_EQ(buttons.at(j)->isChecked(), j == i);
            EXPECT_TRUE(showsIcon(
                buttons.at(j), icons.at(j) + (j == i ? QStringLiteral("-orange") : QStringLiteral("-dark"))));
        }
    }

    // Other code showing a page (an incoming call shows the phone) moves the check along.
    for (const auto& [page, checked] : {std::pair{0, 0}, std::pair{3, 5}, std::pair{2, 1}}) {
        p.pages()->setCurrentIndex(page);
        EXPECT_TRUE(buttons.at(checked)->isChecked()) << page;
        EXPECT_TRUE(showsIcon(buttons.at(checked), icons.at(checked) + QStringLiteral("-orange")));
    }
    // Page 1 from code checks nothing new.
    p.pages()->setCurrentIndex(1);
    EXPECT_TRUE(buttons.at(1)->isChecked());
}

// ---- Call controls ----------------------------------------------------------------------------

TEST_F(MainWindowTest, EnterDialsAndAFailedDialReturnsToIdle) {
    MainWindowProbe& p = signedIn();
    // A marker text lets the test see whether dialling overwrites the call status line; it stays
    // afterwards.
    p.callStatusLabel()->setText(QStringLiteral("Disponível"));
    EXPECT_TRUE(p.callButton()->isEnabled());

    p.numberEdit()->setText(QStringLiteral("(11) 4002-8922"));
    // Return in the number field dials just as the call button does.
    QTest::keyClick(p.numberEdit(), Qt::Key_Return);

    ASSERT_EQ(operations.size(), 1);
    // The number is sent as digits only: "(11) 4002-8922" becomes "1140028922".
    EXPECT_EQ(operations.at(0), (std::pair{QStringLiteral("Ligar"), QStringLiteral("1140028922")}));
    EXPECT_EQ(p.callState(), CallState::Calling);
    EXPECT_EQ(p.peer(), QStringLiteral("1140028922"));
    EXPECT_FALSE(p.incoming());
    EXPECT_TRUE(p.startedAt().isValid());
    // The call's start time is kept in UTC.
    EXPECT_EQ(p.startedAt().timeSpec(), Qt::UTC);
    EXPECT_FALSE(p.callButton()->isEnabled());
    EXPECT_TRUE(p.hangupButton()->isEnabled());
    // The number field is read-only during a call but keeps what the user typed.
    EXPECT_TRUE(p.numberEdit()->isReadOnly());
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("(11) 4002-8922"));
    EXPECT_EQ(p.callStatusLabel()->text(), QStringLiteral("Disponível"));

    // The real worker has no engine: it fails the dial, and the window goes back to idle
    // without recording a call.
    ASSERT_TRUE(QTest::qWaitFor([&p] { return p.callState() == CallState::Ended; }, 5000))
        << static_cast<int>(p.callState());
    // The failure message names the operation that failed.
    EXPECT_EQ(
        p.connectionStatusLabel()->text(),
        QStringLiteral("Não foi possível concluir: Ligar. Verifique a conexão e os dispositivos de áudio."));
    EXPECT_TRUE(p.callButton()->isEnabled());
    EXPECT_FALSE(p.hangupButton()->isEnabled());
    // A dial that fails before connecting leaves no history entry.
    EXPECT_TRUE(p.history().isEmpty());
}

TEST_F(MainWindowTest, DialIsRefusedWhileUnregisteredOrWithoutANumber) {
    MainWindowProbe& p = signedIn();
    // Three refused cases: unregistered with a valid number, registered with no digits at all, and
    // registered with an empty field. Each one is tried with Return and with the call button.
    for (const auto& [registered, text] :
         {std::pair{false, QStringLiteral("2001")}, std::pair{true, QStringLiteral("abc")},
          std::pair{true, QString()}}) {
        // Changed by hand, so updateControls must run before the controls reflect it.
        p.registered() = registered;
        p.updateControls();
        p.numberEdit()->setText(text);
        QTest::keyClick(p.numberEdit(), Qt::Key_Return);
        p.callButton()->click();
    }
    // None of the attempts reached the worker.
    EXPECT_TRUE(operations.isEmpty());
    EXPECT_EQ(p.callState(), CallState::Idle);
}

TEST_F(MainWindowTest, KeypadTypesWhenIdleAndSendsToneWhenConnected) {
    MainWindowProbe& p = signedIn();
    QList<QPushButton*> keys = window->findChildren<QPushButton*>(QStringLiteral("digit"));
    ASSERT_EQ(keys.size(), 12);
    // Idle keys type into the field: keys 0 and 11 are "1" and "#", and no DTMF is sent.
    keys.at(0)->click();
    keys.at(11)->click();
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("1#"));
    EXPECT_TRUE(operations.isEmpty());

    // The user part of the SIP address, 2001, fills the number field.
    p.changedCall(CallState::Incoming, QStringLiteral("sip:2001@sip.example"));
    p.changedCall(CallState::Connected, QStringLiteral("Em chamada"));
    EXPECT_TRUE(p.muteButton()->isEnabled());
    EXPECT_TRUE(p.transferButton()->isEnabled());
    EXPECT_TRUE(p.answerButton()->isHidden());
    // Key 9 is "*"; while connected it is sent as DTMF and the field keeps the peer.
    keys.at(9)->click();
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("2001"));
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(operations.at(0), (std::pair{QStringLiteral("DTMF"), QStringLiteral("*")}));
    // The status line joins the state text and the peer with " · ".
    EXPECT_EQ(p.callStatusLabel()->text(), QStringLiteral("Em chamada · 2001"));
}

TEST_F(MainWindowTest, IncomingCallShowsAnswerAndRejectAndRings) {
    MainWindowProbe& p = signedIn();
    // Starts on the settings page to show that a ringing call brings the phone page forward.
    navigationButtons().at(5)->click();
    p.changedCall(CallState::Incoming,
                  QStringLiteral("Chamada recebida de \"Ana Lima\" <sip:2001@sip.example>"));

    EXPECT_FALSE(p.answerButton()->isHidden());
    EXPECT_FALSE(p.rejectButton()->isHidden());
    EXPECT_TRUE(p.hangupButton()->isEnabled());
    EXPECT_FALSE(p.callButton()->isEnabled());
    EXPECT_EQ(p.pages()->currentIndex(), 0);
    EXPECT_TRUE(navigationButtons().at(0)->isChecked());
    // The display name in quotes is the peer shown in the field and in the status line.
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("Ana Lima"));
    EXPECT_EQ(p.callStatusLabel()->text(), QStringLiteral("Chamada recebida · Ana Lima"));
    // A ringing call shows the window.
    EXPECT_TRUE(window->isVisible());

    // No state report follows these clicks, so each one is sent while the call is still incoming,
    // in click order.
    p.answerButton()->click();
    p.rejectButton()->click();
    p.hangupButton()->click();
    ASSERT_EQ(operations.size(), 3);
    EXPECT_EQ(operations.at(0).first, QStringLiteral("Atender"));
    EXPECT_EQ(operations.at(1).first, QStringLiteral("Recusar"));
    EXPECT_EQ(operations.at(2).first, QStringLiteral("Desligar"));

    // The tone sounds at once: a plain PCM WAV played through an audio sink on the default output,
    // with no media backend in between; its stream reaches the sound server.
    RingTone* ringer = p.ringer();
    // isPlaying turns true at once, while the stream appears on the sound server a moment later,
    // so it is waited for.
    EXPECT_TRUE(ringer->isPlaying());
    EXPECT_TRUE(waitForOwnSoundStreams(1)) << "the tone never reached the sound server";
    // The bundled resource must parse with readPcmWave as 16 kHz mono 16-bit samples.
    QFile resource(QStringLiteral(":/kalto/ring.wav"));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    const std::optional<PcmSound> tone = readPcmWave(resource.readAll());
    ASSERT_TRUE(tone.has_value());
    EXPECT_EQ(tone->format.sampleFormat(), QAudioFormat::Int16);
    EXPECT_EQ(tone->format.channelCount(), 1);
    EXPECT_EQ(tone->format.sampleRate(), 16000);
    // Several seconds of it, looped.
    EXPECT_GT(tone->format.durationForBytes(tone->frames.size()), 3000000);

    // Silencing the tone must not stall the window.
    QElapsedTimer clock;
    clock.start();
    // Ending the ring must return within 500 ms.
    p.changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_TRUE(p.answerButton()->isHidden());
    EXPECT_FALSE(ringer->isPlaying());
    // Its sink is released, not kept for the next call.
    EXPECT_TRUE(waitForOwnSoundStreams(0)) << "the tone's stream outlived the ring";

    // The next call rings at once, and answering silences it promptly.
    p.changedCall(CallState::Incoming, QStringLiteral("sip:2002@sip.example"));
    EXPECT_TRUE(ringer->isPlaying());
    clock.restart();
    p.changedCall(CallState::Connected, QStringLiteral("Em chamada"));
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_FALSE(ringer->isPlaying());
    p.changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));
    EXPECT_FALSE(ringer->isPlaying());
}

// A call that stops ringing silences the tone for good, also while the tone may still be loading,
// and do-not-disturb never starts it.
TEST_F(MainWindowTest, ARingThatEndsStaysSilent) {
    // Each case names the state that follows the ring and whether do-not-disturb is on.
    struct Case {
        const char* name;
        CallState next;
        bool doNotDisturb;
    } const cases[] = {
        {"ended", CallState::Ended, false},
        {"answered", CallState::Connected, false},
        {"do not disturb", CallState::Ended, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowProbe& p = signedIn();
        // Set through the probe rather than the checkbox.
        p.doNotDisturb() = c.doNotDisturb;
        RingTone* ringer = p.ringer();
        // Its changes, as the end-to-end probe sees them: through the meta-object.
        QSignalSpy changes(ringer, SIGNAL(playingChanged()));

        p.changedCall(CallState::Incoming, QStringLiteral("sip:2001@sip.example"));
        // The "playing" property is read through the meta-object too, and must agree with
        // isPlaying.
        EXPECT_EQ(ringer->property("playing").toBool(), !c.doNotDisturb);
        // The next state arrives with an empty text.
        p.changedCall(c.next, QString());
        if (c.next != CallState::Ended)
            p.changedCall(CallState::Ended, QString());
        // Gives any deferred loading of the tone 100 ms to finish; it must not start the tone
        // again.
        QTest::qWait(100);
        EXPECT_FALSE(ringer->isPlaying());
        EXPECT_FALSE(ringer->property("playing").toBool());
        // Exactly two changes, start and stop, or none at all under do-not-disturb.
        EXPECT_EQ(changes.count(), c.doNotDisturb ? 0 : 2);

        // The next call rings at once.
        if (!c.doNotDisturb) {
            p.changedCall(CallState::Incoming, QStringLiteral("sip:2002@sip.example"));
            EXPECT_TRUE(ringer->isPlaying());
        }
    }
}

// The ring tone's WAV reading: what a sink can play, or nothing.
TEST(RingToneSound, ReadsPlainPcmWavesAndRefusesTheRest) {
    // Builds a minimal RIFF file: the 16-byte fmt body holds the encoding at offset 0, the channel
    // count at 2, a rate of 8000 at 4 and the bit depth at 14. The byte rate and block align stay
    // zero, and the accepted rows show the reader accepts that.
    const auto wave = [](quint16 encoding, quint16 channels, quint16 bits, const QByteArray& extra,
                         const QByteArray& data) -> QByteArray {
        QByteArray fmt(16, '\0');
        qToLittleEndian<quint16>(encoding, fmt.data());
        qToLittleEndian<quint16>(channels, fmt.data() + 2);
        qToLittleEndian<quint32>(8000, fmt.data() + 4);
        qToLittleEndian<quint16>(bits, fmt.data() + 14);
        // A chunk is its id, a 32-bit little-endian size and its body, plus one zero pad byte when
        // the body length is odd.
        const auto chunk = [](const QByteArray& id, const QByteArray& body) -> QByteArray {
            QByteArray size(4, '\0');
            qToLittleEndian<quint32>(quint32(body.size()), size.data());
            return id + size + body + (body.size() % 2 != 0 ? QByteArray(1, '\0') : QByteArray());
        };
        // The RIFF size field holds the literal "....", and the accepted rows show it is not
        // checked.
        return QByteArray("RIFF....WAVE") + chunk("fmt ", fmt) + extra + chunk("data", data);
    };
    // A chunk of declared size 3 with its pad byte, placed before the data chunk to check that the
    // reader skips the pad.
    const QByteArray list =
        QByteArray("LIST") + QByteArray::fromHex("03000000") + "abc" + QByteArray(1, '\0');
    struct Row {
        const char* name;
        QByteArray file;
        QAudioFormat::SampleFormat format; // Unknown: refused
        qsizetype bytes;
    } const rows[] = {
        {"16-bit mono", wave(1, 1, 16, {}, QByteArray(6, 'x')), QAudioFormat::Int16, 6},
        {"a chunk of odd length before the data", wave(1, 1, 16, list, QByteArray(4, 'x')),
         QAudioFormat::Int16, 4},
        {"half a frame at the end is dropped", wave(1, 2, 16, {}, QByteArray(10, 'x')), QAudioFormat::Int16,
         8},
        {"8-bit", wave(1, 1, 8, {}, QByteArray(3, 'x')), QAudioFormat::UInt8, 3},
        {"float", wave(3, 1, 32, {}, QByteArray(8, 'x')), QAudioFormat::Float, 8},
        {"24-bit is refused", wave(1, 1, 24, {}, QByteArray(6, 'x')), QAudioFormat::Unknown, 0},
        {"compressed is refused", wave(2, 1, 16, {}, QByteArray(6, 'x')), QAudioFormat::Unknown, 0},
        {"no frames", wave(1, 1, 16, {}, QByteArray()), QAudioFormat::Unknown, 0},
        {"cut short", wave(1, 1, 16, {}, QByteArray(6, 'x')).chopped(2), QAudioFormat::Unknown, 0},
        {"no RIFF", QByteArray("not a wave file at all"), QAudioFormat::Unknown, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<PcmSound> sound = readPcmWave(row.file);
        // Refused rows must give no value, and accepted rows a value.
        ASSERT_EQ(sound.has_value(), row.format != QAudioFormat::Unknown);
        if (sound) {
            EXPECT_EQ(sound->format.sampleFormat(), row.format);
            EXPECT_EQ(sound->frames.size(), row.bytes);
        }
    }

    // The loop hands out the frames round and round, from the first again after every open.
    PcmLoop loop(QByteArray("abcd"), nullptr);
    ASSERT_TRUE(loop.open(QIODevice::ReadOnly));
    EXPECT_EQ(loop.read(3), QByteArray("abc"));
    EXPECT_EQ(loop.read(7), QByteArray("dabcdab"));
    // Closing and opening again starts from the first byte.
    loop.close();
    ASSERT_TRUE(loop.open(QIODevice::ReadOnly));
    EXPECT_EQ(loop.read(2), QByteArray("ab"));
}

TEST_F(MainWindowTest, PrepareDialFillsTheDialerOnlyWhenIdle) {
    MainWindowProbe& p = signedIn();
    // Starts on the recents page to show that preparing a dial switches to the phone page.
    navigationButtons().at(1)->click();
    // "tel:+55 (11) 4002-8922" becomes "+551140028922": the scheme, spaces and parentheses go, and
    // the leading plus stays.
    window->prepareDial(QStringLiteral("tel:+55 (11) 4002-8922"));
    EXPECT_EQ(p.pages()->currentIndex(), 0);
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("+551140028922"));
    EXPECT_TRUE(operations.isEmpty());

    // Text with no number leaves the field as it was.
    window->prepareDial(QStringLiteral("not a number"));
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("+551140028922"));

    // During a call the field keeps the peer, and the status line explains why.
    p.changedCall(CallState::Incoming, QStringLiteral("sip:2001@sip.example"));
    window->prepareDial(QStringLiteral("3003"));
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("2001"));
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Já existe uma chamada em andamento."));
}

TEST_F(MainWindowTest, RegistrationReportsNeedAnExtension) {
    MainWindowProbe& p = open();
    // The worker's signal, as it arrives from the SIP thread.
    emit p.worker()->registration(true, 200);
    EXPECT_FALSE(p.registered());
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Entre com sua conta Kalto para começar."));

    p.sipUser() = QStringLiteral("1001");
    // With an extension, success marks the phone registered and enables calling.
    emit p.worker()->registration(true, 200);
    EXPECT_TRUE(p.registered());
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Telefone conectado · Ramal 1001"));
    EXPECT_TRUE(p.callButton()->isEnabled());

    // A failure keeps its SIP code and shows it in the status line.
    emit p.worker()->registration(false, 503);
    EXPECT_FALSE(p.registered());
    EXPECT_EQ(p.lastRegistrationCode(), 503);
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Telefone desconectado · SIP 503"));
    EXPECT_FALSE(p.callButton()->isEnabled());
}

// ---- Audio devices ----------------------------------------------------------------------------

QJsonObject device(int id, const QString& name, int input, int output) {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("input"), input},
                       {QStringLiteral("output"), output}};
}

// Each item as "text=id", which shows the id kept as the item's data.
QStringList items(QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts.append(box->itemText(i) + QLatin1Char('=') + QString::number(box->itemData(i).toInt()));
    return texts;
}

TEST_F(MainWindowTest, DeviceListsFollowTheWorkersList) {
    MainWindowProbe& p = open();
    QComboBox* microphones = deviceBox(QStringLiteral("Microfone padrão do sistema"));
    QComboBox* outputs = deviceBox(QStringLiteral("Saída padrão do sistema"));
    ASSERT_NE(microphones, nullptr);
    ASSERT_NE(outputs, nullptr);
    // The default entries carry the ids -1 and -2.
    EXPECT_EQ(items(microphones), QStringList{QStringLiteral("Microfone padrão do sistema=-1")});
    EXPECT_EQ(items(outputs), QStringList{QStringLiteral("Saída padrão do sistema=-2")});

    // Edge entries: with no name it is still listed, with an empty text; with neither input nor
    // output it is listed nowhere; an input of 1.5 is listed nowhere; a value that is not an
    // object is skipped.
    QJsonObject nameless{{QStringLiteral("id"), 9}, {QStringLiteral("input"), 1}};
    QJsonObject silent{{QStringLiteral("id"), 8}, {QStringLiteral("name"), QStringLiteral("HDMI")}};
    QJsonObject fractional = device(7, QStringLiteral("Estranho"), 0, 0);
    fractional.insert(QStringLiteral("input"), 1.5);
    const QJsonArray devices{device(1, QStringLiteral("Microfone USB"), 1, 0),
                             device(2, QStringLiteral("Alto-falantes"), 0, 2),
                             device(3, QStringLiteral("Headset"), 1, 2),
                             nameless,
                             silent,
                             fractional,
                             QJsonValue(QStringLiteral("not an object"))};
    emit p.worker()->audioDevices(devices);
    EXPECT_EQ(items(microphones), (QStringList{QStringLiteral("Microfone padrão do sistema=-1"),
                                               QStringLiteral("Microfone USB=1"), QStringLiteral("Headset=3"),
                                               QStringLiteral("=9")}));
    EXPECT_EQ(items(outputs), (QStringList{QStringLiteral("Saída padrão do sistema=-2"),
                                           QStringLiteral("Alto-falantes=2"), QStringLiteral("Headset=3")}));

    QPushButton* apply = buttonWithText(QStringLiteral("Aplicar dispositivos"));
    ASSERT_NE(apply, nullptr);
    // Applying with the defaults sends "-1,-2"; after Headset is chosen in both boxes it sends
    // "3,3", the microphone id first.
    apply->click();
    microphones->setCurrentIndex(2);
    outputs->setCurrentIndex(2);
    apply->click();
    ASSERT_EQ(operations.size(), 2);
    EXPECT_EQ(operations.at(0), (std::pair{QStringLiteral("Selecionar áudio"), QStringLiteral("-1,-2")}));
    EXPECT_EQ(operations.at(1), (std::pair{QStringLiteral("Selecionar áudio"), QStringLiteral("3,3")}));

    // A new list starts again from the defaults.
    emit p.worker()->audioDevices(QJsonArray{device(3, QStringLiteral("Headset"), 1, 2)});
    EXPECT_EQ(microphones->currentIndex(), 0);
    EXPECT_EQ(outputs->currentIndex(), 0);
    EXPECT_EQ(microphones->count(), 2);
}

TEST_F(MainWindowTest, RefreshingDevicesWithoutEngineKeepsTheLists) {
    MainWindowProbe& p = open();
    emit p.worker()->audioDevices(QJsonArray{device(3, QStringLiteral("Headset"), 1, 2)});
    QComboBox* microphones = deviceBox(QStringLiteral("Microfone padrão do sistema"));
    microphones->setCurrentIndex(1);

    // Refreshing sends two operations in order, "Áudio" then "Dispositivos", both with empty
    // arguments.
    buttonWithText(QStringLiteral("Atualizar dispositivos de áudio"))->click();
    ASSERT_EQ(operations.size(), 2);
    EXPECT_EQ(operations.at(0), (std::pair{QStringLiteral("Áudio"), QString()}));
    EXPECT_EQ(operations.at(1), (std::pair{QStringLiteral("Dispositivos"), QString()}));

    // Both fail on the worker in queue order; the second text stays.
    const QString lastFailure = QStringLiteral(
        "Não foi possível concluir: Dispositivos. Verifique a conexão e os dispositivos de áudio.");
    // The worker fails both in queue order, so the last failure text left is the one that names
    // "Dispositivos".
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.connectionStatusLabel()->text() == lastFailure; }, 5000))
        << p.connectionStatusLabel()->text().toStdString();
    // A failed refresh keeps the list and the current choice.
    EXPECT_EQ(microphones->count(), 2);
    EXPECT_EQ(microphones->currentIndex(), 1);
}

// ---- Recent calls -----------------------------------------------------------------------------

TEST_F(MainWindowTest, HistoryFileIsNamedByTheExtensionsDigest) {
    MainWindowProbe& p = signedIn(QStringLiteral("1001"));
    // Signing in creates the folder but not the file; the file appears with the first recorded
    // call.
    EXPECT_TRUE(QFileInfo(recentsFolder()).isDir());
    // The fixed name pins the file-naming scheme, so a change to how files are named fails here.
    EXPECT_EQ(p.historyPath(),
              recentsFolder() +
                  QStringLiteral("/fe675fe7aaee830b6fed09b64e034f84dcbdaeb429d9cccd4ebb90e15af8dd71.json"));
    EXPECT_FALSE(QFile::exists(p.historyPath()));
    EXPECT_EQ(p.recentsList()->count(), 0);

    outgoingCall(QStringLiteral("2001"), false);
    EXPECT_TRUE(QFile::exists(recentsFile(QStringLiteral("1001"))));
    EXPECT_EQ(p.recentsList()->count(), 1);
}

TEST_F(MainWindowTest, CallsAreRecordedNewestFirstAndSurviveANewWindow) {
    MainWindowProbe& p = signedIn();
    // One second earlier, because the stored time keeps whole seconds only.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    outgoingCall(QStringLiteral("2001"), false);
    incomingCall(QStringLiteral("Chamada recebida de \"Ana\" <sip:2002@sip.example>"), true);
    p.doNotDisturb() = true;
    // Do-not-disturb refuses this call, and it is still recorded, as missed.
    incomingCall(QStringLiteral("sip:2003@sip.example"), false);
    // A repeated end report records nothing more.
    p.changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));

    const QByteArray raw = readFile(recentsFile(QStringLiteral("1001")));
    // The file is written as compact JSON, with no spaces or line breaks.
    EXPECT_FALSE(raw.contains(' '));
    EXPECT_FALSE(raw.contains('\n'));
    const QJsonArray stored = QJsonDocument::fromJson(raw).array();
    ASSERT_EQ(stored.size(), 3);
    // The file and the history in memory hold the same entries.
    EXPECT_EQ(stored, p.history());

    struct Expected {
        const char* peer;
        bool incoming;
        bool connected;
        const char* label;
    };
    // Newest first: the missed call, the answered one, then the outgoing one.
    const Expected expected[] = {{"2003", true, false, "Não atendida"},
                                 {"Ana", true, true, "Recebida"},
                                 {"2001", false, false, "Efetuada"}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject entry = stored.at(i).toObject();
        SCOPED_TRACE(expected[i].peer);
        // QJsonObject lists keys in sorted order; each entry has exactly these five.
        EXPECT_EQ(entry.keys(),
                  (QStringList{QStringLiteral("connected"), QStringLiteral("incoming"),
                               QStringLiteral("peer"), QStringLiteral("seconds"), QStringLiteral("time")}));
        EXPECT_EQ(entry.value(QStringLiteral("peer")).toString(), QString::fromUtf8(expected[i].peer));
        EXPECT_EQ(entry.value(QStringLiteral("incoming")).toBool(), expected[i].incoming);
        EXPECT_EQ(entry.value(QStringLiteral("connected")).toBool(), expected[i].connected);
        // Every call here ended at once, so each one lasted 0 seconds, answered or not.
        EXPECT_EQ(entry.value(QStringLiteral("seconds")).toInt(-1), 0);
        const QString time = entry.value(QStringLiteral("time")).toString();
        EXPECT_TRUE(time.endsWith(QLatin1Char('Z'))) << time.toStdString();
        // Twenty characters is "yyyy-MM-ddTHH:mm:ssZ", with no fraction of a second.
        EXPECT_EQ(time.size(), 20) << time.toStdString();
        const QDateTime started = QDateTime::fromString(time, Qt::ISODate);
        EXPECT_GE(started, before);
        EXPECT_LE(started, QDateTime::currentDateTimeUtc());
        const QString date = started.toLocalTime().toString(QStringLiteral("dd/MM HH:mm"));
        // A row is the peer, three spaces, the local date as "dd/MM HH:mm", a line break, the kind
        // of call and " · N s".
        EXPECT_EQ(p.recentsList()->item(i)->text(),
                  QString::fromUtf8(expected[i].peer) + QStringLiteral("   ") + date + QLatin1Char('\n') +
                      QString::fromUtf8(expected[i].label) + QStringLiteral(" · 0 s"));
    }

    // Signing in again with the extension (here: a new window) shows the same calls; another
    // extension has a file of its own.
    window.reset();
    // A new window for the same extension reads the same file back.
    MainWindowProbe& again = signedIn(QStringLiteral("1001"));
    EXPECT_EQ(again.recentsList()->count(), 3);
    window.reset();
    // Another extension gets a file of its own and starts empty.
    MainWindowProbe& other = signedIn(QStringLiteral("1002"));
    EXPECT_EQ(other.recentsList()->count(), 0);
    outgoingCall(QStringLiteral("2001"), false);
    EXPECT_EQ(readHistory(recentsFile(QStringLiteral("1002"))).size(), 1);
    EXPECT_EQ(readHistory(recentsFile(QStringLiteral("1001"))).size(), 3);
}

TEST_F(MainWindowTest, HistoryKeepsAtMostOneHundredEntries) {
    QJsonArray many;
    // 150 entries with peers 3000 to 3149, oldest last, written as indented JSON.
    for (int i = 0; i < 150; ++i)
        many.append(QJsonObject{{QStringLiteral("peer"), QString::number(3000 + i)},
                                {QStringLiteral("time"), QStringLiteral("2026-01-02T03:04:05Z")},
                                {QStringLiteral("incoming"), false},
                                {QStringLiteral("connected"), false},
                                {QStringLiteral("seconds"), 0}});
    ASSERT_TRUE(writeFile(recentsFile(QStringLiteral("1001")), QJsonDocument(many).toJson()));

    MainWindowProbe& p = signedIn();
    // A file written by other means is shown whole until the next call.
    EXPECT_EQ(p.recentsList()->count(), 150);

    // Saving keeps 100 entries: the new call plus the first 99 of the file, 3000 to 3098, so 3099
    // to 3149 are dropped.
    outgoingCall(QStringLiteral("2001"), false);
    const QJsonArray stored = readHistory(recentsFile(QStringLiteral("1001")));
    ASSERT_EQ(stored.size(), 100);
    EXPECT_EQ(stored.first().toObject().value(QStringLiteral("peer")).toString(), QStringLiteral("2001"));
    EXPECT_EQ(stored.last().toObject().value(QStringLiteral("peer")).toString(), QStringLiteral("3098"));
    EXPECT_EQ(p.recentsList()->count(), 100);

    // The next call pushes out one more: the entries are now 2002, 2001 and then 3000 to 3097.
    outgoingCall(QStringLiteral("2002"), false);
    const QJsonArray next = readHistory(recentsFile(QStringLiteral("1001")));
    ASSERT_EQ(next.size(), 100);
    EXPECT_EQ(next.at(1).toObject().value(QStringLiteral("peer")).toString(), QStringLiteral("2001"));
    EXPECT_EQ(next.last().toObject().value(QStringLiteral("peer")).toString(), QStringLiteral("3097"));
}

TEST_F(MainWindowTest, RowsReadForgivingEntries) {
    // A fixed UTC time; the expected row shows it in the test machine's local time.
    const QDateTime time(QDate(2026, 3, 4), QTime(15, 6, 7), Qt::UTC);
    const QString localDate = time.toLocalTime().toString(QStringLiteral("dd/MM HH:mm"));
    const QJsonArray entries{
        QJsonObject{{QStringLiteral("peer"), QStringLiteral("sip:2001@sip.example;transport=udp")},
                    {QStringLiteral("time"), time.toString(Qt::ISODate)},
                    {QStringLiteral("incoming"), true},
                    {QStringLiteral("connected"), true},
                    {QStringLiteral("seconds"), 42},
                    {QStringLiteral("extra"), QStringLiteral("ignored")}},
        QJsonObject{{QStringLiteral("peer"), QStringLiteral("%1 %2")},
                    {QStringLiteral("time"), QStringLiteral("ontem")},
                    {QStringLiteral("incoming"), QStringLiteral("true")},
                    {QStringLiteral("seconds"), 1.5}},
        QJsonObject{{QStringLiteral("peer"), QStringLiteral("SIP:2002@x")},
                    {QStringLiteral("incoming"), true},
                    {QStringLiteral("seconds"), 1e12}},
        QJsonValue(7),
    };
    ASSERT_TRUE(writeFile(recentsFile(QStringLiteral("1001")), QJsonDocument(entries).toJson()));

    MainWindowProbe& p = signedIn();
    EXPECT_EQ(rowTexts(p.recentsList()),
              (QStringList{QStringLiteral("sip:2001@sip.example;transport=udp   ") + localDate +
                               QStringLiteral("\nRecebida · 42 s"),
                           QStringLiteral("%1 %2   \nEfetuada · 0 s"),
                           QStringLiteral("SIP:2002@x   \nNão atendida · 0 s"),
                           QStringLiteral("   \nEfetuada · 0 s")}));
    // Each row keeps a number to dial as its data: "2001" taken from the lower-case sip address,
    // while "SIP:2002@x" is kept whole.
    EXPECT_EQ(p.recentsList()->item(0)->data(Qt::UserRole).toString(), QStringLiteral("2001"));
    EXPECT_EQ(p.recentsList()->item(2)->data(Qt::UserRole).toString(), QStringLiteral("SIP:2002@x"));

    // A double click prepares the row's number without dialling.
    navigationButtons().at(1)->click();
    // A double click puts the row's number in the field and shows the phone page without dialling.
    emit p.recentsList()->itemDoubleClicked(p.recentsList()->item(0));
    EXPECT_EQ(p.numberEdit()->text(), QStringLiteral("2001"));
    EXPECT_EQ(p.pages()->currentIndex(), 0);
    EXPECT_TRUE(operations.isEmpty());
}

struct CorruptCase {
    const char* name;
    QByteArray content;
};

class MainWindowCorruptHistoryTest : public MainWindowTest,
                                     public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(MainWindowCorruptHistoryTest, AnUnreadableFileIsKeptAsideNotOverwritten) {
    const QByteArray content = GetParam().content;
    const QString path = recentsFile(QStringLiteral("1001"));
    // The file is planted before sign-in, so loadHistory meets it.
    ASSERT_TRUE(writeFile(path, content));

    MainWindowProbe& p = signedIn();
    EXPECT_EQ(p.recentsList()->count(), 0);
    // An unreadable file is renamed to its name plus ".corrupt-" and a suffix; exactly one such
    // file exists, with the content unchanged, and the list is empty.
    EXPECT_FALSE(QFile::exists(path));
    const QStringList aside =
        QDir(recentsFolder()).entryList({QFileInfo(path).fileName() + QStringLiteral(".corrupt-*")});
    ASSERT_EQ(aside.size(), 1);
    const QString asidePath = recentsFolder() + QLatin1Char('/') + aside.first();
    EXPECT_EQ(readFile(asidePath), content);

    // The next save starts a fresh file and leaves the set-aside copy as it was.
    outgoingCall(QStringLiteral("2001"), false);
    EXPECT_EQ(readHistory(path).size(), 1);
    EXPECT_EQ(readFile(asidePath), content);
    EXPECT_EQ(p.recentsList()->count(), 1);
}

// Cut-off JSON, an object instead of an array, an empty file and bytes that are not JSON are all
// set aside.
INSTANTIATE_TEST_SUITE_P(Files, MainWindowCorruptHistoryTest,
                         ::testing::Values(CorruptCase{"not_json", QByteArray("[{\"peer\":\"2001\",")},
                                           CorruptCase{"object", QByteArray("{\"peer\":\"2001\"}")},
                                           CorruptCase{"empty", QByteArray()},
                                           CorruptCase{"binary", QByteArray("\x00\xff\xfe", 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, AFailedSaveIsReportedAndTheCallStaysListed) {
    MainWindowProbe& p = signedIn();
    // A file where a folder is expected: nothing can be written below it.
    ASSERT_TRUE(writeFile(recentsFolder() + QStringLiteral("/blocker"), QByteArray("x")));
    // The probe points the history at a path below the file, so every save fails.
    p.historyPath() = recentsFolder() + QStringLiteral("/blocker/history.json");

    outgoingCall(QStringLiteral("2001"), false);
    // A failed save is reported in the status line, while the call stays in memory and in the
    // list.
    EXPECT_EQ(p.connectionStatusLabel()->text(),
              QStringLiteral("Não foi possível salvar as chamadas recentes neste dispositivo."));
    EXPECT_EQ(p.history().size(), 1);
    ASSERT_EQ(p.recentsList()->count(), 1);
    EXPECT_TRUE(p.recentsList()->item(0)->text().startsWith(QStringLiteral("2001   ")));
}

// A full disk, made real with a small tmpfs over the recents folder in the test's private mount
// namespace: the user is told, and the calls already on disk survive into the next start.
TEST_F(MainWindowTest, AFullDiskKeepsTheSavedCalls) {
    const QByteArray folder = QFile::encodeName(recentsFolder());
    ASSERT_TRUE(QDir().mkpath(recentsFolder()));
    // A 64 KiB tmpfs over the recents folder; mounting needs root and a private mount namespace.
    ASSERT_EQ(::mount("kalto-recents", folder.constData(), "tmpfs", 0, "size=64k"), 0)
        << "mount tmpfs: " << std::strerror(errno) << " (run through tools/run-isolated.sh as root)";
    // The deleter detaches the mount when the test leaves scope, even after a failed assertion;
    // folder is declared earlier and so outlives it.
    const std::unique_ptr<const char, void (*)(const char*)> unmount(
        folder.constData(), [](const char* target) { ::umount2(target, MNT_DETACH); });
    const QString path = recentsFile(QStringLiteral("1001"));

    MainWindowProbe& p = signedIn();
    // The first call fits and is saved.
    outgoingCall(QStringLiteral("2001"), false);
    const QByteArray saved = readFile(path);
    ASSERT_EQ(QJsonDocument::fromJson(saved).array().size(), 1);

    QFile filler(recentsFolder() + QStringLiteral("/filler"));
    // Unbuffered writes reach the file system at once, so the loop ends when the disk is full and
    // write returns -1.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(1024, 'f')) > 0) {
    }
    outgoingCall(QStringLiteral("2002"), false);
    EXPECT_EQ(p.connectionStatusLabel()->text(),
              QStringLiteral("Não foi possível salvar as chamadas recentes neste dispositivo."));
    // The failed save leaves the saved file exactly as it was; the list still shows both calls.
    EXPECT_EQ(readFile(path), saved);
    EXPECT_EQ(p.recentsList()->count(), 2);

    window.reset();
    MainWindowProbe& next = signedIn();
    // The next start sees only the call that reached the disk, and nothing was set aside, so the
    // failed save left no broken file.
    ASSERT_EQ(next.recentsList()->count(), 1);
    EXPECT_TRUE(next.recentsList()->item(0)->text().startsWith(QStringLiteral("2001   ")));
    EXPECT_EQ(QDir(recentsFolder()).entryList({QStringLiteral("*.corrupt-*")}), QStringList());
}

// Calls made while the disk was full are written at the next chance once there is room again: the
// next call, the end of the session, or the end of the program. Once they are, the failure's report
// leaves the status line, unless a newer report has already taken its place.
TEST_F(MainWindowTest, CallsMadeWhileTheDiskWasFullAreSavedOnceThereIsRoom) {
    const QString notSaved =
        QStringLiteral("Não foi possível salvar as chamadas recentes neste dispositivo.");
    // Each case names a next chance to save, the number of calls then on disk, and the status line
    // expected after it.
    struct Case {
        const char* name;
        std::function<void()> nextChance;
        int expected;
        QString status; // empty: the window is gone
    } const cases[] = {
        {"at quit", [this] { window.reset(); }, 4, {}},
        {"at sign-out", [this] { emit probe->sessionClient().cleared(); }, 4,
         QStringLiteral("Sessão encerrada.")},
        {"with the next call", [this] { outgoingCall(QStringLiteral("2005"), false); }, 5,
         QStringLiteral("Telefone conectado · Ramal 1001")},
        {"with the next call, after a newer report",
         [this] {
             probe->changedCall(CallState::Incoming, QStringLiteral("sip:2005@sip.example"));
             probe->changedCall(CallState::Connected, QStringLiteral("Em chamada"));
             // The user tries to dial during the call: this report is newer than the failure's.
             window->prepareDial(QStringLiteral("2006"));
             probe->changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));
         },
         5, QStringLiteral("Já existe uma chamada em andamento.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous iteration's mount is already detached; this clears the files left in the
        // folder below it.
        QDir(recentsFolder()).removeRecursively();
        const QByteArray folder = QFile::encodeName(recentsFolder());
        ASSERT_TRUE(QDir().mkpath(recentsFolder()));
        ASSERT_EQ(::mount("kalto-recents", folder.constData(), "tmpfs", 0, "size=64k"), 0)
            << "mount tmpfs: " << std::strerror(errno) << " (run through tools/run-isolated.sh as root)";
        const std::unique_ptr<const char, void (*)(const char*)> unmount(
            folder.constData(), [](const char* target) { ::umount2(target, MNT_DETACH); });

        MainWindowProbe& p = signedIn();
        outgoingCall(QStringLiteral("2001"), false);
        outgoingCall(QStringLiteral("2002"), false);
        const QString fillerPath = recentsFolder() + QStringLiteral("/filler");
        {
            QFile filler(fillerPath);
            ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            while (filler.write(QByteArray(1024, 'f')) > 0) {
            }
        }
        // Two calls fail to save, so the file keeps 2 entries and the status line reports the
        // failure.
        outgoingCall(QStringLiteral("2003"), false);
        outgoingCall(QStringLiteral("2004"), false);
        ASSERT_EQ(readHistory(recentsFile(QStringLiteral("1001"))).size(), 2);
        ASSERT_EQ(p.connectionStatusLabel()->text(), notSaved);
        ASSERT_TRUE(QFile::remove(fillerPath));

        // Space is free again, and the case's action gives the window its chance to save.
        c.nextChance();
        EXPECT_EQ(readHistory(recentsFile(QStringLiteral("1001"))).size(), c.expected);
        // The quit case has no window left whose status line could be read.
        if (window) {
            EXPECT_EQ(p.connectionStatusLabel()->text(), c.status);
        }
        // The window is destroyed while the tmpfs is still mounted, so a save at quit lands there
        // and not in the folder below.
        window.reset();
        MainWindowProbe& next = signedIn();
        ASSERT_EQ(next.recentsList()->count(), c.expected);
        // Newest first: with 4 entries 2004 is row 0; with 5, the call made at the next chance is
        // row 0 and 2004 row 1.
        EXPECT_TRUE(next.recentsList()->item(c.expected - 4)->text().startsWith(QStringLiteral("2004   ")));
        window.reset();
    }
}

TEST_F(MainWindowTest, DurationIgnoresChangesOfTheWallClock) {
    MainWindowProbe& p = signedIn();
    for (const qint64 shift : {3600, -3600}) {
        SCOPED_TRACE(shift);
        p.changedCall(CallState::Incoming, QStringLiteral("sip:2001@sip.example"));
        p.changedCall(CallState::Connected, QStringLiteral("Em chamada"));
        // The wall clock jumps after the call connected.
        p.connectedAt() = p.connectedAt().addSecs(shift);
        p.changedCall(CallState::Ended, QStringLiteral("Chamada encerrada"));
        const QJsonObject entry = p.history().first().toObject();
        EXPECT_TRUE(entry.value(QStringLiteral("connected")).toBool());
        const qint64 seconds = entry.value(QStringLiteral("seconds")).toInteger(-1);
        EXPECT_GE(seconds, 0);
        EXPECT_LT(seconds, 5);
    }
}

// ---- Session end ------------------------------------------------------------------------------

TEST_F(MainWindowTest, ClearingTheSessionStopsTheWorkerAndEmptiesTheWindow) {
    // Builds up state to clear: one recorded call, a call ringing and the sign-in button disabled.
    MainWindowProbe& p = signedIn();
    outgoingCall(QStringLiteral("2001"), false);
    p.changedCall(CallState::Incoming, QStringLiteral("sip:2002@sip.example"));
    p.signInButton()->setEnabled(false);
    ASSERT_EQ(p.recentsList()->count(), 1);

    // The worker's blocking stop returns: the SIP thread is alive and answering.
    emit p.sessionClient().cleared();
    EXPECT_TRUE(p.sipUser().isEmpty());
    EXPECT_TRUE(p.peer().isEmpty());
    EXPECT_TRUE(p.numberEdit()->text().isEmpty());
    EXPECT_TRUE(p.historyPath().isEmpty());
    EXPECT_TRUE(p.history().isEmpty());
    EXPECT_EQ(p.recentsList()->count(), 0);
    EXPECT_FALSE(p.registered());
    EXPECT_EQ(p.callState(), CallState::Idle);
    EXPECT_FALSE(p.startedAt().isValid());
    EXPECT_TRUE(p.signInButton()->isEnabled());
    EXPECT_EQ(p.accountLabel()->text(), QStringLiteral("Entre na sua conta"));
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Sessão encerrada."));
    EXPECT_EQ(p.callStatusLabel()->text(), QStringLiteral("Nenhuma chamada em andamento"));
    EXPECT_TRUE(p.answerButton()->isHidden());
    EXPECT_FALSE(p.hangupButton()->isEnabled());
    EXPECT_FALSE(p.numberEdit()->isReadOnly());
    // The file stays on disk for the next sign-in with the extension.
    EXPECT_EQ(readHistory(recentsFile(QStringLiteral("1001"))).size(), 1);

    // Late reports of the stopped engine are ignored.
    p.changedCall(CallState::Incoming, QStringLiteral("sip:2003@sip.example"));
    emit p.worker()->registration(true, 200);
    EXPECT_EQ(p.callState(), CallState::Idle);
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Sessão encerrada."));
}

TEST_F(MainWindowTest, ReconnectWaitsForTheCallToEnd) {
    MainWindowProbe& p = signedIn();
    p.changedCall(CallState::Incoming, QStringLiteral("sip:2002@sip.example"));
    // Reconnecting is refused while a call is ringing: the extension and the call state stay, and
    // the status line explains why.
    buttonWithText(QStringLiteral("Reconectar"))->click();
    EXPECT_EQ(p.connectionStatusLabel()->text(), QStringLiteral("Encerre a chamada antes de reconectar."));
    EXPECT_EQ(p.sipUser(), QStringLiteral("1001"));
    EXPECT_EQ(p.callState(), CallState::Incoming);
}

TEST_F(MainWindowTest, ClosingWithoutTrayWhileIdleCloses) {
    // On the offscreen platform, with no tray and no call, closing is accepted and the window
    // hides.
    open();
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
}

} // namespace
} // namespace kalto::linux_app
