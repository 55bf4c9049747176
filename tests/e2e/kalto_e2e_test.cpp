// The real, unchanged kalto binary end to end, as a user meets it: on an X server of its own
// (Xvfb), against the local HTTPS fake of the sign-in gateway and the preferences service,
// Kamailio as registrar and proxy and a baresip remote phone (extension 1002), all on the private
// loopback that tools/run-isolated.sh gives the test (the provider's host names map to it).
//
// The test plays the user's part through a probe plugin loaded into the binary (e2e_probe.cpp):
// it clicks buttons by caption, reads the window's texts and grabs pictures of the window, saved
// as artifacts of the build (artifacts/e2e-<stage>.png). It plays the browser's part through a
// fake xdg-open first in PATH, which records the authorization page the program opens; the test
// then approves the device code at the fake gateway.
//
// The program trusts the fake's CA through the system store: inside the private mount namespace
// of the isolated run, a copy of /etc/ssl/certs with the CA added is mounted over the original.

#include "ChatPlatformFake.h"
#include "E2eHost.h"
#include "ProbeReports.h"
#include "ProviderFake.h"
#include "kalto_build_config.h"
#include "sip_peers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <signal.h>

// Readable QString values in GoogleTest's failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace kalto::testpeers;
using kalto::test::installFakeBrowser;
using kalto::test::runShell;
using kalto::test::trustInSystemStore;
using namespace std::chrono_literals;

namespace {

// Generous bounds for a loaded 2-core machine; a healthy run takes a fraction of each.
constexpr int kStartMs = 15000;
constexpr int kSignInMs = 15000;
constexpr int kStepMs = 8000;

const QString kArtifacts = QStringLiteral(KALTO_E2E_ARTIFACTS_DIR);

// The kalto process with the probe loaded: its reports, its latest state, its commands.
class Kalto {
public:
    // Its output (stdout and stderr) goes to a file, never to a pipe: with the null sound device the echo
    // canceller writes thousands of warnings a second during a call, and a pipe that the test does not drain
    // while it waits on a peer would block every thread of the program that logs. The probe's reports go to
    // a file of their own, where no library's warning can run into them.
    Kalto(QProcessEnvironment env, const QString& errorFile) : errorLog(errorFile) {
        reports.addTo(env);
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(KALTO_BINARY));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(errorFile);
        process.start();
        process.waitForStarted(kStartMs);
    }
    Kalto(const Kalto&) = delete;
    Kalto& operator=(const Kalto&) = delete;
    ~Kalto() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool running() const { return process.state() == QProcess::Running; }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }

    // Every thread's stack of the running program (gdb), to show where it hangs when it stops
    // answering; empty when gdb is not installed.
    std::string stacks() {
        if (process.state() != QProcess::Running)
            return {};
        return kalto::test::processStacks(process.processId()).toStdString();
    }

    // The latest report of `key` ("status", "call", "buttons", ...).
    QString state(const QString& key) {
        collect();
        return current.count(key) != 0 ? current.at(key) : QString();
    }

    // Waits until the latest report of `key` satisfies `match`.
    bool waitState(const QString& key, const std::function<bool(const QString&)>& match,
                   int timeoutMs = kStepMs) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            collect();
            if (current.count(key) != 0 && match(current.at(key)))
                return true;
            if (deadline.hasExpired() || process.state() != QProcess::Running)
                return false;
            process.waitForFinished(int(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 20))));
        }
    }

    bool waitContains(const QString& key, const QString& part, int timeoutMs = kStepMs) {
        return waitState(
            key, [&](const QString& value) { return value.contains(part); }, timeoutMs);
    }

    bool waitEquals(const QString& key, const QString& expected, int timeoutMs = kStepMs) {
        return waitState(
            key, [&](const QString& value) { return value == expected; }, timeoutMs);
    }

    // Sends a probe command and waits for its answer; false with the probe's reason on failure.
    bool command(const QString& line, QString* why = nullptr) {
        process.write(line.toUtf8() + '\n');
        process.waitForBytesWritten(1000);
        const QDeadlineTimer deadline(kStepMs);
        for (;;) {
            collect();
            for (; answered < answers.size(); ++answered) {
                const QString& answer = answers.at(answered);
                if (answer == QLatin1String("done ") + line) {
                    ++answered;
                    return true;
                }
                if (answer.startsWith(QLatin1String("fail ") + line)) {
                    if (why != nullptr)
                        *why = answer;
                    ++answered;
                    return false;
                }
            }
            if (deadline.hasExpired() || process.state() != QProcess::Running) {
                if (why != nullptr)
                    *why = QStringLiteral("no answer to ") + line;
                return false;
            }
            process.waitForFinished(20);
        }
    }

    bool click(const QString& button) {
        QString why;
        const bool ok = command(QStringLiteral("click ") + button, &why);
        if (!ok)
            ADD_FAILURE() << why.toStdString();
        return ok;
    }

    // Saves the window as artifacts/e2e-<stage>.png.
    void screenshot(const QString& stage) {
        QString why;
        const QString path = kArtifacts + QStringLiteral("/e2e-") + stage + QStringLiteral(".png");
        if (!command(QStringLiteral("grab ") + path, &why))
            ADD_FAILURE() << "screenshot " << stage.toStdString() << ": " << why.toStdString();
    }

    // The exit code, or -1 when the process did not end normally in time.
    int finish(int timeoutMs) {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
            return -1;
        collect();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Everything the program wrote, for failure messages; runs of one repeated line (the audio
    // device's complaints about dropped frames) are written once with their count.
    std::string output() {
        collect();
        QStringList lines;
        QString previous;
        int repeats = 0;
        const auto flush = [&] {
            if (repeats > 0)
                lines.append(QStringLiteral("    (the line above %1 more times)").arg(repeats));
            repeats = 0;
        };
        for (const QString& line : QString::fromUtf8(standardError).split(QLatin1Char('\n'))) {
            if (line == previous && !lines.isEmpty()) {
                ++repeats;
                continue;
            }
            flush();
            lines.append(line);
            previous = line;
        }
        flush();
        const QString text = lines.join(QLatin1Char('\n')).right(20000) +
                             QStringLiteral("\n--- probe ---\n") + reports.text() +
                             QStringLiteral("--- process: ") + process.errorString();
        return text.toStdString();
    }

private:
    void collect() {
        if (!errorLog.isOpen())
            errorLog.open(QIODevice::ReadOnly);
        if (errorLog.isOpen())
            standardError += errorLog.readAll();
        for (const QString& report : reports.take()) {
            const QString key = report.section(QLatin1Char(' '), 0, 0);
            if (key == QLatin1String("done") || key == QLatin1String("fail"))
                answers.append(report);
            else
                current[key] = report.section(QLatin1Char(' '), 1);
        }
    }

    kalto::test::ProbeReports reports{"kalto-e2e"};
    QProcess process;
    QFile errorLog;
    QByteArray standardError;
    std::map<QString, QString> current;
    QStringList answers;
    qsizetype answered = 0;
};

QString waitForOpenedUrl(const QString& urlFile, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QFile file(urlFile);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray content = file.readAll();
            if (content.endsWith('\n'))
                return QString::fromUtf8(content.left(content.indexOf('\n')));
        }
        QThread::msleep(20);
    }
    return {};
}

// The refresh token in the keychain of the private session bus ("" when there is none), read
// as any Secret Service client would.
QString storedRefreshToken() {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"),
                QString::fromUtf8(kalto::build::kApplicationId), QStringLiteral("user"),
                QStringLiteral("oauth-refresh-token"), QStringLiteral("type"), QStringLiteral("plaintext")});
    if (!tool.waitForFinished(5000))
        return QStringLiteral("<secret-tool did not answer>");
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

bool waitStoredRefreshToken(const std::function<bool(const QString&)>& match) {
    const QDeadlineTimer deadline(kStepMs);
    for (;;) {
        if (match(storedRefreshToken()))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

// "1002   14/12 11:30\nEfetuada · 3 s" -> the row's fields.
struct RecentRow {
    QString peer;
    QString label;
    int seconds = -1;
};

std::vector<RecentRow> recentRows(const QString& report) {
    std::vector<RecentRow> rows;
    const QString list = report.section(QLatin1Char(' '), 1);
    if (report.section(QLatin1Char(' '), 0, 0) == QLatin1String("0"))
        return rows;
    static const QRegularExpression row(QStringLiteral("^(\\S*)   [^\\n]*\\n(.*) · (\\d+) s$"));
    for (const QString& text : list.split(QLatin1Char('|'))) {
        const QRegularExpressionMatch match = row.match(text);
        if (match.hasMatch())
            rows.push_back({match.captured(1), match.captured(2), match.captured(3).toInt()});
        else
            rows.push_back({text, QString(), -1});
    }
    return rows;
}

// A match for the conversation's history report that holds `text`.
std::function<bool(const QString&)> historyHas(const char* text) {
    return [text](const QString& history) { return history.contains(QString::fromUtf8(text)); };
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "run this test through with-xvfb.sh";
        ASSERT_TRUE(QDir().mkpath(kArtifacts));
        QString error;
        ASSERT_TRUE(provider.start(&error)) << error.toStdString();
        ASSERT_TRUE(trustInSystemStore(provider.caCertificatePath(), work.path(), &error))
            << error.toStdString();
        certificatesMounted = true;
        // The account of extension 1001 with the password Kamailio knows; the browser approves
        // only when the test says so (an exchange meanwhile hears "authorization pending").
        QJsonObject preferences = provider.state().value("config").toObject().value("preferences").toObject();
        QJsonObject softphone = preferences.value("softphone").toObject();
        softphone.insert("ramal", "1001");
        softphone.insert("sipPassword", "pw1001");
        preferences.insert("softphone", softphone);
        ASSERT_TRUE(provider.configure({{"pendingApprovals", 0}, {"preferences", preferences}}));
        ASSERT_TRUE(
            provider.script("exchange-device-code",
                            QJsonArray{QJsonObject{{"status", 202},
                                                   {"json", QJsonObject{{"status", "authorization_pending"}}},
                                                   {"sticky", true}}}));

        urlFile = work.filePath(QStringLiteral("opened-urls"));
        ASSERT_TRUE(installFakeBrowser(work.filePath(QStringLiteral("bin")), urlFile));
    }

    void TearDown() override {
        if (certificatesMounted) {
            QString error;
            runShell(QStringLiteral("umount /etc/ssl/certs"), {}, &error);
        }
    }

    QProcessEnvironment kaltoEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), work.filePath(QStringLiteral("bin")) + QLatin1Char(':') +
                                               env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KALTO_E2E_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kaltoe2e"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const char* name : {"QTWEBENGINE_CHROMIUM_FLAGS", "BROWSER", "DEFAULT_BROWSER"})
            env.remove(QString::fromLatin1(name));
        return env;
    }

    // Signs in through the browser and opens the conversations screen.
    template <typename Context> void signInToConversations(Kalto& kalto, const Context& context) {
        ASSERT_TRUE(kalto.waitState(
            "shown", [](const QString&) { return true; }, kStartMs))
            << context();
        ASSERT_TRUE(kalto.waitContains("buttons", "Entrar na Kalto=on")) << context();
        ASSERT_TRUE(kalto.click("Entrar na Kalto")) << context();
        ASSERT_FALSE(waitForOpenedUrl(urlFile, kStepMs).isEmpty()) << context();
        ASSERT_TRUE(kalto.waitEquals("account", "Ramal 1001", kSignInMs)) << context();
        ASSERT_TRUE(kalto.click("Conversas")) << context();
    }

    // Signs in, opens the one conversation, Ana Souza's, and waits for its history and the socket.
    template <typename Context> void openAnasConversation(Kalto& kalto, const Context& context) {
        ASSERT_NO_FATAL_FAILURE(signInToConversations(kalto, context));
        ASSERT_TRUE(kalto.waitState("conversations", [](const QString& list) {
            return list.startsWith("1 ");
        })) << context();
        ASSERT_TRUE(kalto.command("select Ana Souza")) << context();
        ASSERT_TRUE(kalto.waitState("history", historyHas("Bom dia"))) << context();
        ASSERT_TRUE(kalto.waitEquals("chatstatus", "Chat conectado")) << context();
    }

    QTemporaryDir work;
    kalto::test::ProviderFake provider;
    bool certificatesMounted = false;
    QString urlFile;
};

TEST_F(EndToEnd, SignInCallAnswerAndSignOut) {
    Kamailio kamailio;
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK")) << bob.logText();

    Kalto kalto(kaltoEnvironment(), work.filePath(QStringLiteral("kalto-stderr.log")));
    // What went through the proxy, for failures of a call.
    auto sipLog = [&] {
        std::string text = "\n--- SIP messages at the proxy ---\n";
        for (const SipLogEntry& message : kamailio.messages())
            text += message.raw + "\n";
        return text;
    };
    auto context = [&] { return "\n--- kalto ---\n" + kalto.output() + kalto.stacks(); };

    // Start-up: the signed-out phone page.
    ASSERT_TRUE(kalto.waitState(
        "shown", [](const QString&) { return true; }, kStartMs))
        << context();
    ASSERT_TRUE(kalto.waitContains("buttons", "Entrar na Kalto=on")) << context();
    EXPECT_TRUE(kalto.waitEquals("status", "Entre com sua conta Kalto para começar."))
        << kalto.state("status").toStdString();
    EXPECT_TRUE(kalto.state("buttons").contains("Ligar=off")) << kalto.state("buttons").toStdString();
    kalto.screenshot("start");

    // Sign-in: the program opens the authorization page in the "browser"; the user approves.
    ASSERT_TRUE(kalto.click("Entrar na Kalto")) << context();
    const QString opened = waitForOpenedUrl(urlFile, kStepMs);
    ASSERT_FALSE(opened.isEmpty()) << "the browser was never asked to open the sign-in page" << context();
    const QUrl page(opened);
    EXPECT_EQ(page.scheme(), "https");
    EXPECT_EQ(page.host(), QString::fromUtf8(kalto::build::kAuthHost));
    const QJsonArray starts = provider.requests("start");
    ASSERT_EQ(starts.size(), 1);
    const QJsonObject startQuery = starts[0].toObject().value("query").toObject();
    EXPECT_EQ(startQuery.value("device_id").toString(), "linux-softphone");
    EXPECT_EQ(QUrlQuery(page).queryItemValue("state"), startQuery.value("state").toString());
    ASSERT_TRUE(kalto.waitContains("status", "Aguardando autorização")) << context();
    kalto.screenshot("browser-sign-in");
    ASSERT_TRUE(provider.unscript("exchange-device-code"));

    ASSERT_TRUE(kalto.waitState(
        "status", [](const QString& s) { return s == "Telefone conectado · Ramal 1001"; }, kSignInMs))
        << "status: " << kalto.state("status").toStdString() << context();
    EXPECT_TRUE(kamailio.waitRegistered("1001"));
    EXPECT_TRUE(kalto.waitEquals("account", "Ramal 1001")) << kalto.state("account").toStdString();
    ASSERT_TRUE(kalto.waitContains("buttons", "Entrar na Kalto=off Ligar=on"))
        << kalto.state("buttons").toStdString();
    kalto.screenshot("signed-in");
    // The session survives a restart: the refresh token the gateway issued is in the keychain.
    const QJsonArray issued = provider.state().value("refreshTokens").toArray();
    ASSERT_EQ(issued.size(), 1);
    EXPECT_TRUE(waitStoredRefreshToken([&](const QString& token) { return token == issued[0].toString(); }))
        << "keychain holds: " << storedRefreshToken().toStdString();

    // An outgoing call from the keypad to the remote phone, which answers by itself.
    for (const char* key : {"1", "0", "0", "2"})
        ASSERT_TRUE(kalto.click(QString::fromLatin1(key))) << context();
    ASSERT_TRUE(kalto.waitState("number", [](const QString& n) { return n == "1002"; })) << context();
    kalto.screenshot("dialing");
    ASSERT_TRUE(kalto.click("Ligar")) << context();
    const auto answered = bob.waitEvent("CALL_ESTABLISHED", 10s);
    ASSERT_TRUE(answered) << bob.logText() << sipLog() << context();
    EXPECT_NE(answered->peerUri.find("1001"), std::string::npos) << answered->json;
    ASSERT_TRUE(kalto.waitState("call", [](const QString& c) { return c == "Em chamada · 1002"; }))
        << "call line: " << kalto.state("call").toStdString() << context();
    EXPECT_TRUE(kalto.waitContains("buttons", "Ligar=off Atender=hidden Recusar=hidden Desligar=on"))
        << kalto.state("buttons").toStdString();
    kalto.screenshot("outgoing-call");
    // Talk a moment, so that the recent call lasts at least a second.
    const QDeadlineTimer talk(1200);
    while (!talk.hasExpired())
        kalto.waitContains("call", "encerrada", int(talk.remainingTime()));
    ASSERT_EQ(kalto.state("call"), "Em chamada · 1002") << "the call ended by itself" << context();
    ASSERT_TRUE(kalto.click("Desligar")) << context();
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 10s)) << bob.logText() << sipLog() << context();
    ASSERT_TRUE(kalto.waitState("call", [](const QString& c) { return c == "Chamada encerrada · 1002"; }))
        << "call line: " << kalto.state("call").toStdString() << context();
    EXPECT_TRUE(kalto.waitContains("buttons", "Ligar=on")) << kalto.state("buttons").toStdString();

    // The call is in the recent calls.
    ASSERT_TRUE(kalto.click("Recentes")) << context();
    EXPECT_TRUE(kalto.waitState("page", [](const QString& p) { return p == "2"; })) << context();
    ASSERT_TRUE(kalto.waitState("recents", [](const QString& r) { return r.startsWith("1 "); }))
        << "recents: " << kalto.state("recents").toStdString();
    {
        const auto rows = recentRows(kalto.state("recents"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].peer, "1002");
        EXPECT_EQ(rows[0].label, "Efetuada");
        EXPECT_GE(rows[0].seconds, 1);
        EXPECT_LE(rows[0].seconds, 30);
    }
    kalto.screenshot("recents-outgoing");

    // An incoming call from the remote phone, answered in the window; the window shows the
    // phone page by itself.
    bob.clearEvents();
    ASSERT_TRUE(bob.dial("1001").ok) << bob.logText();
    ASSERT_TRUE(kalto.waitContains("call", "Chamada recebida"))
        << "call line: " << kalto.state("call").toStdString() << bob.logText() << context();
    EXPECT_TRUE(kalto.waitState("page", [](const QString& p) { return p == "0"; })) << context();
    EXPECT_TRUE(kalto.waitContains("buttons", "Atender=on Recusar=on"))
        << kalto.state("buttons").toStdString();
    kalto.screenshot("incoming-call");
    ASSERT_TRUE(kalto.click("Atender")) << context();
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10s)) << bob.logText() << sipLog() << context();
    ASSERT_TRUE(kalto.waitContains("call", "Em chamada"))
        << "call line: " << kalto.state("call").toStdString() << context();
    EXPECT_TRUE(kalto.waitContains("buttons", "Atender=hidden Recusar=hidden Desligar=on"))
        << kalto.state("buttons").toStdString();
    kalto.screenshot("incoming-answered");
    ASSERT_TRUE(bob.hangup().ok) << bob.logText();
    ASSERT_TRUE(kalto.waitContains("call", "Chamada encerrada"))
        << "call line: " << kalto.state("call").toStdString() << context();
    ASSERT_TRUE(kalto.waitState("recents", [](const QString& r) { return r.startsWith("2 "); }))
        << "recents: " << kalto.state("recents").toStdString();
    {
        const auto rows = recentRows(kalto.state("recents"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_TRUE(rows[0].peer.contains("1002")) << rows[0].peer.toStdString();
        EXPECT_EQ(rows[0].label, "Recebida");
        EXPECT_EQ(rows[1].label, "Efetuada");
    }

    // Sign-out; a confirmation, should the program ask for one, is accepted.
    ASSERT_TRUE(kalto.click("Sair da conta")) << context();
    bool confirmed = false;
    const bool signedOut = kalto.waitState(
        "status",
        [&](const QString& s) {
            if (kalto.state("messagebox").contains("Sair da conta") && !confirmed) {
                confirmed = true;
                kalto.command("box yes");
            }
            return s == "Sessão encerrada.";
        },
        kStepMs);
    ASSERT_TRUE(signedOut) << "status: " << kalto.state("status").toStdString() << context();
    EXPECT_TRUE(kalto.waitEquals("account", "Entre na sua conta")) << kalto.state("account").toStdString();
    EXPECT_TRUE(kalto.waitEquals("call", "Nenhuma chamada em andamento"))
        << kalto.state("call").toStdString();
    EXPECT_TRUE(kalto.waitContains("buttons", "Entrar na Kalto=on Ligar=off"))
        << kalto.state("buttons").toStdString();
    EXPECT_TRUE(kalto.waitState("recents", [](const QString& r) { return r.startsWith("0"); }))
        << "recents: " << kalto.state("recents").toStdString();
    EXPECT_TRUE(kamailio.waitRegistered("1001", false)) << "the extension stayed registered after sign-out";
    EXPECT_TRUE(waitStoredRefreshToken([](const QString& token) { return token.isEmpty(); }))
        << "the refresh token stayed in the keychain after sign-out";
    kalto.screenshot("signed-out");

    // Quitting ends the program cleanly: the SIP stack is shut down and the process exits.
    ASSERT_TRUE(kalto.command("quit"));
    EXPECT_EQ(kalto.finish(10000), 0) << context();
    // KALTO_E2E_VERBOSE=1 shows everything the program wrote, also when the test passes.
    if (qEnvironmentVariableIsSet("KALTO_E2E_VERBOSE"))
        std::cout << context() << std::endl;
}

// The chat identity the chat platform fake accepts, in the account preferences the sign-in reads.
void giveChatIdentity(kalto::test::ProviderFake& provider) {
    QJsonObject preferences = provider.state().value("config").toObject().value("preferences").toObject();
    preferences.insert("chat",
                       QJsonObject{{"chatUserId", 7},
                                   {"tovuSessionId", "sid-e2e"},
                                   {"tovuSessionCookie", "connect.sid=s%3Ae2e.sig; Path=/; HttpOnly"}});
    ASSERT_TRUE(provider.configure({{"preferences", preferences}}));
    ASSERT_TRUE(provider.unscript("exchange-device-code"));
}

// The conversations screen of the real program after a browser sign-in: the account's preferences
// name a chat identity that the chat platform accepts, and the platform holds a conversation, a
// contact, a group and two support tickets. No SIP peer is needed here.
TEST_F(EndToEnd, SignInListsTheChatPlatformsConversationsAndTickets) {
    kalto::test::ChatPlatformFake chat(provider);
    ASSERT_TRUE(chat.acceptSession("7", "sid-e2e", "s%3Ae2e.sig"));
    ASSERT_TRUE(chat.addConversation(
        {{"id", 3}, {"name", "Ana Souza"}, {"content", "Bom dia"}, {"datetime", "2026-12-01 10:00"}}));
    ASSERT_TRUE(chat.addContact({{"id", 3}, {"name", "Ana Souza"}, {"phone", "2001"}}));
    ASSERT_TRUE(chat.addGroup({{"id", 8}, {"name", "Equipe Vendas"}}));
    ASSERT_TRUE(chat.addTicket({{"list", "awaiting"}, {"id", 4}, {"name", "Cliente na fila"}}));
    ASSERT_TRUE(
        chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "Cliente atendido"}, {"state", 1}}));
    ASSERT_TRUE(chat.setQueue(1, 0));
    ASSERT_NO_FATAL_FAILURE(giveChatIdentity(provider));

    Kalto kalto(kaltoEnvironment(), work.filePath(QStringLiteral("kalto-stderr.log")));
    auto context = [&] { return "\n--- kalto ---\n" + kalto.output() + kalto.stacks(); };
    ASSERT_NO_FATAL_FAILURE(signInToConversations(kalto, context));
    EXPECT_TRUE(kalto.waitEquals("page", "1"));
    ASSERT_TRUE(kalto.waitState("conversations",
                                [](const QString& list) {
                                    return list.startsWith("2 ") && list.contains("Ana Souza\nBom dia") &&
                                           list.contains("Equipe Vendas");
                                }))
        << "conversations: " << kalto.state("conversations").toStdString() << context();
    EXPECT_TRUE(kalto.waitEquals("chatheader", "2 itens · atualizado agora"))
        << kalto.state("chatheader").toStdString();
    kalto.screenshot("conversations");

    ASSERT_TRUE(kalto.click("Atendimento")) << context();
    ASSERT_TRUE(kalto.waitState("conversations",
                                [](const QString& list) {
                                    return list.startsWith("2 ") && list.contains("Cliente na fila") &&
                                           list.contains("Cliente atendido");
                                }))
        << "support: " << kalto.state("conversations").toStdString() << context();
    EXPECT_TRUE(kalto.waitEquals("chatheader", "2 itens · atualizado agora"))
        << kalto.state("chatheader").toStdString();
    kalto.screenshot("support");

    // Every read went to the chat host with the chat identity of the preferences.
    const QJsonArray reads = chat.requests("supports-awaiting");
    ASSERT_FALSE(reads.isEmpty());
    const QJsonObject headers = reads[0].toObject().value("headers").toObject();
    EXPECT_EQ(headers.value("cookie").toString(), "connect.sid=s%3Ae2e.sig");
    EXPECT_EQ(headers.value("tovusessionid").toString(), "sid-e2e");

    ASSERT_TRUE(kalto.command("quit"));
    EXPECT_EQ(kalto.finish(10000), 0) << context();
}

// A desktop logout sends SIGTERM: the program quits as from its own menu, so the registrar is
// left without the extension's binding instead of forking calls to a dead address.
TEST_F(EndToEnd, TerminationSignalUnregistersBeforeTheProgramEnds) {
    Kamailio kamailio;
    Kalto kalto(kaltoEnvironment(), work.filePath(QStringLiteral("kalto-stderr.log")));
    auto context = [&] { return "\n--- kalto ---\n" + kalto.output() + kalto.stacks(); };
    ASSERT_TRUE(kalto.waitContains("buttons", "Entrar na Kalto=on", kStartMs)) << context();

    ASSERT_TRUE(kalto.click("Entrar na Kalto")) << context();
    ASSERT_FALSE(waitForOpenedUrl(urlFile, kStepMs).isEmpty()) << context();
    ASSERT_TRUE(provider.unscript("exchange-device-code"));
    ASSERT_TRUE(kalto.waitEquals("status", "Telefone conectado · Ramal 1001", kSignInMs)) << context();
    ASSERT_TRUE(kamailio.waitRegistered("1001"));

    kalto.signal(SIGTERM);
    EXPECT_EQ(kalto.finish(10000), 0) << context();
    EXPECT_TRUE(kamailio.contacts("1001").empty()) << "the binding outlived the program";
}

// The live conversation of the real program: the user opens a conversation, types and sends a
// message and sees the platform confirm it; a message the platform pushes over the socket appears
// without any reload by the user; a socket the platform drops comes back on its own.
TEST_F(EndToEnd, ChatMessagesTravelBothWaysOverTheLiveSocket) {
    kalto::test::ChatPlatformFake chat(provider);
    ASSERT_TRUE(chat.acceptSession("7", "sid-e2e", "s%3Ae2e.sig"));
    ASSERT_TRUE(chat.addConversation({{"id", 3}, {"name", "Ana Souza"}, {"content", "Bom dia"}}));
    ASSERT_TRUE(chat.addMessage("direct:3", {{"id", 1}, {"userId", 3}, {"content", "Bom dia"}}));
    ASSERT_NO_FATAL_FAILURE(giveChatIdentity(provider));

    Kalto kalto(kaltoEnvironment(), work.filePath(QStringLiteral("kalto-stderr.log")));
    auto context = [&] { return "\n--- kalto ---\n" + kalto.output() + kalto.stacks(); };
    ASSERT_NO_FATAL_FAILURE(openAnasConversation(kalto, context));

    ASSERT_TRUE(kalto.command("type Boa tarde, Ana")) << context();
    ASSERT_TRUE(kalto.click("Enviar")) << context();
    ASSERT_TRUE(kalto.waitEquals("chatstatus", "Mensagem confirmada pelo servidor")) << context();
    ASSERT_TRUE(kalto.waitState("history", historyHas("Boa tarde, Ana"))) << context();
    kalto.screenshot("chat-sent");

    // Pushed by the platform; the user reloads nothing.
    ASSERT_TRUE(chat.pushMessage("direct:3", 3, "Chegou pelo socket"));
    ASSERT_TRUE(kalto.waitState("history", historyHas("Chegou pelo socket"))) << context();

    // The platform drops the connection; the program reconnects after its first delay (5 s).
    ASSERT_TRUE(chat.socket("drop", {{"how", "destroy"}}));
    ASSERT_TRUE(kalto.waitEquals("chatstatus", "Chat desconectado. Tentando reconectar…")) << context();
    ASSERT_TRUE(kalto.waitEquals("chatstatus", "Chat conectado", 15000)) << context();
    ASSERT_TRUE(chat.pushMessage("direct:3", 3, "De volta"));
    ASSERT_TRUE(kalto.waitState("history", historyHas("De volta"))) << context();
    kalto.screenshot("chat-reconnected");

    ASSERT_TRUE(kalto.command("quit"));
    EXPECT_EQ(kalto.finish(10000), 0) << context();
}

// Retries a step that depends on the program catching up (a dialog opening, a button enabling),
// within one step's bounded time.
bool until(const std::function<bool()>& step) {
    const QDeadlineTimer deadline(kStepMs);
    while (!step()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// The user attaches a file through the file dialog and sends it: the platform receives the file as
// a multipart upload and confirms the message; the file's link in the history then downloads it
// through the save dialog into the downloads folder.
TEST_F(EndToEnd, AnAttachedFileIsSentAndDownloadedIntoTheDownloadsFolder) {
    kalto::test::ChatPlatformFake chat(provider);
    ASSERT_TRUE(chat.acceptSession("7", "sid-e2e", "s%3Ae2e.sig"));
    ASSERT_TRUE(chat.addConversation({{"id", 3}, {"name", "Ana Souza"}, {"content", "Bom dia"}}));
    ASSERT_TRUE(chat.addMessage("direct:3", {{"id", 1}, {"userId", 3}, {"content", "Bom dia"}}));
    ASSERT_NO_FATAL_FAILURE(giveChatIdentity(provider));
    const QString source = work.filePath(QStringLiteral("proposta.txt"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("proposta comercial\n"), 19);
    }
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    ASSERT_TRUE(QDir().mkpath(downloads));
    const QString target =
        QDir(downloads).filePath(QStringLiteral("kalto-e2e-%1.txt").arg(QCoreApplication::applicationPid()));
    QFile::remove(target);
    const auto removeTarget = qScopeGuard([&] { QFile::remove(target); });

    Kalto kalto(kaltoEnvironment(), work.filePath(QStringLiteral("kalto-stderr.log")));
    auto context = [&] { return "\n--- kalto ---\n" + kalto.output() + kalto.stacks(); };
    ASSERT_NO_FATAL_FAILURE(openAnasConversation(kalto, context));

    ASSERT_TRUE(kalto.click("Anexar")) << context();
    ASSERT_TRUE(until([&] { return kalto.command("file " + source); })) << context();
    ASSERT_TRUE(kalto.command("type Segue a proposta")) << context();
    ASSERT_TRUE(until([&] { return kalto.command("click Enviar"); })) << context();
    ASSERT_TRUE(kalto.waitEquals("chatstatus", "Mensagem confirmada pelo servidor", 15000)) << context();
    ASSERT_TRUE(kalto.waitState("history", historyHas("proposta.txt — Baixar"))) << context();
    kalto.screenshot("attachment-sent");

    const QJsonArray uploads = chat.requests("upload");
    ASSERT_EQ(uploads.size(), 1);
    const QJsonArray parts = uploads[0].toObject().value("multipart").toArray();
    ASSERT_FALSE(parts.isEmpty()) << uploads[0].toObject().value("multipartError").toString().toStdString();
    const QJsonObject file = parts[0].toObject();
    EXPECT_EQ(QJsonDocument::fromJson(file.value("filename").toString().toUtf8()).object().value("fileName"),
              "proposta.txt");
    EXPECT_EQ(file.value("data").toString(), "proposta comercial\n");

    ASSERT_TRUE(kalto.command("link 📎 proposta.txt")) << context();
    ASSERT_TRUE(until([&] { return kalto.command("file " + target); })) << context();
    // Bounded more loosely than a step: under a loaded machine the dialog and the save take longer.
    ASSERT_TRUE(kalto.waitEquals("chatstatus", "Anexo salvo.", 20000)) << context();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly))
        << target.toStdString() << " holds " << QDir(downloads).entryList(QDir::Files).join(' ').toStdString()
        << context();
    EXPECT_EQ(saved.readAll(), QByteArray("0123456789abcdef"));
    ASSERT_FALSE(chat.requests("download").isEmpty());

    ASSERT_TRUE(kalto.command("quit"));
    EXPECT_EQ(kalto.finish(10000), 0) << context();
}

// An attendant takes the next ticket waiting in the queue and, after answering the confirmation
// box, finishes it; the platform moves the ticket to its started list and then to its finished one.
TEST_F(EndToEnd, AnAttendantTakesATicketFromTheQueueAndFinishesIt) {
    kalto::test::ChatPlatformFake chat(provider);
    ASSERT_TRUE(chat.acceptSession("7", "sid-e2e", "s%3Ae2e.sig"));
    ASSERT_TRUE(chat.addTicket({{"list", "awaiting"}, {"id", 4}, {"name", "Cliente na fila"}}));
    ASSERT_TRUE(
        chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "Cliente atendido"}, {"state", 1}}));
    ASSERT_TRUE(chat.setQueue(1, 0));
    ASSERT_TRUE(chat.setAttendant(true, 0));
    ASSERT_NO_FATAL_FAILURE(giveChatIdentity(provider));
    auto body = [&](qsizetype i) {
        const QJsonArray writes = chat.requests("support-set-state");
        return i < writes.size()
                   ? QJsonDocument::fromJson(writes[i].toObject().value("body").toString().toUtf8()).object()
                   : QJsonObject();
    };

    Kalto kalto(kaltoEnvironment(), work.filePath(QStringLiteral("kalto-stderr.log")));
    auto context = [&] { return "\n--- kalto ---\n" + kalto.output() + kalto.stacks(); };
    ASSERT_NO_FATAL_FAILURE(signInToConversations(kalto, context));
    ASSERT_TRUE(kalto.click("Atendimento")) << context();
    ASSERT_TRUE(kalto.waitState("conversations", [](const QString& list) {
        return list.contains("Cliente atendido") && list.contains("Cliente na fila");
    })) << context();
    ASSERT_TRUE(kalto.waitContains("chatbuttons", "Assumir próximo=on"))
        << kalto.state("chatbuttons").toStdString() << context();

    ASSERT_TRUE(kalto.click("Assumir próximo")) << context();
    ASSERT_TRUE(kalto.waitEquals("chatstatus", "Próximo atendimento assumido. Atualizando a lista…"))
        << context();
    EXPECT_EQ(body(0), (QJsonObject{{"next", true}, {"state", "1"}, {"current_state", "0"}}));
    ASSERT_TRUE(kalto.command("select Cliente na fila")) << context();
    // Once the reloaded list has it among the started tickets it can no longer be taken, only finished.
    ASSERT_TRUE(kalto.waitState("chatbuttons",
                                [](const QString& buttons) {
                                    return buttons.contains("Assumir=off") &&
                                           buttons.contains("Finalizar=on");
                                }))
        << kalto.state("chatbuttons").toStdString() << context();
    kalto.screenshot("ticket-taken");
    ASSERT_TRUE(kalto.click("Finalizar")) << context();
    ASSERT_TRUE(kalto.waitState("messagebox", [](const QString& box) {
        return box.contains("title=Finalizar atendimento") && box.contains("Cliente na fila");
    })) << context();
    ASSERT_TRUE(kalto.command("box yes")) << context();
    ASSERT_TRUE(until([&] { return !body(1).isEmpty(); })) << context();
    EXPECT_EQ(body(1), (QJsonObject{{"id", "4"}, {"state", "2"}, {"current_state", "1"}}));
    // The reloaded list shows the ticket finished: its claim button says so and nothing is left to do.
    ASSERT_TRUE(kalto.waitContains("chatbuttons", "Finalizado=off Finalizar=off"))
        << kalto.state("chatbuttons").toStdString() << context();
    kalto.screenshot("ticket-finished");

    ASSERT_TRUE(kalto.command("quit"));
    EXPECT_EQ(kalto.finish(10000), 0) << context();
}

// A PulseAudio server of the test's own (PipeWire's, over the isolated run's PipeWire and its null
// sink), which the program is pointed at: the test stalls, kills and restarts it while the
// isolated run's own server, through which the test listens, goes on.
class SoundServer {
public:
    explicit SoundServer(const QString& directory) : runtime(directory + QStringLiteral("/pulse")) {}
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;
    ~SoundServer() { kill(); }

    QString address() const { return QStringLiteral("unix:") + runtime + QStringLiteral("/native"); }

    // Starts it and waits until it answers.
    bool start(QString* error) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), qEnvironmentVariable("KALTO_AUDIO_BUS"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(runtime + QStringLiteral(".log"), QIODevice::Append);
        process.start(QStringLiteral("pipewire-pulse"), {});
        if (!process.waitForStarted(kStepMs)) {
            *error = process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(kStepMs);
        while (!answers()) {
            if (deadline.hasExpired() || process.state() != QProcess::Running) {
                *error = QStringLiteral("pipewire-pulse does not answer");
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }
    void pause() { ::kill(pid_t(process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(process.processId()), SIGCONT); }
    // At once, as a crash would.
    void kill() {
        if (process.state() == QProcess::NotRunning)
            return;
        resume();
        process.kill();
        process.waitForFinished(kStepMs);
    }

    // Waits until the server names `sink` as the default output.
    bool waitForDefaultSink(const QString& sink) {
        const QDeadlineTimer deadline(kStepMs);
        while (!info().contains(QStringLiteral("Default Sink: ") + sink + QLatin1Char('\n'))) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        return true;
    }

private:
    bool answers() { return !info().isEmpty(); }

    // What `pactl info` says, empty when the server does not answer.
    QString info() {
        QProcess pactl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), address());
        pactl.setProcessEnvironment(env);
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        if (!pactl.waitForFinished(kStepMs) || pactl.exitStatus() != QProcess::NormalExit ||
            pactl.exitCode() != 0)
            return QString();
        return QString::fromUtf8(pactl.readAllStandardOutput());
    }

    QString runtime;
    QProcess process;
};

// Listens to a sink through the isolated run's PulseAudio server: what reaches it, as 8 kHz mono.
class SinkRecorder {
public:
    explicit SinkRecorder(const QString& sink) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral("parecord"),
                      {QStringLiteral("--device=") + sink + QStringLiteral(".monitor"),
                       QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                       QStringLiteral("--channels=1"), QStringLiteral("--rate=8000"),
                       QStringLiteral("--latency-msec=50")});
        process.waitForStarted(kStepMs);
    }
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;
    ~SinkRecorder() {
        process.kill();
        process.waitForFinished(kStepMs);
    }

    // Waits until a quarter of a second of sound (not silence) has reached the sink since the
    // last call.
    bool waitForSound(int timeoutMs = kStepMs) {
        while (process.waitForReadyRead(0))
            process.readAllStandardOutput();
        int loud = 0;
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const QByteArray samples = process.readAllStandardOutput();
            for (qsizetype i = 0; i + 1 < samples.size(); i += 2) {
                const auto sample = qint16(quint8(samples[i]) | quint8(samples[i + 1]) << 8);
                loud += (sample > 1000 || sample < -1000) ? 1 : 0;
            }
            if (loud >= 2000)
                return true;
            if (deadline.hasExpired() || process.state() != QProcess::Running)
                return false;
            process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

private:
    QProcess process;
};

// The program's streams on the isolated run's PulseAudio server, with the sink each plays on.
QString soundStreams() {
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
    pactl.waitForFinished(kStepMs);
    return QString::fromUtf8(pactl.readAllStandardOutput());
}

// What a failure of a sound test shows: the program, its threads and its sound streams.
std::string soundContext(Kalto& kalto) {
    return "\n--- kalto ---\n" + kalto.output() + kalto.stacks() + "\n--- streams ---\n" +
           soundStreams().toStdString();
}

// The ring tone of the real program, heard on the isolated run's null sink: the program plays
// through a PulseAudio server of the test's own, which the test stalls, kills and restarts, and
// it is called by a baresip phone through Kamailio. The session, signed in once through the
// browser, is restored from the keychain by every later start.
class Ring : public EndToEnd {
protected:
    explicit Ring(KamailioOptions options = {}) : kamailio(std::move(options)) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EndToEnd::SetUp());
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
        ASSERT_TRUE(bob.waitEvent("REGISTER_OK")) << bob.logText();
        ASSERT_TRUE(provider.unscript("exchange-device-code"));
    }

    QProcessEnvironment ringEnvironment() const {
        QProcessEnvironment env = kaltoEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), server.address());
        return env;
    }

    // A program signed in and registered, through the browser the first time.
    std::unique_ptr<Kalto> startSignedIn() {
        auto kalto = std::make_unique<Kalto>(
            ringEnvironment(), work.filePath(QStringLiteral("kalto-stderr-%1.log").arg(++starts)));
        if (starts == 1) {
            EXPECT_TRUE(kalto->waitContains("buttons", "Entrar na Kalto=on", kStartMs)) << context(*kalto);
            EXPECT_TRUE(kalto->click("Entrar na Kalto")) << context(*kalto);
        }
        EXPECT_TRUE(kalto->waitEquals("status", "Telefone conectado · Ramal 1001", kSignInMs))
            << context(*kalto);
        return kalto;
    }

    // bob calls; the window shows the call and rings.
    void ring(Kalto& kalto) {
        bob.clearEvents();
        ASSERT_TRUE(bob.dial("1001").ok) << bob.logText();
        ASSERT_TRUE(kalto.waitContains("call", "Chamada recebida")) << bob.logText() << context(kalto);
        ASSERT_TRUE(kalto.waitState("ringing", [](const QString& r) { return r.endsWith(" 1"); }))
            << context(kalto);
    }

    // bob gives up; the window shows the call ended and the ring stops.
    void hangUp(Kalto& kalto) {
        ASSERT_TRUE(bob.hangup().ok) << bob.logText();
        ASSERT_TRUE(kalto.waitContains("call", "Chamada encerrada")) << context(kalto);
        ASSERT_TRUE(kalto.waitState("ringing", [](const QString& r) { return r.endsWith(" 0"); }))
            << context(kalto);
    }

    // The desktop's logout: the program must end at once and cleanly, the ring stopped first.
    void terminate(Kalto& kalto) {
        kalto.signal(SIGTERM);
        EXPECT_EQ(kalto.finish(10000), 0) << context(kalto);
        EXPECT_TRUE(kalto.state("ringing").endsWith(" 0")) << "the ring was never stopped" << context(kalto);
        EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 10s)) << bob.logText();
    }

    // A ring is heard; the server stalls (from `stalled` on) and the call ends; the next call rings.
    void ringAfterTheServerStalls(Kalto& kalto, QElapsedTimer& stalled) {
        ASSERT_NO_FATAL_FAILURE(ring(kalto));
        ASSERT_TRUE(nullSink.waitForSound()) << "the ring tone never reached the sink" << context(kalto);
        server.pause();
        stalled.start();
        ASSERT_NO_FATAL_FAILURE(hangUp(kalto));
        ASSERT_NO_FATAL_FAILURE(ring(kalto));
    }

    // The server answers 35 s after it stalled, past libpulse's 30 s, and the ring is then heard.
    void expectTheRingOnceTheServerAnswers(Kalto& kalto, const QElapsedTimer& stalled, int timeoutMs) {
        QThread::msleep(ulong(std::max<qint64>(0, 35000 - stalled.elapsed())));
        server.resume();
        QElapsedTimer woken;
        woken.start();
        EXPECT_TRUE(nullSink.waitForSound(timeoutMs))
            << "the ring stayed silent once the server answered" << context(kalto);
        std::cout << "the ring was heard " << woken.elapsed() << " ms after the server answered" << std::endl;
    }

    std::string context(Kalto& kalto) { return soundContext(kalto); }

    Kamailio kamailio;
    Baresip bob{{.user = "1002"}};
    SoundServer server{work.path()};
    SinkRecorder nullSink{QStringLiteral("kalto-null-sink")};
    int starts = 0;
};

// The sink is released before the program ends, whenever the quit comes: a sink destroyed while
// it plays aborted the program now and then, so the quit is tried many times.
TEST_F(Ring, QuittingWhileItRingsEndsCleanly) {
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
        SCOPED_TRACE(run);
        const std::unique_ptr<Kalto> kalto = startSignedIn();
        ASSERT_NO_FATAL_FAILURE(ring(*kalto));
        ASSERT_TRUE(nullSink.waitForSound()) << "the ring tone never reached the sink" << context(*kalto);
        ASSERT_NO_FATAL_FAILURE(terminate(*kalto));
    }
}

// A sound server that stops answering may silence the ring, but the next call is still shown and
// rings in the window, and the program still quits at once.
TEST_F(Ring, AStalledSoundServerNeitherHidesACallNorHoldsUpTheQuit) {
    const std::unique_ptr<Kalto> kalto = startSignedIn();
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    ASSERT_TRUE(nullSink.waitForSound()) << "the ring tone never reached the sink" << context(*kalto);
    server.pause();
    ASSERT_NO_FATAL_FAILURE(hangUp(*kalto));
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    EXPECT_TRUE(kalto->waitContains("buttons", "Atender=on Recusar=on")) << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(terminate(*kalto));
}

// Once the stalled server answers again, so does the ring.
TEST_F(Ring, TheRingSoundsAgainOnceTheStalledServerAnswers) {
    const std::unique_ptr<Kalto> kalto = startSignedIn();
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    server.pause();
    ASSERT_NO_FATAL_FAILURE(hangUp(*kalto));
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    server.resume();
    EXPECT_TRUE(nullSink.waitForSound()) << "the ring stayed silent" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(hangUp(*kalto));
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    EXPECT_TRUE(nullSink.waitForSound()) << "the next ring is silent" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(terminate(*kalto));
}

// The server hangs longer than libpulse waits for an answer, so a ring started early in the stall
// can never start its stream; a ring started later in the stall is heard once the server answers,
// and so is the next one.
TEST_F(Ring, ARingDuringALastingStallSoundsOnceTheServerAnswers) {
    const std::unique_ptr<Kalto> kalto = startSignedIn();
    QElapsedTimer stalled;
    ASSERT_NO_FATAL_FAILURE(ringAfterTheServerStalls(*kalto, stalled));
    // Unanswered, the call ends by itself (the proxy's 30 s), with the stall still on.
    ASSERT_TRUE(kalto->waitContains("call", "Chamada encerrada", 40000)) << context(*kalto);
    ASSERT_LT(stalled.elapsed(), 34000) << "the call ended too late to ring again during the stall";
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    expectTheRingOnceTheServerAnswers(*kalto, stalled, 20000);
    ASSERT_NO_FATAL_FAILURE(hangUp(*kalto));
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    EXPECT_TRUE(nullSink.waitForSound()) << "the next ring is silent" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(terminate(*kalto));
}

// Calls that ring for a minute before the proxy gives up on them.
class RingLongCall : public Ring {
protected:
    RingLongCall() : Ring({.inviteTimeoutMs = 60000}) {}
};

// A ring starts early in a stall longer than libpulse waits for an answer, so its stream can never
// start; the call still rings when the server answers, and the ring is heard then.
TEST_F(RingLongCall, ARingHeldThroughALastingStallIsHeardOnceTheServerAnswers) {
    const std::unique_ptr<Kalto> kalto = startSignedIn();
    QElapsedTimer stalled;
    ASSERT_NO_FATAL_FAILURE(ringAfterTheServerStalls(*kalto, stalled));
    expectTheRingOnceTheServerAnswers(*kalto, stalled, 10000);
    EXPECT_TRUE(kalto->state("call").contains("Chamada recebida"))
        << "the call ended before" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(terminate(*kalto));
}

// A sound server that ends during a ring and comes back: the ring sounds again, and every later
// ring plays on the default output of its moment.
TEST_F(Ring, TheRingComesBackWithTheSoundServerAndFollowsTheDefaultOutput) {
    const std::unique_ptr<Kalto> kalto = startSignedIn();
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    ASSERT_TRUE(nullSink.waitForSound()) << "the ring tone never reached the sink" << context(*kalto);
    server.kill();
    QString error;
    ASSERT_TRUE(server.start(&error)) << error.toStdString();
    EXPECT_TRUE(nullSink.waitForSound()) << "the ring did not come back with the server" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(hangUp(*kalto));
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    EXPECT_TRUE(nullSink.waitForSound()) << "the next ring is silent" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(hangUp(*kalto));

    // A headset made the default output between two calls.
    ASSERT_TRUE(runShell(QStringLiteral("pactl load-module module-null-sink sink_name=kalto-headset && "
                                        "pactl set-default-sink kalto-headset"),
                         {}, &error))
        << error.toStdString();
    const auto unload = qScopeGuard([] {
        QString ignored;
        runShell(QStringLiteral("pactl unload-module module-null-sink"), {}, &ignored);
    });
    // As the program's server sees it.
    ASSERT_TRUE(server.waitForDefaultSink(QStringLiteral("kalto-headset")));
    SinkRecorder headset(QStringLiteral("kalto-headset"));
    ASSERT_NO_FATAL_FAILURE(ring(*kalto));
    EXPECT_TRUE(headset.waitForSound()) << "the ring is not on the default output" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(terminate(*kalto));
}

// 16-bit mono PCM at 8 kHz as a WAV file.
QByteArray wavFile(const QByteArray& pcm) {
    const quint32 rate = 8000;
    QByteArray wav("RIFF");
    const auto u32 = [&](quint32 v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](quint16 v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    u32(quint32(36 + pcm.size()));
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav += "data";
    u32(quint32(pcm.size()));
    return wav + pcm;
}

// A second of silence as a WAV file: an audio draft to preview.
QByteArray silentWav() {
    return wavFile(QByteArray(8000 * 2, '\0'));
}

// The conversations screen's sound while the program's sound server hangs (stopped with SIGSTOP),
// once after a good recording and preview, once before the program's first use of sound: the
// window never waits for the server, a recording that cannot start says why and lets the user try
// again, and the program quits within its bound, at once once its window is gone, and cleanly.
class StalledSound : public EndToEnd {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EndToEnd::SetUp());
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
        ASSERT_TRUE(chat.acceptSession("7", "sid-e2e", "s%3Ae2e.sig"));
        ASSERT_TRUE(chat.addConversation({{"id", 3}, {"name", "Ana Souza"}, {"content", "Bom dia"}}));
        ASSERT_TRUE(chat.addConversation({{"id", 5}, {"name", "Bruno Lima"}, {"content", "Olá"}}));
        ASSERT_TRUE(chat.addMessage("direct:3", {{"id", 1}, {"userId", 3}, {"content", "Bom dia"}}));
        ASSERT_NO_FATAL_FAILURE(giveChatIdentity(provider));
        QFile wav(work.filePath(QStringLiteral("voz.wav")));
        ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
        ASSERT_EQ(wav.write(silentWav()), 36 + 8 + 16000);
    }

    // Signed in, registered, on Ana Souza's conversation, with the program's sound on `server`.
    std::unique_ptr<Kalto> openConversation() {
        QProcessEnvironment env = kaltoEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), server.address());
        auto kalto = std::make_unique<Kalto>(env, work.filePath(QStringLiteral("kalto-stderr.log")));
        const auto context = [&] { return this->context(*kalto); };
        [&] {
            ASSERT_NO_FATAL_FAILURE(signInToConversations(*kalto, context));
            ASSERT_TRUE(kalto->waitEquals("status", "Telefone conectado · Ramal 1001", kSignInMs))
                << context();
            ASSERT_TRUE(kalto->waitState("conversations", [](const QString& l) {
                return l.startsWith("2 ");
            })) << context();
            ASSERT_TRUE(kalto->command("select Ana Souza")) << context();
            ASSERT_TRUE(kalto->waitState("history", historyHas("Bom dia"))) << context();
            ASSERT_TRUE(kalto->waitContains("attachbuttons", "Gravar áudio=on")) << context();
        }();
        return kalto;
    }

    // Does `step` and then asks how long the program's event loop stood still meanwhile: the click
    // itself runs in the program after the probe answered it.
    void expectWindowAnswers(Kalto& kalto, const char* what, const std::function<void()>& step) {
        ASSERT_TRUE(kalto.command("held")) << context(kalto);
        step();
        QString why;
        ASSERT_TRUE(kalto.command("held", &why)) << what << ": " << why.toStdString() << context(kalto);
        EXPECT_LT(kalto.state("held").toInt(), kWindowStillMs)
            << what << ": the window stood still" << context(kalto);
    }

    void click(Kalto& kalto, const QString& button) {
        EXPECT_TRUE(kalto.command(QStringLiteral("click ") + button)) << context(kalto);
    }

    // A press, a stop after 2 s, leaving the conversation and coming back, a second press, a
    // preview's play and stop, each answered at once; each recording ends with its reason; then
    // the program's own quit path.
    void useSoundWhileTheServerHangs(Kalto& kalto) {
        const QString cannotRecord =
            QStringLiteral("Não foi possível gravar. Verifique o microfone e tente novamente.");
        server.pause();

        expectWindowAnswers(kalto, "first press", [&] { click(kalto, QStringLiteral("Gravar áudio")); });
        EXPECT_TRUE(kalto.waitContains("attachbuttons", "Parar gravação=on")) << context(kalto);
        QThread::msleep(2000);
        expectWindowAnswers(kalto, "stop", [&] { click(kalto, QStringLiteral("Parar*")); });
        EXPECT_TRUE(kalto.waitContains("attachbuttons", "Gravar áudio=on", kEndsOnScreenMs))
            << "the stop did not end the recording on screen" << context(kalto);
        EXPECT_TRUE(kalto.waitEquals("chatstatus", cannotRecord, kReasonMs)) << context(kalto);
        expectWindowAnswers(kalto, "leaving and coming back", [&] {
            EXPECT_TRUE(kalto.command("select Bruno Lima")) << context(kalto);
            EXPECT_TRUE(kalto.command("select Ana Souza")) << context(kalto);
        });

        // Never refused without a word: it records, or says why it cannot.
        expectWindowAnswers(kalto, "second press", [&] { click(kalto, QStringLiteral("Gravar áudio")); });
        EXPECT_TRUE(kalto.waitContains("attachbuttons", "Parar gravação=on")) << context(kalto);
        EXPECT_TRUE(kalto.waitContains("attachbuttons", "Gravar áudio=on", kReasonMs)) << context(kalto);
        EXPECT_EQ(kalto.state("chatstatus"), cannotRecord) << context(kalto);

        expectWindowAnswers(kalto, "preview", [&] { click(kalto, QStringLiteral("Ouvir")); });
        expectWindowAnswers(kalto, "preview stopped by leaving", [&] {
            EXPECT_TRUE(kalto.command("select Bruno Lima")) << context(kalto);
            EXPECT_TRUE(kalto.command("select Ana Souza")) << context(kalto);
        });

        QElapsedTimer quitting;
        quitting.start();
        kalto.signal(SIGTERM);
        EXPECT_EQ(kalto.finish(10000), 0) << context(kalto);
        const qint64 quitMs = quitting.elapsed();
        const qint64 afterWindowMs =
            (QDateTime::currentMSecsSinceEpoch() * 1000 - kalto.state("closed").toLongLong()) / 1000;
        std::cout << "quit in " << quitMs << " ms, " << afterWindowMs << " ms of it after the window closed"
                  << std::endl;
        EXPECT_LT(quitMs, kQuitBoundMs + kProcessSlackMs) << context(kalto);
        EXPECT_FALSE(kalto.state("closed").isEmpty()) << context(kalto);
        // A moment for each sound thread at the most; none for the audio library's teardown.
        EXPECT_LT(afterWindowMs, kProcessSlackMs + 500) << context(kalto);
    }

    // Once the server answers again, the sound backend connects again on its own: presses meanwhile
    // say why they cannot record, and one within 30 s records, on a fresh sound thread; its stop
    // gives a draft.
    void recordOnceTheServerAnswers(Kalto& kalto) {
        bool recorded = false;
        const QDeadlineTimer reconnected(30000);
        while (!recorded && !reconnected.hasExpired() && kalto.running()) {
            click(kalto, QStringLiteral("Gravar áudio"));
            recorded = kalto.waitContains("attachbuttons", "Parar · 1 s", 3000);
            if (!recorded && kalto.running()) {
                ASSERT_TRUE(kalto.waitContains("attachbuttons", "Gravar áudio=on", kReasonMs))
                    << context(kalto);
            }
        }
        ASSERT_TRUE(recorded) << "no press recorded once the server answered"
                              << (kalto.running() ? "" : " (the program ended)") << context(kalto);
        click(kalto, QStringLiteral("Parar*"));
        EXPECT_TRUE(kalto.waitContains("attachbuttons", "Ouvir=on", kStepMs)) << context(kalto);
    }

    std::string context(Kalto& kalto) { return soundContext(kalto); }

    // What counts as the window answering at once, on a loaded 2-core machine.
    static constexpr int kWindowStillMs = 1000;
    static constexpr int kEndsOnScreenMs = 1000;
    // The microphone's few seconds to open, and the probe's look.
    static constexpr int kReasonMs = 10000;
    static constexpr int kQuitBoundMs = 3000;
    static constexpr int kProcessSlackMs = 1000;

    Kamailio kamailio;
    kalto::test::ChatPlatformFake chat{provider};
    SoundServer server{work.path()};
};

TEST_F(StalledSound, AfterAGoodRecordingAndPreview) {
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());
    click(*kalto, QStringLiteral("Gravar áudio"));
    // Sound went into the file: the caption counts seconds.
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Parar · 1 s", kStepMs)) << context(*kalto);
    click(*kalto, QStringLiteral("Parar*"));
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Ouvir=on", kStepMs)) << context(*kalto);
    click(*kalto, QStringLiteral("Ouvir"));
    ASSERT_TRUE(until([&] { return soundStreams().contains(QStringLiteral("kalto"), Qt::CaseInsensitive); }))
        << "the preview never played" << context(*kalto);
    useSoundWhileTheServerHangs(*kalto);
}

// The server stalls before the program's first use of sound, longer than libpulse waits for it to
// answer a connection, then answers again: a press meanwhile says why it cannot record, and once
// the sound backend has connected again on its own, a press records on a fresh sound thread.
TEST_F(StalledSound, ALaterPressRecordsOnceTheServerAnswersAfterALastingStall) {
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());
    server.pause();
    QElapsedTimer stalled;
    stalled.start();
    click(*kalto, QStringLiteral("Gravar áudio"));
    ASSERT_TRUE(kalto->waitEquals(
        "chatstatus", QStringLiteral("Não foi possível gravar. Verifique o microfone e tente novamente."),
        kReasonMs))
        << context(*kalto);
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Gravar áudio=on")) << context(*kalto);
    // The fault lasts: past libpulse's 30 s for a connection.
    QThread::msleep(ulong(std::max<qint64>(0, 35000 - stalled.elapsed())));
    click(*kalto, QStringLiteral("Gravar áudio"));
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Gravar áudio=on", kReasonMs)) << context(*kalto);

    server.resume();
    ASSERT_NO_FATAL_FAILURE(recordOnceTheServerAnswers(*kalto));
    kalto->signal(SIGTERM);
    EXPECT_EQ(kalto->finish(10000), 0) << context(*kalto);
}

TEST_F(StalledSound, BeforeAnySound) {
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());
    // A draft to preview, from a file: nothing has reached the sound server yet.
    ASSERT_TRUE(kalto->click("Anexar")) << context(*kalto);
    ASSERT_TRUE(until([&] { return kalto->command("file " + work.filePath(QStringLiteral("voz.wav"))); }))
        << context(*kalto);
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Ouvir=on")) << context(*kalto);
    useSoundWhileTheServerHangs(*kalto);
}

// Three seconds of a loud 440 Hz tone as a WAV file: a draft whose preview can be heard.
QByteArray toneWav() {
    QByteArray pcm;
    for (int i = 0; i < 8000 * 3; ++i) {
        const auto sample = qint16(12000 * std::sin(2 * M_PI * 440 * i / 8000));
        pcm.append(reinterpret_cast<const char*>(&sample), 2);
    }
    return wavFile(pcm);
}

// Once the hung server answers, "Ouvir" is heard: first after presses made before any use of
// sound (the first press's thread left behind by the second, the draft discarded, the server
// answering 5 s into the hang); then after a press on the player that has already played the draft
// through, which restarts the stream it kept while the server hangs. The program then quits within
// its bound and leaves no file behind.
TEST_F(StalledSound, APreviewAfterTheServerAnswersIsHeard) {
    const QString tone = work.filePath(QStringLiteral("tom.wav"));
    {
        QFile file(tone);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(toneWav()), 44 + 48000);
    }
    const QString temporary = work.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    const QByteArray previousTemporary = qgetenv("TMPDIR");
    qputenv("TMPDIR", temporary.toUtf8());
    const auto restoreTemporary = qScopeGuard([&] { qputenv("TMPDIR", previousTemporary); });
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());

    const auto stage = [&] {
        ASSERT_TRUE(kalto->click("Anexar")) << context(*kalto);
        ASSERT_TRUE(until([&] { return kalto->command("file " + tone); })) << context(*kalto);
        ASSERT_TRUE(kalto->waitContains("attachbuttons", "Ouvir=on")) << context(*kalto);
    };
    QElapsedTimer stalled;
    const auto at = [&](qint64 ms) { QThread::msleep(ulong(std::max<qint64>(0, ms - stalled.elapsed()))); };
    const auto discard = [&] {
        click(*kalto, QStringLiteral("Descartar"));
        ASSERT_TRUE(kalto->waitContains("attachbuttons", "Ouvir=off")) << context(*kalto);
    };
    SinkRecorder nullSink(QStringLiteral("kalto-null-sink"));
    const auto expectHeard = [&](const char* when) {
        ASSERT_NO_FATAL_FAILURE(stage());
        click(*kalto, QStringLiteral("Ouvir"));
        EXPECT_TRUE(nullSink.waitForSound(kReasonMs)) << "the preview is silent " << when << context(*kalto);
    };

    ASSERT_NO_FATAL_FAILURE(stage());
    server.pause();
    stalled.start();
    click(*kalto, QStringLiteral("Ouvir"));
    at(4000);
    click(*kalto, QStringLiteral("Ouvir"));
    ASSERT_TRUE(until([&] { return kalto->output().find("kalto-preview is held") != std::string::npos; }))
        << "the first preview's thread was not left behind" << context(*kalto);
    ASSERT_NO_FATAL_FAILURE(discard());
    at(5000);
    server.resume();
    ASSERT_NO_FATAL_FAILURE(expectHeard("after presses before any sound"));

    // Played through, the player keeps its stream, corked, on the program's server.
    const auto playedThrough = [&] {
        QProcess pactl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), server.address());
        pactl.setProcessEnvironment(env);
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
        pactl.waitForFinished(kStepMs);
        const QByteArray streams = pactl.readAllStandardOutput();
        return streams.contains("Corked: yes") && !streams.contains("Corked: no");
    };
    ASSERT_TRUE(until(playedThrough)) << "the preview did not end" << context(*kalto);
    server.pause();
    stalled.start();
    click(*kalto, QStringLiteral("Ouvir"));
    ASSERT_NO_FATAL_FAILURE(discard());
    at(5000);
    server.resume();
    ASSERT_NO_FATAL_FAILURE(expectHeard("after a press on a player that had played"));

    QElapsedTimer quitting;
    quitting.start();
    kalto->signal(SIGTERM);
    EXPECT_EQ(kalto->finish(10000), 0) << context(*kalto);
    EXPECT_LT(quitting.elapsed(), kQuitBoundMs + kProcessSlackMs) << context(*kalto);
    // The program's temporary folder, with the previews' files, went with its window.
    const QString programFolders = QString::fromLatin1(kalto::build::kApplicationName) + QStringLiteral("-*");
    EXPECT_EQ(QDir(temporary).entryList({programFolders}, QDir::AllEntries | QDir::Hidden), QStringList());
}

// The server hangs in the middle of a recording: the stop keeps what was heard until then as the
// draft and says that the rest is missing.
TEST_F(StalledSound, ARecordingTheServerCutsShortKeepsWhatItHeardAndSaysSo) {
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());
    click(*kalto, QStringLiteral("Gravar áudio"));
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Parar · 2 s", kStepMs)) << context(*kalto);
    server.pause();
    QThread::msleep(6000);
    expectWindowAnswers(*kalto, "stop", [&] { click(*kalto, QStringLiteral("Parar*")); });
    EXPECT_TRUE(kalto->waitContains("attachbuttons", "Gravar áudio=on", kEndsOnScreenMs)) << context(*kalto);
    const QRegularExpression cut(
        QStringLiteral("^A gravação foi interrompida; só os primeiros [234] s foram mantidos\\.$"));
    EXPECT_TRUE(kalto->waitState(
        "chatstatus", [&](const QString& text) { return cut.match(text).hasMatch(); }, kReasonMs))
        << "the recording cut short was kept as if whole" << context(*kalto);
    EXPECT_TRUE(kalto->waitContains("attachbuttons", "Ouvir=on"))
        << "what was heard was not kept" << context(*kalto);
    server.resume();
    kalto->signal(SIGTERM);
    EXPECT_EQ(kalto->finish(10000), 0) << context(*kalto);
}

// The program quits while a recording's thread is held by the server, and the server answers while
// the program is ending: it still ends cleanly, whichever comes first.
TEST_F(StalledSound, TheServerAnsweringWhileTheProgramQuitsEndsItCleanly) {
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());
    server.pause();
    click(*kalto, QStringLiteral("Gravar áudio"));
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Parar gravação=on")) << context(*kalto);
    QThread::msleep(2000);
    kalto->signal(SIGTERM);
    // Within the moment the quit waits for the recorder's thread.
    QThread::msleep(200);
    server.resume();
    EXPECT_EQ(kalto->finish(10000), 0) << context(*kalto);
}

// A recording cancelled while the server hangs holds its sound thread, which the next press leaves
// behind; when the server answers, that thread lets the microphone go and ends, the program lives
// on, and a later press records.
TEST_F(StalledSound, ARecorderLeftBehindEndsQuietlyWhenTheServerAnswers) {
    const std::unique_ptr<Kalto> kalto = openConversation();
    ASSERT_FALSE(HasFatalFailure());
    server.pause();
    QElapsedTimer stalled;
    stalled.start();
    const auto at = [&](qint64 ms) { QThread::msleep(ulong(std::max<qint64>(0, ms - stalled.elapsed()))); };
    click(*kalto, QStringLiteral("Gravar áudio"));
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Parar gravação=on")) << context(*kalto);
    at(1000);
    // Leaving cancels the recording, whose stream the server still holds.
    ASSERT_TRUE(kalto->command("select Bruno Lima")) << context(*kalto);
    at(5500);
    click(*kalto, QStringLiteral("Gravar áudio"));
    ASSERT_TRUE(kalto->waitContains("attachbuttons", "Parar gravação=on")) << context(*kalto);
    at(6500);
    click(*kalto, QStringLiteral("Parar*"));
    at(9000);
    server.resume();
    // What the server answers first reaches the threads left behind at once.
    ASSERT_TRUE(kalto->command("held")) << "the program ended (status " << kalto->finish(0)
                                        << ") when the server answered" << context(*kalto);

    ASSERT_NO_FATAL_FAILURE(recordOnceTheServerAnswers(*kalto));
    kalto->signal(SIGTERM);
    EXPECT_EQ(kalto->finish(10000), 0) << context(*kalto);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
