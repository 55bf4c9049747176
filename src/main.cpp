#include <QApplication>
#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "MainWindow.h"
#include "kalto_build_config.h"

namespace {

using kalto::linux_app::MainWindow;

constexpr int kSmokePassed = 0;
constexpr int kSmokeScreenshotFailed = 2;
constexpr int kSmokeSandboxDisabled = 3;
constexpr int kSmokeLoadFailed = 4;
constexpr int kSmokeWrongAnswer = 5;
constexpr int kSmokeRendererEnded = 6;
constexpr int kSmokeTimedOut = 7;

constexpr int kSmokeTimeoutMs = 20000;
constexpr int kForwardWaitMs = 1000;
constexpr int kConnectionLifetimeMs = 1500;
constexpr qint64 kMaxLineBytes = 1024;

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

int runSmokeCheck(MainWindow& window, bool screenshot, const QString& screenshotPath) {
    if (sandboxDisabled())
        return kSmokeSandboxDisabled;

    // No storage name: an off-the-record profile that keeps nothing on disk.
    auto* profile = new QWebEngineProfile();
    auto* view = new QWebEngineView();
    auto* page = new QWebEnginePage(profile, view);
    view->setPage(page);

    // The first outcome decides; later ones (a renderer ending after the answer) change nothing.
    bool decided = false;
    const auto finish = [&decided](int code) {
        if (decided)
            return;
        decided = true;
        QApplication::exit(code);
    };

    QObject::connect(view, &QWebEngineView::loadFinished, view, [&, page](bool ok) {
        if (!ok) {
            finish(kSmokeLoadFailed);
            return;
        }
        page->runJavaScript(QStringLiteral("document.getElementById('smoke').textContent"),
                            [&](const QVariant& result) {
                                if (result.toString() != QLatin1String("renderer-ready")) {
                                    finish(kSmokeWrongAnswer);
                                    return;
                                }
                                if (!screenshot) {
                                    finish(kSmokePassed);
                                    return;
                                }
                                const bool saved = window.grab().save(screenshotPath);
                                finish(saved ? kSmokePassed : kSmokeScreenshotFailed);
                            });
    });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, view,
                     [&] { finish(kSmokeRendererEnded); });
    QTimer::singleShot(kSmokeTimeoutMs, view, [&] { finish(kSmokeTimedOut); });

    view->setHtml(QStringLiteral("<!doctype html><html><body><p id='smoke'>renderer-ready</p></body></html>"),
                  QUrl());
    const int code = QApplication::exec();

    // The page is the view's child and goes with it, before its profile.
    delete view;
    delete profile;
    return code;
}

// One line per connection from a second instance: a compact JSON array holding one string.
// The peer is another process of this user; whatever it sends must neither crash nor confuse us.
void handleLine(QLocalSocket* socket, MainWindow& window) {
    if (socket->property("kaltoHandled").toBool() || !socket->canReadLine())
        return;
    socket->setProperty("kaltoHandled", true);

    const QByteArray line = socket->readLine(kMaxLineBytes);
    const QJsonArray array = QJsonDocument::fromJson(line).array();

    window.showNormal();
    window.raise();
    window.activateWindow();
    if (array.size() == 1 && array.at(0).isString())
        window.prepareDial(array.at(0).toString());

    socket->disconnectFromServer();
}

void acceptConnections(QLocalServer& server, MainWindow& window) {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        socket->setReadBufferSize(kMaxLineBytes);
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its line, or never hangs up, must not keep its socket alive.
        QTimer::singleShot(kConnectionLifetimeMs, socket, [socket] {
            socket->disconnectFromServer();
            socket->deleteLater();
        });
        QObject::connect(socket, &QLocalSocket::readyRead, &window,
                         [socket, &window] { handleLine(socket, window); });
        // Data that arrived with the connection itself needs no further notification.
        if (socket->canReadLine())
            handleLine(socket, window);
    }
}

int forwardToRunningInstance(const QString& socketName, const QString& argument) {
    QLocalSocket socket;
    socket.connectToServer(socketName, QIODevice::ReadWrite);
    if (socket.waitForConnected(kForwardWaitMs)) {
        QByteArray message = QJsonDocument(QJsonArray{argument}).toJson(QJsonDocument::Compact);
        message.append('\n');
        socket.write(message);
        socket.flush();
        socket.waitForBytesWritten(kForwardWaitMs);
        return 0;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("Kalto"),
                    QStringLiteral("O Kalto já está aberto. Use o ícone na área de notificações."),
                    QMessageBox::Ok);
    box.exec();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything else: the lock, the socket, settings and history stay the user's own.
    ::umask(077);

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
    const bool smoke = parser.isSet(smokeOption);
    const QStringList positional = parser.positionalArguments();

    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dataDir);

    QLockFile lock(dataDir + QStringLiteral("/app.lock"));
    const QString socketName = dataDir + QStringLiteral("/app.sock");

    if (!smoke && !lock.tryLock(0))
        return forwardToRunningInstance(socketName, positional.isEmpty() ? QString() : positional.first());

    MainWindow window(smoke);
    window.show();

    // Declared after the window so that it goes first on the way out.
    QLocalServer server;
    if (!smoke) {
        QLocalServer::removeServer(socketName);
        server.setSocketOptions(QLocalServer::UserAccessOption);
        if (server.listen(socketName)) {
            QObject::connect(&server, &QLocalServer::newConnection, &window,
                             [&server, &window] { acceptConnections(server, window); });
        }
    }

    if (!positional.isEmpty())
        window.prepareDial(positional.first());

    if (smoke)
        return runSmokeCheck(window, parser.isSet(screenshotOption), parser.value(screenshotOption));
    return QApplication::exec();
}
