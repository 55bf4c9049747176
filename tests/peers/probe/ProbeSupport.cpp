#include "ProbeSupport.h"
#include "ProbeReports.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace kalto::test::probe {

QMainWindow* mainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<QMainWindow*>(widget))
            return window;
    }
    return nullptr;
}

QMessageBox* visibleMessageBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible())
            return box;
    }
    return nullptr;
}

namespace {

// The report file the test named, opened once; stderr when none was named or it cannot be opened.
int reportChannel() {
    static const int channel = [] {
        const QByteArray path = qgetenv(kalto::test::kProbeReportsVariable);
        if (path.isEmpty())
            return int(STDERR_FILENO);
        const int opened = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        return opened >= 0 ? opened : int(STDERR_FILENO);
    }();
    return channel;
}

} // namespace

void report(const char* tag, const QString& line) {
    QString flat = line;
    flat.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    // One write of the whole line to a descriptor nothing else writes to; not through stdio,
    // where the program bounds repeated lines: a report that repeats an earlier state is still
    // news to the test.
    const QByteArray text = QByteArray(tag) + ": " + flat.toUtf8() + '\n';
    const int channel = reportChannel();
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(channel, text.constData() + done, size_t(text.size() - done));
        if (written <= 0)
            break;
        done += written;
    }
}

CommandReader::CommandReader(Handler handler, QObject* parent)
    : QObject(parent), handler(std::move(handler)), input(STDIN_FILENO, QSocketNotifier::Read) {
    QObject::connect(&input, &QSocketNotifier::activated, this, [this] { read(); });
}

void CommandReader::read() {
    char buffer[512];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
        input.setEnabled(false);
        return;
    }
    pending.append(buffer, qsizetype(got));
    qsizetype end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending.left(end)).trimmed();
        pending.remove(0, end + 1);
        if (!line.isEmpty())
            handler(line);
    }
}

} // namespace kalto::test::probe
