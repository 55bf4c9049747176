/*
 * Gives the phone window tests a probe that wraps a MainWindow by reference and exposes its
 * private widgets, state fields and methods. Widget getters return the window's own pointers,
 * while state getters return references, so a test can both read and overwrite fields such as the
 * call state or the registration flag. The forwarding methods run the window's private steps
 * directly, and the two hook setters replace the window's tray balloon and sent-operation
 * callbacks. By default, constructing the probe also completes the window's startup.
 */
#pragma once

// Reaches the phone window's private state for the window tests.

#include "CommunicationsView.h"
#include "MainWindow.h"
#include "RingTone.h"
#include "SessionClient.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include <functional>

namespace kalto::linux_app {

class MainWindowProbe {
public:
    // Unless told otherwise, the window is made complete, as after its first frame.
    explicit MainWindowProbe(MainWindow& window, bool finishStartup = true) : w(window) {
        // Passing false leaves startup unfinished, so a test can check the window before that step
        // through startupFinished().
        if (finishStartup)
            w.finishStartup();
    }
    bool startupFinished() const { return w.startupFinished; }

    QStackedWidget* pages() { return w.pages; }
    QLabel* accountLabel() { return w.accountLabel; }
    QLabel* connectionStatusLabel() { return w.connectionStatusLabel; }
    QLabel* callStatusLabel() { return w.callStatusLabel; }
    QLineEdit* numberEdit() { return w.numberEdit; }
    QPushButton* signInButton() { return w.signInButton; }
    QPushButton* callButton() { return w.callButton; }
    QPushButton* answerButton() { return w.answerButton; }
    QPushButton* rejectButton() { return w.rejectButton; }
    QPushButton* hangupButton() { return w.hangupButton; }
    QPushButton* muteButton() { return w.muteButton; }
    QPushButton* holdButton() { return w.holdButton; }
    QPushButton* transferButton() { return w.transferButton; }
    QComboBox* transportBox() { return w.transportBox; }
    QListWidget* recentsList() { return w.recentsList; }
    QSystemTrayIcon* tray() { return w.tray; }
    CommunicationsView* communications() { return w.communications; }
    RingTone* ringer() { return w.ringer; }
    SipWorker* worker() { return w.worker; }
    // Dereferences the window's sessionClient, so it must not be null.
    SessionClient& sessionClient() { return *w.sessionClient; }

    QString& sipUser() { return w.sipUser; }
    QString& peer() { return w.peer; }
    QString& historyPath() { return w.historyPath; }
    QJsonArray& history() { return w.history; }
    QDateTime& startedAt() { return w.startedAt; }
    QDateTime& connectedAt() { return w.connectedAt; }
    CallState& callState() { return w.callState; }
    bool& registered() { return w.registered; }
    bool& incoming() { return w.incoming; }
    bool& doNotDisturb() { return w.doNotDisturb; }
    int& lastRegistrationCode() { return w.lastRegistrationCode; }

    void loadHistory() { w.loadHistory(); }
    void updateControls() { w.updateControls(); }
    void showHistory() { w.showHistory(); }
    // The window's changedCall takes an int, so the enum is cast here.
    void changedCall(CallState state, const QString& text) { w.changedCall(static_cast<int>(state), text); }
    void notify(const QString& title, const QString& message) { w.notify(title, message); }
    // Stores f as the window's trayBalloon hook, so a test can capture each title and message
    // passed to it.
    void onTrayBalloon(std::function<void(const QString&, const QString&)> f) {
        w.trayBalloon = std::move(f);
    }
    void onOperation(std::function<void(const QString&, const QString&)> f) {
        w.sentOperation = std::move(f);
    }

protected:
    // A reference, so the window must outlive the probe. It is protected so derived probes can
    // reach it.
    MainWindow& w;
};

} // namespace kalto::linux_app
