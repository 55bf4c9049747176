// A Qt generic plugin that the process tests load into the unchanged kalto binary
// (QT_PLUGIN_PATH + QT_QPA_GENERIC_PLUGINS=kaltoprobe). It reports what a user would see in the
// report file the test names in KALTO_PROBE_REPORTS, one "kalto-probe: " line per change (line
// breaks inside texts as "\n"), and takes commands on stdin:
//   window visible=<0|1> minimized=<0|1> number=<text of the dialer's number field>
//   messagebox title=<title> text=<text>   (the box is then answered with its default button)
//   application organization=<o> name=<n> desktop=<desktop file name> version=<v> umask=<octal>
//               buttons=<Qt's Yes|No|Cancel|Save as its dialogs show them>
//                                          (once, when the main window first appears)
// Commands: "minimize" minimises the main window, "quit" ends the event loop.

#include "ProbeSupport.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <sys/stat.h>

namespace {

using kalto::test::probe::mainWindow;

void report(const QString& line) {
    kalto::test::probe::report("kalto-probe", line);
}

class WindowProbe : public QObject {
public:
    WindowProbe() {
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, this, [this] { look(); });
        poll.start();
    }

private:
    void look() {
        QMessageBox* box = kalto::test::probe::visibleMessageBox();
        if (box != nullptr && box != answered) {
            answered = box;
            report(QStringLiteral("messagebox title=%1 text=%2").arg(box->windowTitle(), box->text()));
            QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
        }
        QMainWindow* window = mainWindow();
        if (window == nullptr)
            return;
        if (!identified) {
            identified = true;
            const mode_t mask = ::umask(0);
            ::umask(mask);
            report(QStringLiteral(
                       "application organization=%1 name=%2 desktop=%3 version=%4 umask=%5 buttons=%6")
                       .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName(),
                            QGuiApplication::desktopFileName(), QCoreApplication::applicationVersion())
                       .arg(uint(mask), 3, 8, QLatin1Char('0'))
                       .arg(standardButtons()));
        }
        auto* number = window->findChild<QLineEdit*>(QStringLiteral("number"));
        const QString state = QStringLiteral("window visible=%1 minimized=%2 number=%3")
                                  .arg(int(window->isVisible()))
                                  .arg(int(window->isMinimized()))
                                  .arg(number != nullptr ? number->text() : QStringLiteral("<none>"));
        if (state != last) {
            last = state;
            report(state);
        }
    }

    // The words of Qt's own dialogs, in the language the program set up for them.
    static QString standardButtons() {
        QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel |
                             QDialogButtonBox::Save);
        QStringList texts;
        for (const auto which :
             {QDialogButtonBox::Yes, QDialogButtonBox::No, QDialogButtonBox::Cancel, QDialogButtonBox::Save})
            texts.append(box.button(which)->text().remove(QLatin1Char('&')));
        return texts.join(QLatin1Char('|'));
    }

    static void command(const QString& word) {
        if (word == QLatin1String("minimize")) {
            if (QMainWindow* window = mainWindow())
                window->showMinimized();
        } else if (word == QLatin1String("quit")) {
            QApplication::quit();
        }
    }

    QTimer poll;
    kalto::test::probe::CommandReader commands{&WindowProbe::command};
    QString last;
    bool identified = false;
    QPointer<QMessageBox> answered;
};

} // namespace

class KaltoWindowProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "main_window_probe.json")

public:
    QObject* create(const QString& key, const QString& /*specification*/) override {
        if (key.compare(QLatin1String("kaltoprobe"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new WindowProbe;
    }
};

#include "main_window_probe.moc"
