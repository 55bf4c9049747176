#include <QApplication>
#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>
#include <QLockFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <array>
#include <memory>
#include <string_view>

#include "InstanceChannel.h"
#include "MainWindow.h"
#include "QtTranslations.h"
#include "SmokeRenderer.h"
#include "SoftphoneEngine.h"
#include "SoundThread.h"
#include "StartLock.h"
#include "kalto_build_config.h"

namespace {

using kalto::linux_app::MainWindow;
using kalto::linux_app::SmokeRendererCheck;

constexpr int kForwardWaitMs = 1000;
constexpr int kStartFailed = 1;

// Chromium switches that switch a layer of the renderer's sandbox off or run the renderer inside
// the browser process, which is never sandboxed. The web engine itself always passes
// "--disable-setuid-sandbox" and "--in-process-gpu" (it relies on the namespace sandbox and has no
// separate GPU process), so those two change nothing and do not count.
constexpr std::array<std::string_view, 5> kSandboxOffSwitches{
    "no-sandbox",     "disable-namespace-sandbox", "disable-seccomp-filter-sandbox", "no-zygote-sandbox",
    "single-process",
};

// Chromium takes "--name", "-name" and either with "=value"; names are case-sensitive. The web
// engine unquotes its flags, so quotes around or inside a word do not hide a switch.
bool switchesSandboxOff(QString word) {
    word.remove(QLatin1Char('"'));
    word.remove(QLatin1Char('\''));
    if (word.startsWith(QLatin1String("--")))
        word.remove(0, 2);
    else if (word.startsWith(QLatin1Char('-')))
        word.remove(0, 1);
    else
        return false;
    const QByteArray name = word.section(QLatin1Char('='), 0, 0).toLatin1();
    const std::string_view view(name.constData(), static_cast<std::size_t>(name.size()));
    for (const std::string_view off : kSandboxOffSwitches) {
        if (view == off)
            return true;
    }
    return false;
}

// The renderer check must never run with a sandbox off. The web engine takes its switches from
// QTWEBENGINE_CHROMIUM_FLAGS and from the program's arguments after "--webEngineArgs" (which the
// parser lets through after "--").
bool sandboxDisabled() {
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return true;
    const QString flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains(QLatin1String("--no-sandbox")))
        return true;
    QStringList words = flags.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype engineArguments = arguments.indexOf(QLatin1String("--webEngineArgs"));
    if (engineArguments >= 0)
        words += arguments.mid(engineArguments + 1);
    for (const QString& word : words) {
        if (switchesSandboxOff(word))
            return true;
    }
    return false;
}

// True when the command line asks for the smoke test. Read from argv because the web engine needs
// shared OpenGL contexts enabled before the application object exists; the parser decides later.
// Seeing the option where the parser would not (as the value of --screenshot) only costs that
// start the shared context.
bool asksForSmokeTest(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        if (word == "--")
            return false;
        if (word == "--smoke-test")
            return true;
    }
    return false;
}

// The renderer check is loaded only from beside the program (a build) or from the install
// directory next to the program's own (an installed copy, wherever it was put): never from a path
// that the environment, the command line or the build tree could choose. Left loaded on purpose:
// the web engine must stay until the process ends.
SmokeRendererCheck loadSmokeRenderer() {
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString file = QStringLiteral(KALTO_SMOKE_MODULE_FILE);
    QStringList errors;
    const QStringList paths{programDir + QLatin1Char('/') + file,
                            QDir::cleanPath(programDir + QStringLiteral("/" KALTO_SMOKE_MODULE_DIR "/") + file)};
    for (const QString& path : paths) {
        if (!QFileInfo::exists(path)) {
            errors.append(path + QStringLiteral(": not found"));
            continue;
        }
        QLibrary library(path);
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (auto check = reinterpret_cast<SmokeRendererCheck>(library.resolve(kalto::linux_app::kSmokeRendererEntry)))
            return check;
        errors.append(library.errorString());
    }
    qCritical("kalto: smoke test: the renderer check module cannot be loaded (%s)",
              qPrintable(errors.join(QStringLiteral("; "))));
    return nullptr;
}

int runSmokeCheck(MainWindow& window, bool screenshot, const QString& screenshotPath) {
    // Before the web engine is even loaded: it must never start with a sandbox off.
    if (sandboxDisabled())
        return kalto::linux_app::kSmokeSandboxDisabled;
    const SmokeRendererCheck check = loadSmokeRenderer();
    // Without the module no test page can load at all.
    if (check == nullptr)
        return kalto::linux_app::kSmokeLoadFailed;
    return check(&window, screenshot, &screenshotPath);
}

// What a later start sent: a compact JSON array holding its one argument, if it had one. The peer
// is another process of this user; whatever it sends must neither crash nor confuse us.
void handleLine(const QByteArray& line, MainWindow& window) {
    const QJsonArray array = QJsonDocument::fromJson(line).array();
    window.showNormal();
    window.raise();
    window.activateWindow();
    if (array.size() == 1 && array.at(0).isString())
        window.prepareDial(array.at(0).toString());
}

int forwardToRunningInstance(const QString& socketName, const QString& argument) {
    if (kalto::linux_app::forwardToInstance(socketName, argument, kForwardWaitMs))
        return 0;
    QMessageBox box(QMessageBox::Information, QStringLiteral("Kalto"),
                    QStringLiteral("O Kalto já está aberto. Use o ícone na área de notificações."),
                    QMessageBox::Ok);
    box.exec();
    return 0;
}

// A start that cannot take the lock for want of room or rights ends with the parser's failure
// status: the smoke test's codes mean other things.
int refuseStart(const QString& reason) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kalto"), reason, QMessageBox::Ok);
    box.exec();
    return kStartFailed;
}

// SIGTERM (the desktop's logout, a service manager's stop) and SIGINT (Ctrl+C) would end the
// process on the spot, leaving the extension registered at a dead address. Their handler only
// writes a byte into a pipe; the event loop reads it and quits as the window's own quit does.
int terminationPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    // Nothing to do about a full pipe: a quit is pending already.
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
    errno = savedErrno;
}

// The notifier lives as long as the caller keeps it; null when the signals could not be taken
// over (they then keep their default action).
std::unique_ptr<QSocketNotifier> quitOnTerminationSignals(MainWindow& window) {
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &window, [&window] {
        char bytes[16];
        while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
        }
        window.quitNow();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT}) {
        if (::sigaction(number, &action, nullptr) != 0)
            qWarning("kalto: signal %d keeps its default action", number);
    }
    return notifier;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before any thread exists: the audio stack's libraries may print a warning per audio frame,
    // which would fill the user's journal.
    kalto::boundStandardError();

    // Before anything else: the lock, the socket, settings and history stay the user's own.
    ::umask(077);

    // Only the smoke test's web engine needs a shared OpenGL context; building one costs every
    // other start time and memory.
    if (asksForSmokeTest(argc, argv))
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(kalto::build::kApplicationName));
    QApplication::setApplicationName(QString::fromLatin1(kalto::build::kApplicationName));
    QApplication::setDesktopFileName(QString::fromLatin1(kalto::build::kApplicationId));
    QApplication::setApplicationVersion(QString::fromLatin1(kalto::build::kVersion));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption smokeOption(
        QStringLiteral("smoke-test"),
        QStringLiteral("Open the unauthenticated UI without network or credentials and exit."));
    const QCommandLineOption screenshotOption(QStringLiteral("screenshot"),
                                              QStringLiteral("Save the unauthenticated smoke screen."),
                                              QStringLiteral("path"));
    parser.addOption(smokeOption);
    parser.addOption(screenshotOption);
    parser.addPositionalArgument(
        QStringLiteral("number"),
        QStringLiteral("Optional tel: URI; prepares the number without making a call."));
    parser.process(app);
    // Only once the command line is handled: its help is English throughout, Qt's own words too.
    // Before the first dialog: the message boxes of a start that cannot run are ones.
    kalto::linux_app::installQtTranslations();
    const bool smoke = parser.isSet(smokeOption);
    const QStringList positional = parser.positionalArguments();

    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dataDir);

    QLockFile lock(dataDir + QStringLiteral("/app.lock"));
    const QString socketName = dataDir + QStringLiteral("/app.sock");

    if (!smoke && !lock.tryLock(0)) {
        const kalto::linux_app::LockVerdict verdict =
            kalto::linux_app::lockVerdict(lock.error(), kalto::linux_app::lockFolderFacts(dataDir), dataDir);
        if (verdict.role == kalto::linux_app::LockRole::Refuse)
            return refuseStart(verdict.message);
        return forwardToRunningInstance(socketName, positional.isEmpty() ? QString() : positional.first());
    }

    // Listening right after taking the lock, before the window is built: a later start that finds
    // the lock taken finds someone to hand its number to. Lines are read by the event loop, once
    // the window exists.
    MainWindow* shown = nullptr;
    auto listener = std::make_unique<QObject>();
    if (!smoke) {
        kalto::linux_app::listenForInstances(socketName, listener.get(), [&shown](const QByteArray& line) {
            if (shown != nullptr)
                handleLine(line, *shown);
        });
    }
    int status = 0;
    {
        MainWindow window(smoke);
        shown = &window;
        window.show();

        if (!positional.isEmpty())
            window.prepareDial(positional.first());

        if (smoke)
            return runSmokeCheck(window, parser.isSet(screenshotOption), parser.value(screenshotOption));
        const std::unique_ptr<QSocketNotifier> terminationSignals = quitOnTerminationSignals(window);
        status = QApplication::exec();
        // The local server goes before the window it hands numbers to.
        listener.reset();
    }
    // A sound thread (the ring tone's, the recorder's, the preview's, the sound backend's) may still
    // be blocked in a stalled sound server. The window is gone, so all of the program's own work is
    // done; only the lock is left to release.
    lock.unlock();
    kalto::linux_app::endSoundOrExit(status);
    return status;
}
