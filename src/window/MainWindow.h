#pragma once

#include "DialButton.h"
#include "DialText.h"
#include "call_state.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QMainWindow>
#include <QPushButton>
#include <QString>

#include <functional>
#include <memory>

class QCloseEvent;
class QComboBox;
class QDBusMessage;
class QEventLoopLocker;
class QIcon;
class QJsonObject;
class QLabel;
class QLayout;
class QLineEdit;
class QListWidget;
class QPaintEvent;
class QStackedWidget;
class QSystemTrayIcon;
class QThread;
class QTimer;
class QVBoxLayout;

namespace kalto::linux_app {

// ---- The phone window -------------------------------------------------------------------------

class CommunicationsView;
class RingTone;
class SessionClient;
class SipWorker;

// The program's only top-level window. It owns the account session, the SIP thread with its
// worker, the conversations screen, the ring tone, the tray icon and the registration watchdog.
// GUI thread only; the worker is reached through queued invocations alone.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // With smoke set the tray icon stays hidden, the watchdog never runs and no saved session is
    // restored, so nothing reaches the network or the keychain.
    explicit MainWindow(bool smoke = false);
    // Stops the engine and ends the SIP thread, waiting for it a few seconds at most.
    ~MainWindow() override;

    // Puts a number or tel: URI into the dialer and brings the window forward; never dials.
    void prepareDial(const QString& number);
    // Quits as the tray menu's "Encerrar aplicativo" does, without asking: for the desktop's
    // logout and termination signals, when nobody is there to answer.
    void quitNow();
    // What the first frame does not need: the tray icon, the session, the conversations screen,
    // the settings page, the ring tone, the SIP thread and the session restore, in that order.
    // Runs once, right after the window's first expose, or earlier when something needs one of
    // them; later calls do nothing.
    void finishStartup();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The window's activation decides whether the user looks at the conversations.
    void changeEvent(QEvent* event) override;

private slots:
    // A D-Bus signal reaches only a slot named by its signature.
    void chatNotificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    // Construction, in the order the constructor runs them.
    struct SidebarButtons {
        QList<QPushButton*> navigation;
        QPushButton* signOut = nullptr;
    };
    QWidget* buildSidebar(SidebarButtons& buttons);
    QWidget* buildContentColumn();
    QLayout* buildKeypad();
    QWidget* buildPhonePage();
    QWidget* buildRecentsPage();
    QWidget* buildSettingsPage();
    void addAudioDeviceSettings(QVBoxLayout* layout);
    void buildNavigation(const QList<QPushButton*>& buttons);
    void connectControls(QPushButton* signOutButton);
    void buildRinger();
    void buildTray(bool smoke);
    void connectSession();
    void startSipThread();
    void buildWatchdog(bool smoke);
    void buildConversations();
    void replacePage(int index, QWidget* page);
    void finishStartupAfterFirstFrame();

    // Call control.
    void updateControls();
    void operation(const QString& name, const QString& argument);
    void changedCall(int state, const QString& text);
    void dialPressed();
    void digitPressed(const QString& digit);
    void mutePressed(bool checked);
    void holdPressed(bool checked);
    void transferPressed();
    void registrationChanged(bool active, int code);
    void operationFailed(const QString& name, const QString& reason);
    void restartIfPending();
    // The status line's report of the phone and the account, as the last reports left it.
    QString phoneStatus() const;
    void startRinging();
    void stopRinging();

    // Session wiring and lifetime.
    void sessionReady(const QJsonObject& payload);
    bool needsRestart(const QString& extension, const QString& password) const;
    void useExtension(const QString& extension, const QString& password);
    void startEngine(const QString& extension, const QString& password);
    void watchdogTick();
    void clearSession();
    void stopEngine();
    void shutDownSip();
    void holdLoopUntilSipEnds();
    void endQuit();
    void reconnectPressed();
    void signOutPressed();
    void quit();

    // Recent calls.
    void loadHistory();
    bool saveHistory();
    void savePendingHistory();
    void showHistory();
    void recordCall();

    // Notifications and tray.
    void notify(const QString& title, const QString& message);
    // How the notification service answered a Notify call: the id it gave (0 when there is none)
    // and its unique bus name; `gone` when the service that was asked is not on the bus.
    struct NotifyAnswer {
        quint32 id = 0;
        QString service;
        bool gone = false;
    };
    // A replacement goes to `service`, the unique name of the service that gave `replacesId`;
    // only a call to the well-known name falls back to the tray balloon.
    void sendNotification(const QString& title, const QString& message, quint32 replacesId,
                          const QString& service, std::function<void(const NotifyAnswer&)> answered);
    // The conversations screen's notifications: one at a time, replaced with the count.
    void notifyChat(const QString& title, const QString& message);
    void sendChatNotice();
    void chatNoticeAnswered(const NotifyAnswer& answer);
    void startChatNoticeAnew();
    void watchNotificationService();
    void conversationsLooked();
    void showWindow();

    // The session, the conversations screen and the ring tone are made after the first frame.
    SessionClient* sessionClient = nullptr;
    // Not a member object: a thread stuck in the SIP stack (a name lookup that never answers) must
    // be left running when the window goes, and a running QThread must not be destroyed.
    QThread* sipThread = nullptr;
    SipWorker* worker = nullptr;
    CommunicationsView* communications = nullptr;
    QStackedWidget* pages = nullptr;
    QLabel* accountLabel = nullptr;
    QLabel* connectionStatusLabel = nullptr;
    QLabel* callStatusLabel = nullptr;
    QLineEdit* numberEdit = nullptr;
    QPushButton* signInButton = nullptr;
    QPushButton* callButton = nullptr;
    QPushButton* answerButton = nullptr;
    QPushButton* rejectButton = nullptr;
    QPushButton* hangupButton = nullptr;
    QPushButton* muteButton = nullptr;
    QPushButton* holdButton = nullptr;
    QPushButton* transferButton = nullptr;
    QComboBox* transportBox = nullptr;
    QListWidget* recentsList = nullptr;
    QSystemTrayIcon* tray = nullptr;
    RingTone* ringer = nullptr;
    QString sipUser;
    QString peer;
    QString historyPath;
    // What the account session last reported as failed (an account that returns no extension,
    // say): it stays on the status line, over the phone's reports, until the session changes.
    QString accountNotice;
    QJsonArray history;
    // `history` holds calls that its file does not: their save failed.
    bool historyUnsaved = false;
    QDateTime startedAt;
    QDateTime connectedAt;
    CallState callState = CallState::Idle;
    bool registered = false;
    bool incoming = false;
    bool doNotDisturb = false;
    bool quitting = false;
    bool clearing = false;
    bool smokeRun = false;
    bool startupFinished = false;
    int lastRegistrationCode = 0;
    QElapsedTimer reconnectClock;
    // Runs from the moment the call connected: the duration must not follow changes of the
    // wall clock.
    QElapsedTimer connectedClock;
    // SHA-256 of the SIP password the engine was last started with: a renewed session that brings
    // another password must restart the engine, yet the window keeps no second copy of it.
    QByteArray enginePasswordDigest;
    // Stops queued to the worker that it has not confirmed yet: until then the engine's reports
    // still on their way belong to an engine being stopped, and are dropped.
    int pendingStops = 0;
    // The SIP thread was asked to end; how long quitting and the destructor still wait for it.
    bool sipShutdownQueued = false;
    QDeadlineTimer sipShutdownDeadline;
    QTimer* shutdownTimer = nullptr;
    // Keeps the event loop from ending with the last window while the SIP thread still stops.
    std::unique_ptr<QEventLoopLocker> quitLock;
    // Another extension or password arrived during a call; the engine restarts once the line is idle.
    bool restartPending = false;
    // How long ago the last start was queued; replaceable by tests, which cannot wait a minute.
    std::function<qint64(const QElapsedTimer&)> elapsedOf;
    // Where a notification goes when no notification service answers; replaceable by tests.
    std::function<void(const QString& title, const QString& message)> trayBalloon;
    // The one conversations notification that may be up: a burst of messages must not flood the
    // desktop. While a Notify call is on its way, later messages only count; its answer's id is
    // replaced while the notification lives (its expiry, counted from the last send), until it is
    // closed, its service leaves the bus or the user looks at the conversations.
    struct ChatNotice {
        quint32 id = 0;
        QString service; // the unique bus name of the service that gave `id`
        int count = 0;
        int sending = 0; // messages that the Notify call on its way shows first; 0 when none is
        int waiting = 0; // messages that came while a call was on its way
        bool closed = false;
        bool serviceGone = false;
        bool seen = false;
        QElapsedTimer sent;
        QString title;
        QString message;
    } chatNotice;
    bool notificationServiceWatched = false;
    // Sees every operation queued to the worker; set only by tests.
    std::function<void(const QString& name, const QString& argument)> sentOperation;
    // Sees every start queued to the worker; set only by tests.
    std::function<void(const QString& user, const QString& password, const QString& transport)> sentStart;

    friend class MainWindowProbe;
    friend class MainWindowCallProbe;
};

} // namespace kalto::linux_app
