// The application entry as users meet it: the built kalto binary run as real processes on the
// offscreen platform, each test with a data directory of its own. A probe plugin loaded into the
// unchanged binary (see main_window_probe.cpp) reports the main window and the dialer's number
// field in a report file of its own and takes "minimize" and "quit" on stdin.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "E2eHost.h"
#include "ProbeReports.h"
#include "kalto_build_config.h"

#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr int kStartMs = 30000;
// For a change the running instance makes at once; generous for a loaded machine.
constexpr int kChangeMs = 10000;
constexpr const char kTestUser[] = "kalto-test";

// A user's world: HOME, XDG directories and the data directory that kalto derives from them.
class Home {
public:
    Home() {
        const QString root = dir.path();
        for (const char* sub : {"home", "data", "config", "cache", "run"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(root + QStringLiteral("/run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString path(const QString& relative) const { return dir.path() + QLatin1Char('/') + relative; }
    QString dataDir() const { return path(QStringLiteral("data/Kalto/Kalto")); }
    QString socketPath() const { return dataDir() + QStringLiteral("/app.sock"); }
    QString lockPath() const { return dataDir() + QStringLiteral("/app.lock"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QTWEBENGINE_DISABLE_SANDBOX",
                                 "QTWEBENGINE_CHROMIUM_FLAGS", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KALTO_PROBE_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kaltoprobe"));
        return env;
    }

private:
    QTemporaryDir dir;
};

// One kalto process; its probe's reports are collected as they arrive.
class Kalto {
public:
    Kalto(QProcessEnvironment env, const QStringList& arguments,
          const QString& program = QStringLiteral(KALTO_BINARY)) {
        reports.addTo(env);
        process.setProcessEnvironment(env);
        process.setProgram(program);
        process.setArguments(arguments);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setReadChannel(QProcess::StandardError);
        process.start();
    }
    Kalto(const Kalto&) = delete;
    Kalto& operator=(const Kalto&) = delete;
    ~Kalto() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits for a probe line after the ones already matched that contains every given part.
    bool expect(const QStringList& parts, int timeoutMs = kStartMs) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // Read after the end is seen, so that the last reports count.
            const bool ended = process.state() == QProcess::NotRunning;
            collect();
            for (qsizetype i = cursor; i < lines.size(); ++i) {
                bool all = true;
                for (const QString& part : parts)
                    all = all && lines.at(i).contains(part);
                if (all) {
                    cursor = i + 1;
                    return true;
                }
            }
            const qint64 left = timeoutMs - clock.elapsed();
            if (ended)
                return false;
            if (left <= 0) {
                timedOut();
                return false;
            }
            // The reports arrive in a file: look again every 20 ms, or at once when the process ends.
            process.waitForFinished(int(qMin<qint64>(left, 20)));
        }
    }

    // The last window line seen so far (after reading whatever has arrived).
    QString lastWindowState() {
        collect();
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (lines.at(i).startsWith(QLatin1String("window ")))
                return lines.at(i);
        }
        return {};
    }

    void send(const char* command) {
        process.write(command);
        process.write("\n");
        process.waitForBytesWritten(1000);
    }

    // The exit code, or -1 when the process did not end normally in time.
    int finish(int timeoutMs = kStartMs) {
        if (!end(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    // Whether the process ended (normally or by a signal) in time.
    bool end(int timeoutMs) {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs)) {
            timedOut();
            return false;
        }
        collect();
        return true;
    }
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }
    // The exit code, or the number of the signal that ended the process.
    int exitCode() const { return process.exitCode(); }

    void kill() {
        process.kill();
        process.waitForFinished(5000);
    }

    void signal(int number) { ::kill(pid_t(process.processId()), number); }

    // The probe's reports as written, then the process's stderr and stdout.
    QString output() {
        collect();
        return QStringLiteral("--- probe ---\n") + reports.text() + QStringLiteral("--- stderr ---\n") +
               QString::fromUtf8(standardError + "\n--- stdout ---\n" + process.readAllStandardOutput()) +
               stacks;
    }

private:
    // A wait that runs out shows where the process hangs.
    void timedOut() {
        if (process.state() != QProcess::NotRunning && stacks.isEmpty())
            stacks = kalto::test::processStacks(process.processId());
    }

    void collect() {
        standardError += process.readAllStandardError();
        lines += reports.take();
    }

    kalto::test::ProbeReports reports{"kalto-probe"};
    QProcess process;
    QByteArray standardError;
    QStringList lines;
    qsizetype cursor = 0;
    QString stacks;
};

int runToEnd(const QProcessEnvironment& env, const QStringList& arguments, QString* output = nullptr) {
    Kalto kalto(env, arguments);
    const int code = kalto.finish();
    if (output != nullptr)
        *output = kalto.output();
    return code;
}

// The instance listens right after its first frame, once the module that brings the socket is
// loaded: a moment after the probe has reported its window. A socket left by a killed instance
// refuses until then.
bool socketAccepts(const QString& path) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(2000)) {
            probe.abort();
            return true;
        }
        if (clock.elapsed() > 3000)
            return false;
        QThread::msleep(20);
    }
}

// Sends raw bytes as a second instance would and waits until the instance hangs up.
qint64 sendRaw(const QString& path, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return -1;
    QElapsedTimer clock;
    clock.start();
    if (!bytes.isEmpty()) {
        socket.write(bytes);
        socket.waitForBytesWritten(2000);
    }
    if (socket.state() != QLocalSocket::UnconnectedState && !socket.waitForDisconnected(kChangeMs))
        return -1;
    return clock.elapsed();
}

bool ownerOnly(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

TEST(CommandLine, HelpAndVersionInEnglishEndTheProcess) {
    Home home;
    QString out;
    QProcess help;
    help.setProcessEnvironment(home.environment());
    help.start(QStringLiteral(KALTO_BINARY), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(kStartMs));
    EXPECT_EQ(help.exitCode(), 0);
    // Qt wraps the descriptions to the terminal width.
    const QString text = QString::fromUtf8(help.readAllStandardOutput()).simplified();
    for (const char* expected :
         {"--smoke-test", "Open the unauthenticated UI without network or credentials and exit.",
          "--screenshot <path>", "Save the unauthenticated smoke screen.", "number",
          "Optional tel: URI; prepares the number without making a call.", "--version", "--help"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();
    // Qt's own words of the help are English as well, though its dialogs speak Portuguese.
    for (const char* expected : {"Usage:", "Options:", "Arguments:", "Displays help on commandline options."})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();
    for (const char* unexpected : {"Uso:", "Opções:", "Argumentos:"})
        EXPECT_FALSE(text.contains(QString::fromUtf8(unexpected))) << unexpected << "\n"
                                                                   << text.toStdString();

    QProcess version;
    version.setProcessEnvironment(home.environment());
    version.start(QStringLiteral(KALTO_BINARY), {QStringLiteral("--version")});
    ASSERT_TRUE(version.waitForFinished(kStartMs));
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(version.readAllStandardOutput()).trimmed(), QStringLiteral("Kalto 0.2.8"));

    // An unknown option ends the process with the parser's error, before any lock or window.
    EXPECT_NE(runToEnd(home.environment(), {QStringLiteral("--no-such-option")}, &out), 0);
    EXPECT_FALSE(QFileInfo::exists(home.lockPath()));
}

// The second instance's side, against a fake running instance that holds the lock and listens.
TEST(SecondInstance, ForwardsItsFirstArgumentAsOneCompactJsonLine) {
    struct Row {
        const char* name;
        QStringList arguments;
        QByteArray line;
    };
    const Row rows[] = {
        {"tel URI as given", {QStringLiteral("tel:+55 (11) 3000-1234")}, R"(["tel:+55 (11) 3000-1234"])"},
        {"no argument sends the empty string", {}, R"([""])"},
        {"only the first positional argument",
         {QStringLiteral("1234"), QStringLiteral("5678")},
         R"(["1234"])"},
        {"quotes and backslashes escaped", {QStringLiteral("a\"b\\c")}, R"(["a\"b\\c"])"},
        {"UTF-8 text", {QStringLiteral("ramal São Paulo")}, "[\"ramal S\xc3\xa3o Paulo\"]"},
    };
    Home home;
    ASSERT_TRUE(QDir().mkpath(home.dataDir()));
    QLockFile lock(home.lockPath());
    ASSERT_TRUE(lock.tryLock(0));
    QLocalServer server;
    ASSERT_TRUE(server.listen(home.socketPath()));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString out;
        ASSERT_EQ(runToEnd(home.environment(), row.arguments, &out), 0) << out.toStdString();
        ASSERT_TRUE(server.waitForNewConnection(2000));
        QLocalSocket* socket = server.nextPendingConnection();
        ASSERT_NE(socket, nullptr);
        QByteArray received = socket->readAll();
        while (socket->waitForReadyRead(1000))
            received += socket->readAll();
        EXPECT_EQ(received, row.line + '\n');
        delete socket;
        // Ended without a window of its own.
        EXPECT_FALSE(out.contains(QLatin1String("kalto-probe: window"))) << out.toStdString();
    }
}

// The running instance listens a moment after it takes the lock: a start that comes in between
// finds the lock taken and no socket yet, and waits for it instead of giving up.
TEST(SecondInstance, WaitsForTheSocketOfAnInstanceStillStarting) {
    Home home;
    ASSERT_TRUE(QDir().mkpath(home.dataDir()));
    QLockFile lock(home.lockPath());
    ASSERT_TRUE(lock.tryLock(0));

    Kalto second(home.environment(), {QStringLiteral("tel:1234")});
    QElapsedTimer late;
    late.start();
    while (late.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QLocalServer server;
    ASSERT_TRUE(server.listen(home.socketPath()));
    ASSERT_TRUE(server.waitForNewConnection(2000)) << second.output().toStdString();
    QLocalSocket* socket = server.nextPendingConnection();
    ASSERT_NE(socket, nullptr);
    QByteArray received = socket->readAll();
    while (!received.endsWith('\n') && socket->waitForReadyRead(1000))
        received += socket->readAll();
    EXPECT_EQ(received, QByteArray(R"(["tel:1234"])") + '\n');
    delete socket;
    EXPECT_EQ(second.finish(), 0) << second.output().toStdString();
    EXPECT_FALSE(second.output().contains(QLatin1String("messagebox"))) << second.output().toStdString();
}

// The socket listens before the window is built: once the first instance shows its window, a
// later start reaches it even while that instance is too busy to run its event loop (stopped
// here), and the number arrives when it runs again.
TEST(SecondInstance, ReachesAFirstInstanceFromItsFirstWindowOn) {
    Home home;
    Kalto first(home.environment(), {});
    ASSERT_TRUE(first.expect({QStringLiteral("window visible=1")})) << first.output().toStdString();
    first.signal(SIGSTOP);
    Kalto second(home.environment(), {QStringLiteral("tel:4830009876")});
    const int secondCode = second.finish();
    first.signal(SIGCONT);
    EXPECT_EQ(secondCode, 0) << second.output().toStdString();
    EXPECT_FALSE(second.output().contains(QLatin1String("messagebox"))) << second.output().toStdString();
    EXPECT_TRUE(first.expect({QStringLiteral("window visible=1"), QStringLiteral("number=4830009876")}, kChangeMs))
        << first.output().toStdString();
    first.send("quit");
    EXPECT_EQ(first.finish(), 0) << first.output().toStdString();
}

TEST(SecondInstance, ShowsTheMessageWhenTheRunningInstanceDoesNotAnswer) {
    Home home;
    ASSERT_TRUE(QDir().mkpath(home.dataDir()));
    QLockFile lock(home.lockPath());
    ASSERT_TRUE(lock.tryLock(0));

    Kalto second(home.environment(), {QStringLiteral("tel:1234")});
    ASSERT_TRUE(second.expect({QStringLiteral(
        "messagebox title=Kalto text=O Kalto já está aberto. Use o ícone na área de notificações.")}))
        << second.output().toStdString();
    EXPECT_EQ(second.finish(), 0) << second.output().toStdString();
    EXPECT_FALSE(second.output().contains(QLatin1String("kalto-probe: window")));
}

// A lock that cannot be made (the data disk full or read-only, a small tmpfs over the data
// folders in the test's private mount namespace) ends the start with the reason and status 1,
// never with the message of an instance already open. With room again the same folder starts.
TEST(SecondInstance, ALockThatCannotBeMadeSaysWhyAndNeverThatKaltoIsOpen) {
    const auto fill = [](const QString& folder) {
        QFile filler(folder + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        while (filler.write(QByteArray(1024, 'f')) > 0) {
        }
        return true;
    };
    const auto readOnly = [](const QByteArray& target) {
        return ::mount("kalto-data", target.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
    };
    struct Row {
        const char* name;
        bool folderMade;
        std::function<bool(const Home&, const QByteArray&)> breakDisk;
        const char* reason;
    };
    const Row rows[] = {
        {"full disk", true,
         [fill](const Home& home, const QByteArray&) { return fill(home.path(QStringLiteral("data"))); },
         "não há espaço livre no disco da pasta %1. Libere espaço e abra o Kalto de novo."},
        {"read-only folder", true,
         [readOnly](const Home&, const QByteArray& target) { return readOnly(target); },
         "sem permissão para gravar na pasta %1."},
        {"read-only disk where the folder is not made yet", false,
         [readOnly](const Home&, const QByteArray& target) { return readOnly(target); },
         "sem permissão para gravar na pasta %1."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        const QByteArray target = QFile::encodeName(home.path(QStringLiteral("data")));
        ASSERT_EQ(::mount("kalto-data", target.constData(), "tmpfs", 0, "size=64k"), 0)
            << "mount tmpfs: " << std::strerror(errno) << " (run through tools/run-isolated.sh as root)";
        const std::unique_ptr<const char, void (*)(const char*)> unmount(
            target.constData(), [](const char* mounted) { ::umount2(mounted, MNT_DETACH); });
        if (row.folderMade) {
            ASSERT_TRUE(QDir().mkpath(home.dataDir()));
        }
        ASSERT_TRUE(row.breakDisk(home, target)) << std::strerror(errno);

        Kalto kalto(home.environment(), {QStringLiteral("tel:1234")});
        ASSERT_TRUE(
            kalto.expect({QStringLiteral("messagebox title=Kalto text=Não foi possível abrir o Kalto: ") +
                          QString::fromUtf8(row.reason).arg(home.dataDir())}))
            << kalto.output().toStdString();
        EXPECT_EQ(kalto.finish(), 1) << kalto.output().toStdString();
        EXPECT_FALSE(kalto.output().contains(QLatin1String("já está aberto")))
            << kalto.output().toStdString();
        EXPECT_FALSE(kalto.output().contains(QLatin1String("kalto-probe: window")))
            << kalto.output().toStdString();
        EXPECT_FALSE(QFileInfo::exists(home.lockPath()));

        if (row.folderMade && QFile::remove(home.path(QStringLiteral("data/filler")))) {
            Kalto started(home.environment(), {});
            ASSERT_TRUE(started.expect({QStringLiteral("window visible=1")}))
                << started.output().toStdString();
            started.send("quit");
            EXPECT_EQ(started.finish(), 0) << started.output().toStdString();
        }
    }
}

// Both sides for real: a running instance and later launches, and what a local peer may send.
TEST(RunningInstance, TakesForwardedNumbersAndIgnoresEverythingElse) {
    Home home;
    const QString ignoredShot = home.path(QStringLiteral("not-a-smoke-test.png"));
    Kalto first(home.environment(),
                {QStringLiteral("--screenshot"), ignoredShot, QStringLiteral("tel:0800 123-456")});
    ASSERT_TRUE(first.expect({QStringLiteral("application organization=Kalto name=Kalto desktop=") +
                                  QString::fromLatin1(kalto::build::kApplicationId) +
                                  QStringLiteral(" version=0.2.8 umask=077"),
                              // Qt's own dialogs speak Portuguese too.
                              QStringLiteral(" buttons=Sim|Não|Cancelar|Salvar")}))
        << first.output().toStdString();
    ASSERT_TRUE(first.expect({QStringLiteral("window visible=1 minimized=0 number=0800123456")}))
        << first.output().toStdString();
    ASSERT_TRUE(socketAccepts(home.socketPath())) << first.output().toStdString();

    // Everything the process made is its user's alone.
    EXPECT_TRUE(ownerOnly(home.socketPath()));
    EXPECT_TRUE(ownerOnly(home.lockPath()));
    EXPECT_TRUE(ownerOnly(home.dataDir()));
    QFileInfo socketInfo(home.socketPath());
    EXPECT_TRUE(socketInfo.exists() && !socketInfo.isFile() && !socketInfo.isDir());

    const char binary[] = "\x00\xff[\"7\x00\"]\x01\n";
    // A line that is no array of exactly one string brings the window forward and nothing more.
    const std::pair<const char*, QByteArray> ignored[] = {
        {"two strings", "[\"111\",\"222\"]\n"},
        {"a number", "[5]\n"},
        {"a number outside an array", "5\n"},
        {"an object", "{\"number\":\"333\"}\n"},
        {"a bare string", "\"444\"\n"},
        {"an empty array", "[]\n"},
        {"a nested array", "[[\"555\"]]\n"},
        {"null", "[null]\n"},
        {"broken JSON", "[\"666\"\n"},
        {"binary bytes", QByteArray(binary, sizeof binary - 1)},
        {"a word that is no number", "[\"abc\"]\n"},
    };
    for (const auto& [name, bytes] : ignored) {
        SCOPED_TRACE(name);
        first.send("minimize");
        ASSERT_TRUE(first.expect({QStringLiteral("minimized=1")}, kChangeMs)) << first.output().toStdString();
        EXPECT_GE(sendRaw(home.socketPath(), bytes), 0);
        ASSERT_TRUE(
            first.expect({QStringLiteral("window visible=1 minimized=0 number=0800123456")}, kChangeMs))
            << first.output().toStdString();
    }

    // Too long a line, or no line at all: never acted on, and hung up after 1.5 s.
    first.send("minimize");
    ASSERT_TRUE(first.expect({QStringLiteral("minimized=1")}, kChangeMs));
    const QByteArray longLine = "[\"" + QByteArray(2000, '9') + "\"]\n";
    const qint64 longLineHeld = sendRaw(home.socketPath(), longLine);
    EXPECT_GE(longLineHeld, 1300);
    EXPECT_LT(longLineHeld, 10000);
    const qint64 silentHeld = sendRaw(home.socketPath(), {});
    EXPECT_GE(silentHeld, 1300);
    EXPECT_LT(silentHeld, 10000);
    EXPECT_TRUE(first.lastWindowState().contains(QLatin1String("minimized=1")))
        << first.output().toStdString();

    // Only the first line of a connection counts.
    EXPECT_GE(sendRaw(home.socketPath(), "[\"111\"]\n[\"222\"]\n"), 0);
    ASSERT_TRUE(first.expect({QStringLiteral("window visible=1 minimized=0 number=111")}, kChangeMs))
        << first.output().toStdString();

    // A real second launch: its number reaches the dialer and the window comes forward.
    first.send("minimize");
    ASSERT_TRUE(first.expect({QStringLiteral("minimized=1")}, kChangeMs));
    QString out;
    EXPECT_EQ(runToEnd(home.environment(), {QStringLiteral("tel:+55 (11) 98765-4321")}, &out), 0)
        << out.toStdString();
    EXPECT_TRUE(
        first.expect({QStringLiteral("window visible=1 minimized=0 number=+5511987654321")}, kChangeMs))
        << first.output().toStdString();
    EXPECT_FALSE(out.contains(QLatin1String("kalto-probe: window"))) << "the second launch built a window";

    // Without an argument it only brings the window forward.
    first.send("minimize");
    ASSERT_TRUE(first.expect({QStringLiteral("minimized=1")}, kChangeMs));
    EXPECT_EQ(runToEnd(home.environment(), {}, &out), 0) << out.toStdString();
    EXPECT_TRUE(
        first.expect({QStringLiteral("window visible=1 minimized=0 number=+5511987654321")}, kChangeMs))
        << first.output().toStdString();

    // The smoke test beside it takes neither the lock nor the socket (its sandbox check ends it).
    QProcessEnvironment smokeEnv = home.environment();
    smokeEnv.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    EXPECT_EQ(runToEnd(smokeEnv, {QStringLiteral("--smoke-test"), QStringLiteral("tel:999")}, &out), 3)
        << out.toStdString();
    EXPECT_TRUE(first.lastWindowState().endsWith(QLatin1String("number=+5511987654321")));
    EXPECT_GE(sendRaw(home.socketPath(), "[\"4242\"]\n"), 0);
    EXPECT_TRUE(first.expect({QStringLiteral("number=4242")}, kChangeMs)) << first.output().toStdString();

    // An orderly end: exit 0, lock and socket gone; the screenshot option did nothing.
    first.send("quit");
    EXPECT_EQ(first.finish(), 0) << first.output().toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.lockPath()));
    EXPECT_FALSE(QFileInfo::exists(home.socketPath()));
    EXPECT_FALSE(QFileInfo::exists(ignoredShot));
}

TEST(RunningInstance, TakesOverTheLockOfAKilledInstance) {
    Home home;
    {
        Kalto killed(home.environment(), {});
        ASSERT_TRUE(killed.expect({QStringLiteral("window visible=1")})) << killed.output().toStdString();
        ASSERT_TRUE(socketAccepts(home.socketPath()));
        killed.kill();
    }
    ASSERT_TRUE(QFileInfo::exists(home.lockPath()));
    ASSERT_TRUE(QFileInfo::exists(home.socketPath()));

    // The next launch becomes the running instance: its own window, its own socket.
    Kalto next(home.environment(), {QStringLiteral("tel:777")});
    ASSERT_TRUE(next.expect({QStringLiteral("window visible=1 minimized=0 number=777")}))
        << next.output().toStdString();
    ASSERT_TRUE(socketAccepts(home.socketPath()));
    QString out;
    EXPECT_EQ(runToEnd(home.environment(), {QStringLiteral("tel:778")}, &out), 0) << out.toStdString();
    EXPECT_TRUE(next.expect({QStringLiteral("number=778")}, kChangeMs)) << next.output().toStdString();
    next.send("quit");
    EXPECT_EQ(next.finish(), 0);
}

// The desktop's logout (SIGTERM) and Ctrl+C (SIGINT) end the program as its own quit does: exit
// 0, the lock and the socket released.
TEST(RunningInstance, EndsInOrderOnTerminationSignals) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(number));
        Home home;
        Kalto kalto(home.environment(), {});
        ASSERT_TRUE(kalto.expect({QStringLiteral("window visible=1")})) << kalto.output().toStdString();
        ASSERT_TRUE(socketAccepts(home.socketPath()));
        kalto.signal(number);
        EXPECT_EQ(kalto.finish(kChangeMs), 0) << kalto.output().toStdString();
        EXPECT_FALSE(QFileInfo::exists(home.lockPath()));
        EXPECT_FALSE(QFileInfo::exists(home.socketPath()));
    }
}

// Whatever the program is doing when it is told to end (building the window, loading its module,
// starting its SIP thread), it ends at once: 100 runs, alternately the smoke test's refusal of a
// sandbox that is off (exit 3, the window made and destroyed without an event loop) and a
// termination signal at a moment spread over the first 400 ms of a normal start. Five run at once,
// so that the loop costs a few seconds and the processes compete for the CPU, as on a small
// machine. A run that does not end prints every thread's stack.
TEST(Exit, EndsAtOnceWhateverTheStartIsDoing) {
    constexpr int kRuns = 100;
    constexpr int kAtOnce = 5;
    constexpr int kEndMs = 10000;
    struct Run {
        std::unique_ptr<Home> home;
        std::unique_ptr<Kalto> kalto;
        bool refusal = false;
    };
    for (int first = 0; first < kRuns; first += kAtOnce) {
        std::vector<Run> batch;
        int signalsDue = 0;
        QEventLoop signalled;
        for (int i = first; i < first + kAtOnce; ++i) {
            Run run;
            run.home = std::make_unique<Home>();
            run.refusal = i % 2 == 0;
            QProcessEnvironment env = run.home->environment();
            QStringList arguments;
            if (run.refusal) {
                env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                           QStringLiteral("--disable-seccomp-filter-sandbox"));
                arguments = {QStringLiteral("--smoke-test"), QStringLiteral("--screenshot"),
                             run.home->path(QStringLiteral("shot.png"))};
            }
            run.kalto = std::make_unique<Kalto>(env, arguments);
            if (!run.refusal) {
                ++signalsDue;
                Kalto* kalto = run.kalto.get();
                QTimer::singleShot((i / 2) * 8, &signalled, [kalto, &signalsDue, &signalled] {
                    kalto->signal(SIGTERM);
                    if (--signalsDue == 0)
                        signalled.quit();
                });
            }
            batch.push_back(std::move(run));
        }
        if (signalsDue > 0)
            signalled.exec();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Run& run = batch[i];
            SCOPED_TRACE(::testing::Message()
                         << "run " << first + int(i) << (run.refusal ? ": refusal" : ": quit"));
            ASSERT_TRUE(run.kalto->end(kEndMs)) << "hangs\n" << run.kalto->output().toStdString();
            if (run.refusal) {
                EXPECT_EQ(run.kalto->exitStatus(), QProcess::NormalExit) << run.kalto->output().toStdString();
                EXPECT_EQ(run.kalto->exitCode(), 3) << run.kalto->output().toStdString();
            } else if (run.kalto->exitStatus() == QProcess::NormalExit) {
                EXPECT_EQ(run.kalto->exitCode(), 0) << run.kalto->output().toStdString();
            } else {
                // Only a signal that came before the program took it over ends it that way.
                EXPECT_EQ(run.kalto->exitCode(), SIGTERM) << run.kalto->output().toStdString();
            }
        }
    }
}

// As root the web engine cannot start with its sandbox, so these rows prove the refusal comes
// first: exit 3 before any web-engine object exists.
TEST(SmokeTest, RefusesToRunWithTheSandboxOff) {
    struct Row {
        const char* name;
        const char* variable;
        const char* value;
        QStringList arguments;
    };
    const Row rows[] = {
        {"disable variable set to 1", "QTWEBENGINE_DISABLE_SANDBOX", "1", {}},
        {"disable variable set to 0 still counts", "QTWEBENGINE_DISABLE_SANDBOX", "0", {}},
        {"disable variable set but empty", "QTWEBENGINE_DISABLE_SANDBOX", "", {}},
        {"--no-sandbox alone", "QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox", {}},
        {"--no-sandbox among other flags",
         "QTWEBENGINE_CHROMIUM_FLAGS",
         "--enable-logging --no-sandbox --v=1",
         {}},
        {"single-dash form", "QTWEBENGINE_CHROMIUM_FLAGS", "-no-sandbox", {}},
        {"seccomp filter off", "QTWEBENGINE_CHROMIUM_FLAGS", "--disable-seccomp-filter-sandbox", {}},
        {"namespace sandbox off", "QTWEBENGINE_CHROMIUM_FLAGS", "--disable-namespace-sandbox", {}},
        {"zygote without sandbox", "QTWEBENGINE_CHROMIUM_FLAGS", "--no-zygote-sandbox", {}},
        {"renderer in the browser process",
         "QTWEBENGINE_CHROMIUM_FLAGS",
         "--lang=pt-BR \t --single-process",
         {}},
        {"quoted switch", "QTWEBENGINE_CHROMIUM_FLAGS", "\"--single-process\"", {}},
        {"switch with a value", "QTWEBENGINE_CHROMIUM_FLAGS", "--disable-namespace-sandbox=1", {}},
        {"engine arguments on the command line",
         nullptr,
         nullptr,
         {QStringLiteral("--"), QStringLiteral("--webEngineArgs"), QStringLiteral("--no-sandbox")}},
        {"engine arguments beside a number",
         nullptr,
         nullptr,
         {QStringLiteral("--"), QStringLiteral("tel:1"), QStringLiteral("--webEngineArgs"),
          QStringLiteral("--disable-seccomp-filter-sandbox")}},
    };
    Home home;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QProcessEnvironment env = home.environment();
        if (row.variable != nullptr)
            env.insert(QString::fromLatin1(row.variable), QString::fromLatin1(row.value));
        QString out;
        EXPECT_EQ(runToEnd(env,
                           QStringList{QStringLiteral("--smoke-test"), QStringLiteral("--screenshot"),
                                       home.path(QStringLiteral("shot.png"))} +
                               row.arguments,
                           &out),
                  3)
            << out.toStdString();
        EXPECT_FALSE(out.contains(QLatin1String("WebEngineContext"))) << out.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(home.path(QStringLiteral("shot.png"))));
    // The smoke test holds no lock and opens no socket.
    EXPECT_FALSE(QFileInfo::exists(home.lockPath()));
    EXPECT_FALSE(QFileInfo::exists(home.socketPath()));
}

// The web engine is a module loaded only from beside the program (or the install directory): a
// program without it ends as if the test page never loaded, says why, and starts no web engine.
TEST(SmokeTest, EndsWithFourWhenTheRendererModuleIsMissing) {
    QTemporaryDir alone;
    ASSERT_TRUE(alone.isValid());
    const QString program = alone.filePath(QStringLiteral("kalto"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KALTO_BINARY), program));

    Home home;
    Kalto kalto(home.environment(), {QStringLiteral("--smoke-test")}, program);
    EXPECT_EQ(kalto.finish(), 4);
    const QString out = kalto.output();
    EXPECT_TRUE(out.contains(QLatin1String("renderer check module cannot be loaded"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QLatin1String("WebEngineContext"))) << out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.lockPath()));
}

// The renderer check needs a sandbox, which Chromium refuses to set up for root: these run as an
// unprivileged user made for the tests. Where that cannot be done they fail: a smoke test that
// did not run has proved nothing.
class SmokeAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "needs root to run the smoke test as the user " << kTestUser;
        if (::getpwnam(kTestUser) == nullptr) {
            QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                               QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                               QString::fromLatin1(kTestUser)});
        }
        const passwd* user = ::getpwnam(kTestUser);
        ASSERT_NE(user, nullptr) << "could not create the user " << kTestUser;
        ASSERT_EQ(
            QProcess::execute(QStringLiteral("runuser"),
                              {QStringLiteral("-u"), QString::fromLatin1(kTestUser), QStringLiteral("--"),
                               QStringLiteral("test"), QStringLiteral("-x"), QStringLiteral(KALTO_BINARY)}),
            0)
            << KALTO_BINARY << " is not executable by " << kTestUser;

        ASSERT_TRUE(root.isValid());
        QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ExeGroup | QFile::ExeOther);
        home = root.path() + QStringLiteral("/home");
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_EQ(::chown(QFile::encodeName(home).constData(), user->pw_uid, user->pw_gid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(home).constData(), 0700), 0);
    }

    int smoke(const QStringList& extra, const QStringList& environment, QString* output,
              const QString& program = QStringLiteral(KALTO_BINARY), const QStringList& wrapper = {}) {
        QStringList arguments{QStringLiteral("-u"),
                              QString::fromLatin1(kTestUser),
                              QStringLiteral("--"),
                              QStringLiteral("env"),
                              QStringLiteral("-i"),
                              QStringLiteral("PATH=/usr/bin:/bin"),
                              QStringLiteral("HOME=") + home,
                              QStringLiteral("XDG_RUNTIME_DIR=") + home,
                              QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/data"),
                              QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/config"),
                              QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache"),
                              QStringLiteral("QT_QPA_PLATFORM=offscreen")};
        arguments += environment;
        arguments << program << QStringLiteral("--smoke-test") << extra;
        arguments.prepend(QStringLiteral("runuser"));
        arguments = wrapper + arguments;
        Kalto kalto(QProcessEnvironment::systemEnvironment(), arguments.mid(1), arguments.first());
        const int code = kalto.finish(30000);
        *output = kalto.output();
        return code;
    }

    QTemporaryDir root;
    QString home;
};

TEST_F(SmokeAsUser, PassesAndSavesTheUnauthenticatedScreen) {
    const QString shot = home + QStringLiteral("/smoke.png");
    QString out;
    ASSERT_EQ(smoke({QStringLiteral("--screenshot"), shot, QStringLiteral("tel:4830001234")}, {}, &out), 0)
        << out.toStdString();
    QImage image(shot);
    ASSERT_FALSE(image.isNull()) << "no PNG at " << shot.toStdString();
    EXPECT_EQ(image.size(), QSize(1100, 760));
    // Not one flat colour: the window was drawn.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 20);
    if (const QByteArray keep = qgetenv("KALTO_KEEP_SMOKE_SCREENSHOT"); !keep.isEmpty())
        QFile::copy(shot, QFile::decodeName(keep));

    // Without the option nothing is saved and the check still passes.
    EXPECT_EQ(smoke({}, {}, &out), 0) << out.toStdString();
}

TEST_F(SmokeAsUser, EndsWithTwoWhenTheScreenshotCannotBeSaved) {
    QString out;
    EXPECT_EQ(
        smoke({QStringLiteral("--screenshot"), home + QStringLiteral("/missing/dir/smoke.png")}, {}, &out), 2)
        << out.toStdString();
}

// Switches the web engine passes itself, and a switch written in another case (Chromium's are
// case-sensitive): the sandbox stays on, so they are no reason to refuse.
TEST_F(SmokeAsUser, AcceptsFlagsThatKeepTheSandbox) {
    QString out;
    EXPECT_EQ(smoke({},
                    {QStringLiteral(
                        "QTWEBENGINE_CHROMIUM_FLAGS=--disable-setuid-sandbox --in-process-gpu --NO-SANDBOX")},
                    &out),
              0)
        << out.toStdString();
}

// The program installed under a prefix of its own runs from there with the build tree and the
// checkout out of sight: nothing it loads or looks up may lie in either.
class InstalledCopy : public SmokeAsUser {
protected:
    void SetUp() override {
        SmokeAsUser::SetUp();
        if (HasFatalFailure())
            return;
        prefix = root.path() + QStringLiteral("/prefix");
        for (const QString& hidden : hiddenTrees())
            ASSERT_FALSE(prefix.startsWith(hidden + QLatin1Char('/'))) << "the prefix lies in " << hidden.toStdString();
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(KALTO_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(KALTO_BUILD_DIR), QStringLiteral("--prefix"), prefix});
        ASSERT_TRUE(install.waitForFinished(60000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
        program = prefix + QStringLiteral("/bin/kalto");
        ASSERT_TRUE(QFileInfo(program).isExecutable()) << install.readAll().toStdString();
        // The window probe is the test's, not the program's: it comes along from the build tree.
        probeDir = root.path() + QStringLiteral("/probe");
        ASSERT_TRUE(QDir().mkpath(probeDir + QStringLiteral("/generic")));
        const QDir built(QStringLiteral(KALTO_PROBE_PLUGIN_DIR "/generic"));
        for (const QString& name : built.entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(built.filePath(name), probeDir + QStringLiteral("/generic/") + name));
    }

    static QStringList hiddenTrees() {
        return {QDir(QStringLiteral(KALTO_BUILD_DIR)).canonicalPath(),
                QDir(QStringLiteral(KALTO_SOURCE_DIR)).canonicalPath()};
    }

    // Runs the rest of a command in a mount namespace of its own where an empty file system lies
    // over the build tree and over the checkout.
    static QStringList outOfSight() {
        QString script;
        for (const QString& tree : hiddenTrees())
            script += QStringLiteral("mount -t tmpfs none '%1' || exit 90; ").arg(tree);
        script += QStringLiteral("exec \"$@\"");
        return {QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                QStringLiteral("private"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                script, QStringLiteral("sh")};
    }

    QString prefix;
    QString program;
    QString probeDir;
};

TEST_F(InstalledCopy, RunsWithTheBuildTreeOutOfSight) {
    // No run path at all: every library comes from the system's own directories.
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
    ASSERT_TRUE(readelf.waitForFinished(10000));
    const QByteArray dynamic = readelf.readAllStandardOutput();
    EXPECT_FALSE(dynamic.contains("RPATH") || dynamic.contains("RUNPATH")) << dynamic.toStdString();

    const QStringList hide = outOfSight();
    Home home;
    {
        Kalto version(home.environment(), hide.mid(1) + QStringList{program, QStringLiteral("--version")}, hide.first());
        EXPECT_EQ(version.finish(), 0) << version.output().toStdString();
        EXPECT_TRUE(version.output().contains(QLatin1String(kalto::build::kVersion))) << version.output().toStdString();
    }
    {
        QProcessEnvironment env = home.environment();
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), probeDir);
        Kalto kalto(env, hide.mid(1) + QStringList{program, QStringLiteral("tel:4830001234")}, hide.first());
        ASSERT_TRUE(kalto.expect({QStringLiteral("window visible=1 minimized=0 number=4830001234")}))
            << kalto.output().toStdString();
        kalto.send("quit");
        EXPECT_EQ(kalto.finish(), 0) << kalto.output().toStdString();
    }
    {
        QProcessEnvironment env = home.environment();
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--no-sandbox"));
        Kalto refused(env, hide.mid(1) + QStringList{program, QStringLiteral("--smoke-test")}, hide.first());
        EXPECT_EQ(refused.finish(), 3) << refused.output().toStdString();
    }
    // The renderer check's module is found in the installed library directory.
    QString out;
    EXPECT_EQ(smoke({}, {}, &out, program, hide), 0) << out.toStdString();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
