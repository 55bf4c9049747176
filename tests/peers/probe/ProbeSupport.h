#pragma once

// What the probe plugins share: they are loaded into the unchanged kalto binary as Qt generic
// plugins, report what a user would see as tagged lines in a report file of their own (see
// ProbeReports.h; stderr when the test names none), and take commands on stdin.
// GUI thread only.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <functional>

class QMainWindow;
class QMessageBox;

namespace kalto::test::probe {

// The application's main window, or null before it exists.
QMainWindow* mainWindow();

// The first visible message box, or null.
QMessageBox* visibleMessageBox();

// Writes "<tag>: <line>" to the report file at once, line breaks inside the line written as
// "\n", so that one report is always one line for the reading test.
void report(const char* tag, const QString& line);

// Reads stdin from the event loop and hands each non-empty line, trimmed, to the handler; stops
// at the end of the input.
class CommandReader : public QObject {
public:
    using Handler = std::function<void(const QString& line)>;

    explicit CommandReader(Handler handler, QObject* parent = nullptr);

private:
    void read();

    Handler handler;
    QSocketNotifier input;
    QByteArray pending;
};

} // namespace kalto::test::probe
