#pragma once

// Reaches the phone window's call and session state for the call-control and session tests, and
// answers the window's modal dialogs the way a user would.

#include "MainWindow_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>

namespace kalto::linux_app {

// The window tests' probe plus what the call-control and session tests need on top of it.
class MainWindowCallProbe : public MainWindowProbe {
public:
    explicit MainWindowCallProbe(MainWindow& window) : MainWindowProbe(window) {}

    QLabel* status() { return connectionStatusLabel(); }
    QLabel* callLine() { return callStatusLabel(); }
    bool& quitting() { return w.quitting; }
    QElapsedTimer& reconnectClock() { return w.reconnectClock; }

    void watchdogTick() { w.watchdogTick(); }
    void quit() { w.quit(); }
    void onStart(std::function<void(const QString&, const QString&, const QString&)> f) {
        w.sentStart = std::move(f);
    }
    // The time since the last start was queued, as the watchdog reads it.
    void setElapsed(std::function<qint64()> f) {
        w.elapsedOf = [f = std::move(f)](const QElapsedTimer&) { return f(); };
    }
};

// Answers the next modal dialog of type Dialog (QMessageBox, QInputDialog) once it is shown, with
// `answer` run on it; `seen` records whether one came up. The dialog runs its own event loop, so
// this polls from a timer of the test's thread.
template <typename Dialog> class DialogAnswerer {
public:
    explicit DialogAnswerer(std::function<void(Dialog*)> answer) : answer(std::move(answer)) {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<Dialog*>(widget);
                if (dialog != nullptr && dialog->isVisible()) {
                    timer.stop();
                    ++seen;
                    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                        title = box->windowTitle();
                        text = box->text();
                        buttons = box->standardButtons();
                    }
                    this->answer(dialog);
                    return;
                }
            }
        });
        timer.start();
    }

    int seen = 0;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;

private:
    std::function<void(Dialog*)> answer;
    QTimer timer;
};

inline std::function<void(QMessageBox*)> pressButton(QMessageBox::StandardButton which) {
    return [which](QMessageBox* box) { box->button(which)->click(); };
}

// Quitting ends the application's event loop, which runs here as it does in main; 7 when the
// action did not end it within `fallbackMs`.
inline int runUntilQuit(const std::function<void()>& action, int fallbackMs = 1500) {
    QTimer start;
    start.setSingleShot(true);
    QObject::connect(&start, &QTimer::timeout, &start, action);
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, &fallback, [] { QCoreApplication::exit(7); });
    start.start(0);
    fallback.start(fallbackMs);
    return QCoreApplication::exec();
}

} // namespace kalto::linux_app
