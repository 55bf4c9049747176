#include "ProbeSupport.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>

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

void report(const char* tag, const QString& line) {
    QString flat = line;
    flat.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    // Straight to the descriptor: the program bounds repeated lines on its stdio stream, and a
    // report that repeats an earlier state is still news to the test.
    const QByteArray text = QByteArray(tag) + ": " + flat.toUtf8() + '\n';
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDERR_FILENO, text.constData() + done, size_t(text.size() - done));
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
