#pragma once

#include "DialButton.h"
#include "DialText.h"
#include "SessionClient.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QMainWindow>
#include <QPushButton>
#include <QString>
#include <QThread>

#include <functional>

class QCloseEvent;
class QComboBox;
class QIcon;
class QJsonObject;
class QLabel;
class QLineEdit;
class QListWidget;
class QPaintEvent;
class QSoundEffect;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;

namespace kalto::linux_app {

// ---- The phone window -------------------------------------------------------------------------

class CommunicationsView;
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
    // Stops the engine and joins the SIP thread.
    ~MainWindow() override;

    // Puts a number or tel: URI into the dialer and brings the window forward; never dials.
    void prepareDial(const QString& number);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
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
    void operationFailed(const QString& name);
    void restartIfPending();
    void startRinging();
    void stopRinging();

    // Session wiring and lifetime.
    void sessionReady(const QJsonObject& payload);
    bool needsRestart(const QString& extension, const QString& password) const;
    void useExtension(const QString& extension, const QString& password);
    void startEngine(const QString& extension, const QString& password);
    void watchdogTick();
    void clearSession();
    void reconnectPressed();
    void signOutPressed();
    void quit();

    // Recent calls.
    void loadHistory();
    bool saveHistory();
    void showHistory();
    void recordCall();

    // Notifications and tray.
    void notify(const QString& title, const QString& message);
    void showWindow();

    SessionClient sessionClient;
    QThread sipThread;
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
    QSoundEffect* ringer = nullptr;
    QString sipUser;
    QString peer;
    QString historyPath;
    QJsonArray history;
    QDateTime startedAt;
    QDateTime connectedAt;
    int callState = 0;
    bool registered = false;
    bool incoming = false;
    bool doNotDisturb = false;
    bool quitting = false;
    bool clearing = false;
    int lastRegistrationCode = 0;
    QElapsedTimer reconnectClock;
    // Runs from the moment the call connected: the duration must not follow changes of the
    // wall clock.
    QElapsedTimer connectedClock;
    // SHA-256 of the SIP password the engine was last started with: a renewed session that brings
    // another password must restart the engine, yet the window keeps no second copy of it.
    QByteArray enginePasswordDigest;
    // Another extension or password arrived during a call; the engine restarts once the line is idle.
    bool restartPending = false;
    // How long ago the last start was queued; replaceable by tests, which cannot wait a minute.
    std::function<qint64(const QElapsedTimer&)> elapsedOf;
    // Where a notification goes when no notification service answers; replaceable by tests.
    std::function<void(const QString& title, const QString& message)> trayBalloon;
    // Sees every operation queued to the worker; set only by tests.
    std::function<void(const QString& name, const QString& argument)> sentOperation;
    // Sees every start queued to the worker; set only by tests.
    std::function<void(const QString& user, const QString& password, const QString& transport)> sentStart;

    friend class MainWindowProbe;
    friend class MainWindowCallProbe;
};

} // namespace kalto::linux_app
