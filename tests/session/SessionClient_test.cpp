// SessionClient against the local HTTPS fake of the provider (tests/peers/provider) on port 443 of
// the private network namespace, where the provider's host names map to loopback, with the
// test's own CA trusted only inside this process, and against gnome-keyring on a private bus.
// The browser is captured with QDesktopServices::setUrlHandler.

#include "SessionClient.h"

#include "ProviderEnvironment.h"
#include "ProviderFake.h"
#include "kalto_build_config.h"
#include "session_test_support.h"

#include <QDesktopServices>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kalto::linux_app {

// Reaches the client's private state, so that long timers are checked through their intervals and
// the sign-in clock can be moved forward instead of waiting.
class SessionClientProbe {
public:
    // Holds a reference only, so the client must outlive the probe; TearDown resets the probe
    // before the client.
    explicit SessionClientProbe(SessionClient& client) : c(client) {}

    // Returns the timer itself, so a test can read its interval and also change or stop it.
    QTimer& pollTimer() { return c.pollTimer; }
    QTimer& refreshTimer() { return c.refreshTimer; }
    const QString& deviceCode() const { return c.deviceCode; }
    const QString& refreshToken() const { return c.currentRefreshToken; }
    // Moved on by cancel; replies tracked under an older generation never reach their callbacks.
    int generation() const { return c.generation; }
    // Count of replies still tracked; zero once every reply has been answered or dropped.
    qsizetype pending() const { return c.pendingReplies.size(); }
    // The busy flags are polled by the tests to tell when an exchange, refresh or preferences load
    // has finished.
    bool exchangeBusy() const { return c.exchangeBusy; }
    bool refreshBusy() const { return c.refreshBusy; }
    bool provisionBusy() const { return c.provisionBusy; }
    // Runs one polling step at once instead of waiting for the poll timer.
    void exchange() { c.exchange(); }
    // Jobs run in order: when this read reports, every keychain job queued before it has finished.
    bool drainKeychain() {
        bool done = false;
        // Its value and success are ignored; only the report itself matters here.
        c.secretStore.read([&done](const QString&, bool) { done = true; });
        // False if the read did not report within 10 s.
        return QTest::qWaitFor([&done] { return done; }, 10000);
    }
    void cancel() { c.cancel(); }
    void accept(const QJsonObject& payload) { c.accept(payload); }
    void setRefreshToken(const QString& token) { c.currentRefreshToken = token; }
    void moveLoginClock(qint64 elapsedMs) {
        // Replaces the client's elapsed-time function with a constant, so the five-minute sign-in
        // limit is crossed without waiting: 299999 ms is still inside, 300000 ms has expired.
        c.elapsedOf = [elapsedMs](const QElapsedTimer&) { return elapsedMs; };
    }
    void request(const QUrl& url, const QByteArray& method, const QJsonObject& body, const QString& bearer,
                 SessionClient::Callback callback) {
        // Reaches the client's own request helper directly, without a sign-in around it.
        c.request(url, method, body, bearer, std::move(callback));
    }

private:
    SessionClient& c;
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::SessionClient;
using kalto::linux_app::SessionClientProbe;
using kalto::test::ProviderFake;

// Expected user-facing texts, compared word for word with the signal arguments; a change in the
// client's wording has to be repeated here.
const QString kStartFailure = QStringLiteral("Não foi possível iniciar o login seguro. Tente novamente.");
const QString kExpired =
    QStringLiteral("O login expirou. Clique em Entrar na Kalto e confirme as permissões no navegador.");
const QString kNotCompleted = QStringLiteral("Login não concluído. Inicie novamente.");
const QString kUnauthorized = QStringLiteral("Sessão sem autorização. Entre novamente.");
const QString kNoExtension = QStringLiteral("Sua conta não retornou um ramal habilitado para o App.");
const QString kPreferencesFailed =
    QStringLiteral("Não foi possível carregar sua conta. Reconecte para tentar novamente.");
// Sent as a status, not a failure: a transient refresh problem keeps the session.
const QString kRetrying = QStringLiteral("Sem conexão com a autenticação. Tentando novamente…");
const QString kSessionExpired = QStringLiteral("Sua sessão expirou. Entre novamente.");
// Sent as a status while the session stays usable; only the next start loses it.
const QString kVaultWriteFailed =
    QStringLiteral("Sessão ativa. Cofre indisponível: será necessário entrar novamente ao abrir o App.");
const QString kVaultReadFailed =
    QStringLiteral("Cofre indisponível. Entre novamente; as credenciais não serão salvas em arquivo.");
// Sent as a failure after sign-out, together with loggedOut carrying false.
const QString kVaultDeleteFailed =
    QStringLiteral("Sessão encerrada, mas não foi possível remover a credencial "
                   "do cofre. Desbloqueie o cofre e clique em Sair novamente.");

// Host names from the build; inside the test namespace they resolve to loopback, where the fake
// answers.
const QString kApiHost = QString::fromUtf8(kalto::build::kApiHost);
const QString kAuthHost = QString::fromUtf8(kalto::build::kAuthHost);
const QString kIntegrationsHost = QString::fromUtf8(kalto::build::kIntegrationsHost);

// Filled in by the global environment before any test runs; each test resets the fake in SetUp.
ProviderFake* provider = nullptr;

// Registered during static initialisation so gtest sets the fake up once before the first test.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider));

// Stands in for the desktop's browser.
class Browser : public QObject {
    Q_OBJECT
public:
    // Every URL the client asked the desktop to open, in order.
    QList<QUrl> opened;
public slots:
    // A slot, because QDesktopServices calls a URL handler by method name with a QUrl argument.
    void open(const QUrl& url) { opened.append(url); }
};

std::optional<QString> keychainEntry() {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"),
                QString::fromUtf8(kalto::build::kApplicationId), QStringLiteral("user"),
                QStringLiteral("oauth-refresh-token"), QStringLiteral("type"), QStringLiteral("plaintext")});
    // Missing entry, hanging tool and failed tool all read as nullopt.
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// secret-tool store reads the secret from standard input; closing the write channel ends that
// input so the tool can finish.
bool storeInKeychain(const QString& value) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=test"), QStringLiteral("server"),
                QString::fromUtf8(kalto::build::kApplicationId), QStringLiteral("user"),
                QStringLiteral("oauth-refresh-token"), QStringLiteral("type"), QStringLiteral("plaintext")});
    // The start result is not checked; a tool that never started fails the finish or exit-code
    // check instead.
    tool.waitForStarted(10000);
    tool.write(value.toUtf8());
    tool.closeWriteChannel();
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

void clearKeychain() {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("clear"), QStringLiteral("server"),
                QString::fromUtf8(kalto::build::kApplicationId), QStringLiteral("user"),
                QStringLiteral("oauth-refresh-token"), QStringLiteral("type"), QStringLiteral("plaintext")});
    // The outcome is ignored: clearing an entry that is not there is normal at the start of a
    // test.
    tool.waitForFinished(10000);
}

bool resumeSession() {
    // The flag the client keeps in QSettings so that the next start restores the session; a
    // missing key reads as false.
    return QSettings().value(QStringLiteral("resumeSession"), false).toBool();
}

// First argument of each emission as text, for whole-list comparisons and readable failure
// messages.
QStringList texts(const QSignalSpy& spy) {
    QStringList result;
    for (const QList<QVariant>& arguments : spy)
        result.append(arguments.at(0).toString());
    return result;
}

QJsonObject json(const char* text) {
    // Text that is not a JSON object yields an empty object.
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Builds one scripted answer for the fake; the json key is added only for a non-empty body, so
// answer(401) carries no JSON at all.
QJsonObject answer(int status, const QJsonObject& body = {}, const QJsonObject& headers = {}) {
    QJsonObject result{{"status", status}, {"headers", headers}};
    if (!body.isEmpty())
        result.insert(QStringLiteral("json"), body);
    return result;
}

// A null location leaves the Location header out entirely, and an empty device code leaves the
// device-code header out; the defaults give a complete start answer.
QJsonObject redirect(int status, const QString& location,
                     const QString& deviceCode = QStringLiteral("dc-test")) {
    QJsonObject headers;
    if (!location.isNull())
        headers.insert(QStringLiteral("Location"), location);
    if (!deviceCode.isEmpty())
        headers.insert(QStringLiteral("X-Kalto-Device-Code"), deviceCode);
    return answer(status, {}, headers);
}

class SessionClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(provider, nullptr);
        // A failed reset stops the test before a scripted answer from an earlier test could leak
        // in.
        ASSERT_TRUE(provider->reset());
        // Removes any resume flag left behind, so no test starts with a session to restore.
        QSettings().clear();
        QSettings().sync();
        clearKeychain();
        // Installed before the client exists, so every https URL the client opens lands in
        // browser.opened.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        client = std::make_unique<SessionClient>();
        probe = std::make_unique<SessionClientProbe>(*client);
        // The spies attach to this client; they are recreated for each test, so sizes count from
        // zero.
        ready = std::make_unique<QSignalSpy>(client.get(), &SessionClient::ready);
        cleared = std::make_unique<QSignalSpy>(client.get(), &SessionClient::cleared);
        status = std::make_unique<QSignalSpy>(client.get(), &SessionClient::status);
        failure = std::make_unique<QSignalSpy>(client.get(), &SessionClient::failure);
        loggedOut = std::make_unique<QSignalSpy>(client.get(), &SessionClient::loggedOut);
        // Log checks then see only lines written during this test.
        kalto::test::clearCapturedLog();
    }

    void TearDown() override {
        // A keychain job in flight outlives the client; let it end before the next test looks.
        EXPECT_TRUE(probe->drainKeychain());
        // Spies and probe refer to the client, so they go first; the client is destroyed last.
        ready.reset();
        cleared.reset();
        status.reset();
        failure.reset();
        loggedOut.reset();
        probe.reset();
        client.reset();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        // On failure the fake's own record of what it received and answered is printed.
        if (HasFailure())
            std::cerr << provider->diagnostics().toStdString();
    }

    // Keeps the event loop running while waiting; false when the condition still fails after the
    // time-out.
    static bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    // Starts a sign-in and waits until the browser has the authorization page. The polling timer
    // is slowed down so that the test drives every exchange itself.
    void startSignIn() {
        const qsizetype before = browser.opened.size();
        const qsizetype failed = failure->size();
        // Undo the slow polling of an earlier sign-in of this test; the first one checks the
        // interval the client set up itself.
        if (clientPollInterval)
            probe->pollTimer().setInterval(*clientPollInterval);
        client->login();
        // Waits for either outcome, so a failed start ends the wait at once instead of after 10 s.
        ASSERT_TRUE(waitUntil([&] { return browser.opened.size() > before || failure->size() > failed; }));
        ASSERT_EQ(browser.opened.size(), before + 1) << texts(*failure).join(u'|').toStdString();
        // The client's polling interval is 2 s.
        ASSERT_EQ(probe->pollTimer().interval(), 2000);
        ASSERT_TRUE(probe->pollTimer().isActive());
        // Remembered so the next sign-in in the same test restores it before the client runs
        // again.
        clientPollInterval = probe->pollTimer().interval();
        // One hour keeps the timer active, which the client checks, while making sure it never
        // fires during the test.
        probe->pollTimer().setInterval(3600000);
    }

    // One exchange by hand; waits for its answer.
    void exchangeOnce() {
        // Count before the step, so the check below holds for the second and later exchanges too.
        const qsizetype asked = provider->requests(QStringLiteral("exchange-device-code")).size();
        probe->exchange();
        // The request must be under way as soon as exchange returns.
        ASSERT_TRUE(probe->exchangeBusy());
        ASSERT_TRUE(waitUntil([&] { return !probe->exchangeBusy(); }));
        // At least one: a connection closed without an answer is resent by the access manager.
        ASSERT_GE(provider->requests(QStringLiteral("exchange-device-code")).size(), asked + 1);
    }

    // A complete sign-in without waiting for the polling timer.
    void signIn() {
        // With no pending approvals left, the fake hands out tokens at the first exchange.
        ASSERT_TRUE(provider->configure({{"pendingApprovals", 0}}));
        const qsizetype before = ready->size();
        const qsizetype failed = failure->size();
        startSignIn();
        // Not exchangeOnce: the wait below covers the exchange, the preferences load and the ready
        // signal together.
        probe->exchange();
        ASSERT_TRUE(waitUntil([&] { return ready->size() > before || failure->size() > failed; }));
        // On a missing ready, the failure texts go into the message.
        ASSERT_EQ(ready->size(), before + 1) << texts(*failure).join(u'|').toStdString();
    }

    bool waitForRefreshOutcome(qsizetype readyBefore, qsizetype statusBefore, qsizetype failureBefore) {
        // A new signal alone is not enough: both busy flags must be clear as well, so the
        // preferences load that follows a refresh has also ended.
        return waitUntil([&] {
            return !probe->refreshBusy() && !probe->provisionBusy() &&
                   (ready->size() > readyBefore || status->size() > statusBefore ||
                    failure->size() > failureBefore);
        });
    }

    // Payload of the latest ready emission; callers must have seen at least one.
    QJsonObject lastPayload() const { return ready->last().at(0).toJsonObject(); }

    Browser browser;
    std::unique_ptr<SessionClient> client;
    std::unique_ptr<SessionClientProbe> probe;
    std::unique_ptr<QSignalSpy> ready, cleared, status, failure, loggedOut;
    // Empty until the first startSignIn of a test; afterwards it holds the 2000 ms the client had
    // set.
    std::optional<int> clientPollInterval;
};

// --- The whole road, with the real polling timer -------------------------------------------------

TEST_F(SessionClientTest, BrowserSignInPublishesThePayloadAndKeepsTheRefreshToken) {
    QElapsedTimer clock;
    client->login();
    // login clears any earlier session synchronously, before it returns.
    EXPECT_EQ(cleared->size(), 1);
    ASSERT_TRUE(waitUntil([&] { return !browser.opened.isEmpty(); }));
    // Started once the browser has the page, so it measures the polling: the first tick comes at
    // about 2000 ms and the second at about 4000 ms, and 3500 leaves room for jitter.
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return !ready->isEmpty() || !failure->isEmpty(); }, 15000));
    ASSERT_EQ(ready->size(), 1) << texts(*failure).join(u'|').toStdString();
    // 202 at the first tick, tokens at the second.
    EXPECT_GE(clock.elapsed(), 3500);
    // The resume flag comes only after the keychain write, which ends after ready.
    ASSERT_TRUE(waitUntil([&] { return resumeSession(); }));

    // Exactly three statuses: opening the browser, waiting up to five minutes, loading the
    // account.
    EXPECT_EQ(texts(*status),
              (QStringList{QStringLiteral("Abrindo login Kalto no navegador…"),
                           QStringLiteral("Conclua o login e confirme as permissões no navegador. "
                                          "Aguardando autorização por até 5 minutos…"),
                           QStringLiteral("Carregando sua conta…")}));
    EXPECT_TRUE(failure->isEmpty());

    // The start request and the page handed to the browser.
    const QJsonArray starts = provider->requests(QStringLiteral("start"));
    ASSERT_EQ(starts.size(), 1);
    const QJsonObject start = starts[0].toObject();
    EXPECT_EQ(start.value("host").toString(), kIntegrationsHost);
    const QJsonObject query = start.value("query").toObject();
    // The state is the linux- prefix followed by a lowercase UUID, and the browser's page must
    // carry the same value.
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^linux-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(query.value("state").toString())
                    .hasMatch())
        << query.value("state").toString().toStdString();
    EXPECT_EQ(query.value("device_id").toString(), QStringLiteral("linux-softphone"));
    EXPECT_EQ(browser.opened.value(0).host(), kAuthHost);
    EXPECT_EQ(QUrlQuery(browser.opened.value(0)).queryItemValue(QStringLiteral("state")),
              query.value("state").toString());

    // Every request carries the same headers; only the preferences carry a bearer.
    const QJsonObject providerState = provider->state();
    const QJsonArray all = provider->requests();
    // Four requests in all: the start, two exchanges (202, then tokens) and the preferences.
    ASSERT_EQ(all.size(), 4);
    QString deviceCode;
    for (const QJsonValue& entry : all) {
        const QJsonObject request = entry.toObject();
        const QJsonObject headers = request.value("headers").toObject();
        EXPECT_EQ(headers.value("accept").toString(), QStringLiteral("application/json"));
        EXPECT_EQ(headers.value("user-agent").toString(), QStringLiteral("Kalto-Linux/0.2.8"));
        EXPECT_EQ(headers.value("content-type").toString(), QStringLiteral("application/json"));
        if (request.value("route").toString() == QStringLiteral("preferences")) {
            EXPECT_EQ(request.value("host").toString(), kApiHost);
            EXPECT_EQ(request.value("method").toString(), QStringLiteral("GET"));
            EXPECT_TRUE(headers.value("authorization").toString().startsWith(QStringLiteral("Bearer at-")));
            EXPECT_TRUE(request.value("body").toString().isEmpty());
        } else {
            EXPECT_FALSE(headers.contains("authorization"));
        }
        if (request.value("route").toString() == QStringLiteral("exchange-device-code")) {
            EXPECT_EQ(request.value("method").toString(), QStringLiteral("POST"));
            const QJsonObject body =
                QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
            // The exchange body holds only the device code.
            EXPECT_EQ(body.size(), 1);
            deviceCode = body.value("device_code").toString();
        }
    }
    EXPECT_TRUE(deviceCode.startsWith(QStringLiteral("dc-")));

    // The payload: the token answer as sent, plus preferences and the extension.
    const QJsonObject payload = lastPayload();
    // The published payload and the client's public session are the same object.
    EXPECT_EQ(payload, client->session);
    const QString accessToken = payload.value("access_token").toString();
    const QString refreshToken = payload.value("refresh_token").toString();
    EXPECT_TRUE(accessToken.startsWith(QStringLiteral("at-")));
    EXPECT_TRUE(refreshToken.startsWith(QStringLiteral("rt-")));
    EXPECT_EQ(payload.value("token_type").toString(), QStringLiteral("Bearer"));
    EXPECT_EQ(payload.value("expires_in").toInt(), 3600);
    EXPECT_EQ(payload.value("linuxSipUser").toString(), QStringLiteral("1001"));
    EXPECT_EQ(payload.value("linuxSipPassword").toString(), QStringLiteral("sip-secret-1001"));
    EXPECT_EQ(payload.value("preferences").toObject(),
              providerState.value("config").toObject().value("preferences").toObject());

    // The refresh token is in the desktop keychain, the next refresh 60 s before the hour is up.
    EXPECT_EQ(keychainEntry(), std::optional<QString>(refreshToken));
    EXPECT_TRUE(probe->refreshTimer().isActive());
    // 3600 s lifetime minus 60 s of margin is 3540 s, that is 3540000 ms.
    EXPECT_EQ(probe->refreshTimer().interval(), 3540000);
    EXPECT_FALSE(probe->pollTimer().isActive());
    // The device code is dropped once the sign-in succeeds, and the polling stops.
    EXPECT_TRUE(probe->deviceCode().isEmpty());

    // Nothing secret in the log.
    const QString log = kalto::test::capturedLog().join(u'\n');
    // Neither tokens, device code, SIP password, the fake's company name nor its pending-approval
    // error text may reach the log.
    for (const QString& secret : {accessToken, refreshToken, deviceCode, QStringLiteral("sip-secret-1001"),
                                  QStringLiteral("Empresa Teste"), QStringLiteral("authorization_pending")})
        EXPECT_FALSE(log.contains(secret)) << "log holds " << secret.toStdString();

    // No plain-text copy of the token anywhere under the configuration home.
    QDirIterator files(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // Every file under the configuration home must be readable for the check to count.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(refreshToken.toUtf8())) << file.fileName().toStdString();
    }
}

// --- Start redirect --------------------------------------------------------------------------------

struct StartCase {
    // Row label used in SCOPED_TRACE.
    const char* name;
    int status;
    QString location;
    QString deviceCode;
    // Whether the browser should get the location.
    bool opens;
};

TEST_F(SessionClientTest, StartAnswerIsCheckedBeforeTheBrowserOpens) {
    const QString authorize =
        QStringLiteral("https://") + kIntegrationsHost + QStringLiteral("/auth/oauth2/authorize");
    // Accepted: only 302 or 303, https, port 443 explicit or left out, no user info, host exactly
    // the auth or API host, or the integrations host at exactly the authorize path (query and
    // fragment allowed), plus a device-code header. Anything else fails without opening the
    // browser.
    const QList<StartCase> cases{
        {"302 auth host", 302, QStringLiteral("https://") + kAuthHost + QStringLiteral("/any/path?x=1"),
         QStringLiteral("dc-1"), true},
        {"303 api host with port 443", 303,
         QStringLiteral("https://") + kApiHost + QStringLiteral(":443/login"), QStringLiteral("dc-1"), true},
        {"302 integrations authorize page", 302, authorize + QStringLiteral("?state=s#frag"),
         QStringLiteral("dc-1"), true},
        {"301 trusted", 301, authorize, QStringLiteral("dc-1"), false},
        {"307 trusted", 307, authorize, QStringLiteral("dc-1"), false},
        {"200 trusted", 200, authorize, QStringLiteral("dc-1"), false},
        {"integrations other path", 302,
         QStringLiteral("https://") + kIntegrationsHost + QStringLiteral("/login"), QStringLiteral("dc-1"),
         false},
        {"integrations trailing slash", 302, authorize + QStringLiteral("/"), QStringLiteral("dc-1"), false},
        {"port 8443", 302, QStringLiteral("https://") + kAuthHost + QStringLiteral(":8443/login"),
         QStringLiteral("dc-1"), false},
        {"user info", 302, QStringLiteral("https://user@") + kAuthHost + QStringLiteral("/login"),
         QStringLiteral("dc-1"), false},
        {"plain http", 302, QStringLiteral("http://") + kAuthHost + QStringLiteral("/login"),
         QStringLiteral("dc-1"), false},
        {"foreign host", 302, QStringLiteral("https://evil.example/login"), QStringLiteral("dc-1"), false},
        {"lookalike host", 302, QStringLiteral("https://") + kAuthHost + QStringLiteral(".evil.example/"),
         QStringLiteral("dc-1"), false},
        {"relative location", 302, QStringLiteral("/auth/oauth2/authorize"), QStringLiteral("dc-1"), false},
        {"no location", 302, QString(), QStringLiteral("dc-1"), false},
        {"no device code", 302, authorize, QString(), false},
    };
    // One client for all rows; each login starts afresh, and the failure or browser counts are
    // taken before it.
    for (const StartCase& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(
            provider->script(QStringLiteral("start"), {redirect(row.status, row.location, row.deviceCode)}));
        const qsizetype opened = browser.opened.size();
        const qsizetype failed = failure->size();
        const qsizetype progressed = status->size();
        client->login();
        ASSERT_TRUE(waitUntil([&] { return browser.opened.size() > opened || failure->size() > failed; }));
        if (row.opens) {
            ASSERT_EQ(browser.opened.size(), opened + 1);
            // The browser gets the location exactly as the fake sent it.
            EXPECT_EQ(browser.opened.last(), QUrl(row.location));
            EXPECT_TRUE(probe->pollTimer().isActive());
            EXPECT_EQ(probe->deviceCode(), row.deviceCode);
            // Two new statuses: opening the browser, then waiting for authorization.
            EXPECT_EQ(status->size(), progressed + 2);
        } else {
            EXPECT_EQ(browser.opened.size(), opened);
            EXPECT_EQ(failure->last().at(0).toString(), kStartFailure);
            EXPECT_FALSE(probe->pollTimer().isActive());
            EXPECT_TRUE(probe->deviceCode().isEmpty());
        }
    }
}

TEST_F(SessionClientTest, StartFailsWhenTheBrowserCannotOpen) {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // The handler names a method the browser does not have, so the desktop's attempt to open the
    // page fails.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "noSuchMethod");
    client->login();
    ASSERT_TRUE(waitUntil([&] { return !failure->isEmpty(); }));
    EXPECT_EQ(failure->last().at(0).toString(), kStartFailure);
    EXPECT_FALSE(probe->pollTimer().isActive());
    EXPECT_TRUE(probe->deviceCode().isEmpty());
}

TEST_F(SessionClientTest, LoginStartsAfreshAndClearsWhatWasThere) {
    signIn();
    ASSERT_TRUE(waitUntil([&] { return resumeSession(); }));
    ASSERT_TRUE(keychainEntry().has_value());
    // A login over a live session clears everything at once, before the start request even goes
    // out.
    client->login();
    EXPECT_TRUE(client->session.isEmpty());
    EXPECT_TRUE(probe->refreshToken().isEmpty());
    EXPECT_FALSE(probe->refreshTimer().isActive());
    EXPECT_FALSE(resumeSession());
    // Once for the first sign-in and once for this login.
    EXPECT_EQ(cleared->size(), 2);
    // The keychain delete finishes later, so it is polled for.
    ASSERT_TRUE(waitUntil([&] { return !keychainEntry().has_value(); }));
}

// --- Polling ---------------------------------------------------------------------------------------

TEST_F(SessionClientTest, PollingOutlivesPendingAnswersAndLostConnections) {
    ASSERT_TRUE(provider->configure({{"pendingApprovals", 2}}));
    startSignIn();
    // No answer at all (the access manager gives up after resending), then not approved yet: neither
    // ends the sign-in.
    ASSERT_TRUE(provider->script(QStringLiteral("exchange-device-code"),
                                 {QJsonObject{{"garbage", true}, {"sticky", true}}}));
    exchangeOnce();
    EXPECT_TRUE(failure->isEmpty());
    EXPECT_TRUE(probe->pollTimer().isActive());
    EXPECT_FALSE(probe->deviceCode().isEmpty());
    // Unscripted, the fake uses its pending-approval count again and answers 202.
    ASSERT_TRUE(provider->unscript(QStringLiteral("exchange-device-code")));
    exchangeOnce();
    EXPECT_TRUE(failure->isEmpty());
    EXPECT_TRUE(probe->pollTimer().isActive());
    EXPECT_TRUE(provider->requests(QStringLiteral("preferences")).isEmpty());
    // The fake's own 202 once more, then the tokens.
    exchangeOnce();
    EXPECT_TRUE(failure->isEmpty());
    exchangeOnce();
    ASSERT_TRUE(waitUntil([&] { return !ready->isEmpty(); }));
    EXPECT_FALSE(probe->pollTimer().isActive());
}

TEST_F(SessionClientTest, AnExchangeInFlightIsNeverDoubled) {
    startSignIn();
    ASSERT_TRUE(provider->script(QStringLiteral("exchange-device-code"),
                                 {QJsonObject{{"status", 202}, {"delayMs", 300}}}));
    probe->exchange();
    // Ignored: the first exchange is still in flight, so only one request reaches the fake.
    probe->exchange();
    // The five minutes run out while the exchange is in flight: reported at the first tick after it.
    probe->moveLoginClock(300000);
    // Also ignored, and expiry is not reported while an exchange is in flight.
    probe->exchange();
    EXPECT_TRUE(failure->isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !probe->exchangeBusy(); }));
    // The answer was 202; no other request went out.
    EXPECT_EQ(provider->requests(QStringLiteral("exchange-device-code")).size(), 1);
    EXPECT_TRUE(failure->isEmpty());
    // The first step after the answer sees the expired clock and fails without sending anything.
    probe->exchange();
    ASSERT_EQ(failure->size(), 1);
    EXPECT_EQ(failure->last().at(0).toString(), kExpired);
    EXPECT_FALSE(probe->pollTimer().isActive());
    EXPECT_TRUE(probe->deviceCode().isEmpty());
}

TEST_F(SessionClientTest, SignInExpiresAfterFiveMinutes) {
    startSignIn();
    // One millisecond short of five minutes still sends an exchange.
    probe->moveLoginClock(299999);
    exchangeOnce();
    EXPECT_TRUE(failure->isEmpty());
    probe->moveLoginClock(300000);
    // At exactly 300000 ms the step fails before sending: nothing becomes busy and the request
    // count stays at one.
    probe->exchange();
    EXPECT_FALSE(probe->exchangeBusy());
    ASSERT_EQ(failure->size(), 1);
    EXPECT_EQ(failure->last().at(0).toString(), kExpired);
    EXPECT_EQ(provider->requests(QStringLiteral("exchange-device-code")).size(), 1);
}

TEST_F(SessionClientTest, FinalExchangeAnswersWithoutTokensEndTheSignIn) {
    const QList<QPair<const char*, QJsonObject>> cases{
        {"200 without access token", answer(200, json(R"({"refresh_token":"rt-x","expires_in":60})"))},
        {"200 with empty access token", answer(200, json(R"({"access_token":""})"))},
        {"200 not json", QJsonObject{{"status", 200}, {"body", "<html>ok</html>"}}},
        {"400", answer(400, json(R"({"error":"invalid_grant"})"))},
        {"401", answer(401)},
        {"500", answer(500)}, // only 202 and no answer keep polling
    };
    for (const auto& [name, scripted] : cases) {
        SCOPED_TRACE(name);
        // The row before ended its sign-in, so each row starts a new one.
        startSignIn();
        ASSERT_TRUE(provider->script(QStringLiteral("exchange-device-code"), {scripted}));
        const qsizetype failed = failure->size();
        exchangeOnce();
        ASSERT_EQ(failure->size(), failed + 1);
        EXPECT_EQ(failure->last().at(0).toString(), kNotCompleted);
        EXPECT_FALSE(probe->pollTimer().isActive());
        EXPECT_TRUE(probe->deviceCode().isEmpty());
        EXPECT_TRUE(ready->isEmpty());
    }
    EXPECT_TRUE(provider->requests(QStringLiteral("preferences")).isEmpty());
}

TEST_F(SessionClientTest, AccessTokenMayHideAtAnyDepthUnderEitherKey) {
    ASSERT_TRUE(provider->grant({{"access_token", "at-deep"}}));
    startSignIn();
    ASSERT_TRUE(provider->script(
        QStringLiteral("exchange-device-code"),
        {answer(200, json(R"({"data":{"tokens":[{"accessToken":"at-deep","refreshToken":"rt-deep"}]}})"))}));
    exchangeOnce();
    ASSERT_TRUE(waitUntil([&] { return !ready->isEmpty(); }));
    const QJsonArray preferences = provider->requests(QStringLiteral("preferences"));
    ASSERT_EQ(preferences.size(), 1);
    EXPECT_EQ(preferences[0].toObject().value("headers").toObject().value("authorization").toString(),
              QStringLiteral("Bearer at-deep"));
    EXPECT_EQ(probe->refreshToken(), QStringLiteral("rt-deep"));
    // No lifetime in the answer.
    EXPECT_EQ(probe->refreshTimer().interval(), 240000);
    // The payload keeps the answer's own structure as sent.
    EXPECT_TRUE(lastPayload().contains("data"));
}

// --- Requests and cancellation -----------------------------------------------------------------------

TEST_F(SessionClientTest, RequestReportsAnswersAsTheyCame) {
    struct Outcome {
        int status = -1;
        QByteArray body;
        int timeout = 0;
        QVariant redirectPolicy;
    };
    auto send = [&](const QUrl& url, const QByteArray& method, const QString& bearer) {
        // Shared so the callback still has somewhere to write should it run after send has given
        // up.
        auto outcome = std::make_shared<std::optional<Outcome>>();
        probe->request(url, method, QJsonObject{{"k", "v"}}, bearer,
                       [outcome](int httpStatus, const QByteArray& body, QNetworkReply* reply) {
                           *outcome =
                               Outcome{httpStatus, body, reply->request().transferTimeout(),
                                       reply->request().attribute(QNetworkRequest::RedirectPolicyAttribute)};
                       });
        EXPECT_TRUE(waitUntil([&] { return outcome->has_value(); }));
        // On time-out the default Outcome, status -1, makes the checks below fail.
        return outcome->value_or(Outcome{});
    };
    const QUrl refresh(kalto::linux_app::gateway + QStringLiteral("refresh"));
    const QUrl preferences(QStringLiteral("https://") + kApiHost + QStringLiteral("/v3/preferences"));

    // A redirect is handed over, not followed.
    ASSERT_TRUE(provider->script(
        QStringLiteral("refresh"),
        {QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", "https://evil.example/"}}}}}));
    Outcome result = send(refresh, "POST", QString());
    EXPECT_EQ(result.status, 302);
    // The client sets a 20 s transfer time-out and manual redirects on each request.
    EXPECT_EQ(result.timeout, 20000);
    EXPECT_EQ(result.redirectPolicy.toInt(), int(QNetworkRequest::ManualRedirectPolicy));
    // The redirect was not followed: only the gateway was asked.
    EXPECT_EQ(provider->requests().size(), 1);

    // An error answer keeps its status and body.
    ASSERT_TRUE(
        provider->script(QStringLiteral("refresh"), {answer(400, json(R"({"error":"invalid_grant"})"))}));
    // Lowercase method on purpose.
    result = send(refresh, "get", QString());
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(result.body, QByteArray(R"({"error":"invalid_grant"})"));
    // Anything but exactly "GET" is a POST with the body as compact JSON.
    QJsonObject last = provider->requests(QStringLiteral("refresh")).last().toObject();
    EXPECT_EQ(last.value("method").toString(), QStringLiteral("POST"));
    EXPECT_EQ(last.value("body").toString(), QStringLiteral(R"({"k":"v"})"));

    // A GET sends no body but the content type all the same; the bearer goes out as given.
    result = send(preferences, "GET", QStringLiteral("at-unknown"));
    // The fake refuses an access token it does not know with 401.
    EXPECT_EQ(result.status, 401);
    last = provider->requests(QStringLiteral("preferences")).last().toObject();
    EXPECT_EQ(last.value("method").toString(), QStringLiteral("GET"));
    EXPECT_TRUE(last.value("body").toString().isEmpty());
    EXPECT_EQ(last.value("headers").toObject().value("content-type").toString(),
              QStringLiteral("application/json"));
    EXPECT_EQ(last.value("headers").toObject().value("authorization").toString(),
              QStringLiteral("Bearer at-unknown"));

    // No answer at all, and a 200 cut off mid-body: both are status 0 without a body.
    ASSERT_TRUE(
        provider->script(QStringLiteral("refresh"), {QJsonObject{{"garbage", true}, {"sticky", true}}}));
    result = send(refresh, "POST", QString());
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(provider->unscript(QStringLiteral("refresh")));
    ASSERT_TRUE(provider->script(
        QStringLiteral("refresh"),
        {QJsonObject{{"status", 200},
                     {"cut", true},
                     {"json", json(R"({"access_token":"at-half","refresh_token":"rt-half"})")}}}));
    // Addressed to the loopback address itself: with a host name that resolves to both IPv4 and
    // IPv6, Qt 6.4 notices the reset only at the 20 s transfer time-out (then with the body gone);
    // with one address it reports the reset at once, with status 200 and half a body.
    result = send(QUrl(QStringLiteral("https://127.0.0.1") + QString::fromUtf8(kalto::build::kGatewayPath) +
                       QStringLiteral("refresh")),
                  "POST", QString());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.isEmpty());
    // Every request of this test has left the tracked set.
    EXPECT_EQ(probe->pending(), 0);
}

TEST_F(SessionClientTest, CancelDropsEveryAnswerInFlight) {
    // The fake never answers, so the reply stays in flight until cancelled.
    ASSERT_TRUE(provider->script(QStringLiteral("refresh"), {QJsonObject{{"hang", true}}}));
    bool called = false;
    probe->request(QUrl(kalto::linux_app::gateway + QStringLiteral("refresh")), "POST", {}, QString(),
                   [&](int, const QByteArray&, QNetworkReply*) { called = true; });
    ASSERT_TRUE(waitUntil([&] { return provider->requests(QStringLiteral("refresh")).size() == 1; }));
    EXPECT_EQ(probe->pending(), 1);
    const int generation = probe->generation();
    // Cancelling drops tracked replies at once and moves the generation on by one.
    probe->cancel();
    EXPECT_EQ(probe->generation(), generation + 1);
    EXPECT_EQ(probe->pending(), 0);
    // Time for a late callback to show up if the drop had failed.
    QTest::qWait(100);
    EXPECT_FALSE(called);

    // With nothing in flight it only moves the generation on and stops the timers.
    probe->refreshTimer().start(30000);
    probe->cancel();
    EXPECT_EQ(probe->generation(), generation + 2);
    EXPECT_FALSE(probe->refreshTimer().isActive());
    // cancel is silent: neither cleared nor status is emitted, unlike login and logout.
    EXPECT_TRUE(cleared->isEmpty());
    EXPECT_TRUE(status->isEmpty());
}

TEST_F(SessionClientTest, ASecondLoginDiscardsTheFirstStartAnswer) {
    // The first start answer is delayed by 300 ms and the second comes at once, so the stale one
    // arrives after the fresh one.
    ASSERT_TRUE(provider->script(
        QStringLiteral("start"),
        {QJsonObject{
             {"status", 302},
             {"delayMs", 300},
             {"headers", QJsonObject{{"Location", QString(QStringLiteral("https://") + kAuthHost + "/first")},
                                     {"X-Kalto-Device-Code", "dc-first"}}}},
         redirect(302, QStringLiteral("https://") + kAuthHost + "/second", "dc-second")}));
    client->login();
    ASSERT_TRUE(waitUntil([&] { return provider->requests(QStringLiteral("start")).size() == 1; }));
    client->login();
    ASSERT_TRUE(waitUntil([&] { return !browser.opened.isEmpty(); }));
    // Waits past the first answer's delay so that, had it been delivered, it would have opened a
    // second page.
    QTest::qWait(500);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].path(), QStringLiteral("/second"));
    EXPECT_EQ(probe->deviceCode(), QStringLiteral("dc-second"));
    EXPECT_EQ(probe->pending(), 0);
    EXPECT_TRUE(failure->isEmpty());
}

TEST_F(SessionClientTest, DestroyingTheClientWithRepliesInFlightCallsNothing) {
    // The start hangs and the refresh answers after 50 ms, so both replies are in flight when the
    // client goes.
    ASSERT_TRUE(provider->script(QStringLiteral("start"), {QJsonObject{{"hang", true}}}));
    ASSERT_TRUE(provider->script(QStringLiteral("refresh"), {QJsonObject{{"delayMs", 50}, {"status", 200}}}));
    bool called = false;
    {
        SessionClient doomed;
        SessionClientProbe doomedProbe(doomed);
        QObject::connect(&doomed, &SessionClient::failure, [&] { called = true; });
        QObject::connect(&doomed, &SessionClient::status, [&] { called = true; });
        doomed.login();
        doomedProbe.request(QUrl(kalto::linux_app::gateway + QStringLiteral("refresh")), "POST", {},
                            QString(), [&](int, const QByteArray&, QNetworkReply*) { called = true; });
        // Both requests have reached the fake before the client is destroyed.
        ASSERT_TRUE(waitUntil([&] { return provider->requests().size() == 2; }));
        // Reset because login itself emitted a status that set the flag; only what comes after
        // destruction counts.
        called = false;
    }
    // Longer than the refresh delay, so its answer has arrived by now.
    QTest::qWait(200);
    EXPECT_FALSE(called);
}

// --- Provisioning ------------------------------------------------------------------------------------

TEST_F(SessionClientTest, PreferencesRefusedSignOut) {
    for (int refused : {401, 403}) {
        SCOPED_TRACE(refused);
        ASSERT_TRUE(provider->configure({{"pendingApprovals", 0}}));
        startSignIn();
        ASSERT_TRUE(provider->script(QStringLiteral("preferences"), {answer(refused)}));
        const qsizetype clearedBefore = cleared->size();
        const qsizetype failed = failure->size();
        exchangeOnce();
        ASSERT_TRUE(waitUntil([&] { return failure->size() > failed; }));
        EXPECT_EQ(failure->last().at(0).toString(), kUnauthorized);
        EXPECT_EQ(cleared->size(), clearedBefore + 1);
        EXPECT_TRUE(ready->isEmpty());
        EXPECT_TRUE(probe->refreshToken().isEmpty());
        EXPECT_FALSE(probe->refreshTimer().isActive());
        // loggedOut waits for the keychain delete, so it comes later than the failure.
        ASSERT_TRUE(waitUntil([&] { return loggedOut->size() == 1; }));
        // Cleared so the next round can wait for exactly one again.
        loggedOut->clear();
        EXPECT_FALSE(resumeSession());
        EXPECT_EQ(keychainEntry(), std::nullopt);
    }
}

TEST_F(SessionClientTest, PreferencesOtherwiseFailedRetryThroughARefresh) {
    const QList<QPair<const char*, QJsonObject>> cases{
        {"500", answer(500)},
        {"no answer", QJsonObject{{"garbage", true}, {"sticky", true}}},
        {"200 empty object", QJsonObject{{"status", 200}, {"json", QJsonObject()}}},
        {"200 array", QJsonObject{{"status", 200}, {"body", "[1,2]"}}},
        {"404", answer(404)},
    };
    for (const auto& [name, scripted] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(provider->configure({{"pendingApprovals", 0}}));
        startSignIn();
        ASSERT_TRUE(provider->script(QStringLiteral("preferences"), {scripted}));
        const qsizetype failed = failure->size();
        exchangeOnce();
        ASSERT_TRUE(waitUntil([&] { return failure->size() > failed; }));
        EXPECT_EQ(failure->last().at(0).toString(), kPreferencesFailed);
        EXPECT_TRUE(ready->isEmpty());
        EXPECT_TRUE(client->session.isEmpty());
        // Another failure keeps the tokens and retries through a refresh 30 s later.
        EXPECT_TRUE(probe->refreshTimer().isActive());
        EXPECT_EQ(probe->refreshTimer().interval(), 30000);
        EXPECT_FALSE(probe->refreshToken().isEmpty());
        // Unscripted so the next round's sign-in, and the final refresh, get the fake's normal
        // preferences.
        ASSERT_TRUE(provider->unscript(QStringLiteral("preferences")));
    }
    // The refresh that follows completes the sign-in.
    probe->refreshTimer().stop();
    client->refresh();
    ASSERT_TRUE(waitUntil([&] { return !ready->isEmpty(); }));
    EXPECT_EQ(lastPayload().value("linuxSipUser").toString(), QStringLiteral("1001"));
}

TEST_F(SessionClientTest, PreferencesWithoutAUsableExtensionPublishNothing) {
    const QList<QPair<const char*, QJsonObject>> preferences{
        {"password only", json(R"({"softphone":{"sipPassword":"pw-1"}})")},
        {"extension only", json(R"({"user":{"ramal":"1001"}})")},
        {"empty extension", json(R"({"user":{"ramal":"","sipPassword":"pw-1"}})")},
    };
    for (const auto& [name, document] : preferences) {
        SCOPED_TRACE(name);
        // Each document lacks either a non-empty extension or a password.
        ASSERT_TRUE(provider->configure({{"pendingApprovals", 0}, {"preferences", document}}));
        startSignIn();
        const qsizetype failed = failure->size();
        exchangeOnce();
        ASSERT_TRUE(waitUntil([&] { return failure->size() > failed; }));
        EXPECT_EQ(failure->last().at(0).toString(), kNoExtension);
        EXPECT_TRUE(ready->isEmpty());
        EXPECT_TRUE(client->session.isEmpty());
        // Nothing is published and no refresh is scheduled, though the tokens of the exchange are
        // kept.
        EXPECT_FALSE(probe->refreshTimer().isActive());
        EXPECT_FALSE(probe->refreshToken().isEmpty());
    }
}

TEST_F(SessionClientTest, ExtensionAndPasswordComeFromAnyAliasAsText) {
    // The extension is a JSON number and still reaches the payload as the text 2002.
    ASSERT_TRUE(provider->configure(
        {{"pendingApprovals", 0},
         {"preferences",
          json(R"({"profile":{"extension":2002},"telephony":{"transport":"udp","senha":"pw-2002"}})")}}));
    signIn();
    EXPECT_EQ(lastPayload().value("linuxSipUser").toString(), QStringLiteral("2002"));
    EXPECT_EQ(lastPayload().value("linuxSipPassword").toString(), QStringLiteral("pw-2002"));
}

TEST_F(SessionClientTest, TokensAreNeverTakenFromThePreferences) {
    // The answer nests its tokens under a key that sorts after "preferences", and the preferences
    // carry keys of the same names: only the gateway's answer counts.
    ASSERT_TRUE(provider->grant({{"access_token", "at-nested"}}));
    ASSERT_TRUE(provider->configure(
        {{"preferences",
          json(
              R"({"user":{"ramal":"1001","sipPassword":"pw"},"chat":{"refresh_token":"rt-of-chat","expires_in":99999}})")}}));
    startSignIn();
    ASSERT_TRUE(provider->script(
        QStringLiteral("exchange-device-code"),
        {answer(
            200,
            json(R"({"tokens":{"access_token":"at-nested","refresh_token":"rt-real","expires_in":600}})"))}));
    exchangeOnce();
    ASSERT_TRUE(waitUntil([&] { return !ready->isEmpty(); }));
    EXPECT_EQ(probe->refreshToken(), QStringLiteral("rt-real"));
    // The answer's own 600 s lifetime minus 60 s gives 540000 ms, not the 99999 from the
    // preferences.
    EXPECT_EQ(probe->refreshTimer().interval(), 540000);
    ASSERT_TRUE(waitUntil([&] { return resumeSession(); }));
    EXPECT_EQ(keychainEntry(), std::optional<QString>(QStringLiteral("rt-real")));

    // An answer without any refresh token stores nothing, whatever the preferences hold.
    ASSERT_TRUE(provider->grant({{"access_token", "at-plain"}}));
    startSignIn();
    ASSERT_TRUE(provider->script(QStringLiteral("exchange-device-code"),
                                 {answer(200, json(R"({"access_token":"at-plain","expires_in":3600})"))}));
    exchangeOnce();
    // Two readies: one from the first sign-in and one from this one.
    ASSERT_TRUE(waitUntil([&] { return ready->size() == 2; }));
    EXPECT_TRUE(probe->refreshToken().isEmpty());
    EXPECT_FALSE(probe->refreshTimer().isActive());
    // Leaves time for any keychain job to finish before checking that none stored a token.
    QTest::qWait(200);
    EXPECT_FALSE(resumeSession());
    EXPECT_EQ(keychainEntry(), std::nullopt);
}

// --- Refresh -----------------------------------------------------------------------------------------

TEST_F(SessionClientTest, RefreshDelayFollowsTheTokenLifetime) {
    // The delay is the lifetime in seconds minus 60, kept between 30 s and 3600 s: 3661 gives 3601
    // s, capped to 3600000; 91 gives 31000; 90 and below give 30000. Missing, non-numeric text or
    // an out-of-range number give 240000; numeric text such as "600" counts.
    const QList<QPair<QJsonValue, int>> cases{
        {3600, 3540000},
        {7200, 3600000},
        {3661, 3600000},
        {3660, 3600000},
        {91, 31000},
        {90, 30000},
        {0, 30000},
        {-5, 30000},
        {-2147483648.0, 30000},
        {QJsonValue(), 240000},
        {"abc", 240000},
        {4294967296.0, 240000},
        {"600", 540000},
        {1.5, 30000},
    };
    for (const auto& [lifetime, delay] : cases) {
        // Wrapped in an array because a JSON document cannot hold a bare value.
        SCOPED_TRACE(QJsonDocument(QJsonArray{lifetime}).toJson(QJsonDocument::Compact).toStdString());
        QJsonObject payload{{"access_token", "at"},
                            {"refresh_token", "rt-delay"},
                            {"linuxSipUser", "1001"},
                            {"linuxSipPassword", "pw"}};
        if (!lifetime.isNull())
            payload.insert(QStringLiteral("expires_in"), lifetime);
        // accept needs no network; each call arms the timer again and emits ready.
        probe->accept(payload);
        EXPECT_TRUE(probe->refreshTimer().isActive());
        EXPECT_EQ(probe->refreshTimer().interval(), delay);
    }
    EXPECT_EQ(ready->size(), cases.size());
}

TEST_F(SessionClientTest, RefreshRotatesTheTokenAndKeepsTheExtension) {
    signIn();
    const QString first = probe->refreshToken();
    client->refresh();
    // The refresh starts synchronously.
    EXPECT_TRUE(probe->refreshBusy());
    ASSERT_TRUE(waitUntil([&] { return ready->size() == 2; }));
    const QString second = probe->refreshToken();
    EXPECT_NE(second, first);
    EXPECT_EQ(lastPayload().value("refresh_token").toString(), second);
    EXPECT_EQ(lastPayload().value("linuxSipUser").toString(), QStringLiteral("1001"));
    ASSERT_TRUE(waitUntil([&] { return keychainEntry() == std::optional<QString>(second); }));
    EXPECT_EQ(cleared->size(), 1); // from the login only
    const QJsonObject sent =
        QJsonDocument::fromJson(
            provider->requests(QStringLiteral("refresh")).last().toObject().value("body").toString().toUtf8())
            .object();
    // The refresh body holds only the previous refresh token.
    EXPECT_EQ(sent, (QJsonObject{{"refresh_token", first}}));
}

TEST_F(SessionClientTest, RefreshAnswerWithoutRefreshTokenKeepsTheOldOne) {
    // The fake's refresh answer then carries no new refresh token.
    ASSERT_TRUE(provider->configure({{"rotateRefresh", false}}));
    signIn();
    const QString token = probe->refreshToken();
    ASSERT_TRUE(waitUntil([&] { return resumeSession(); }));
    client->refresh();
    ASSERT_TRUE(waitUntil([&] { return ready->size() == 2; }));
    EXPECT_EQ(probe->refreshToken(), token);
    EXPECT_EQ(lastPayload().value("refresh_token").toString(), token);
    EXPECT_EQ(keychainEntry(), std::optional<QString>(token));
    EXPECT_TRUE(probe->refreshTimer().isActive());
}

TEST_F(SessionClientTest, RotatedTokenSurvivesAFailedPreferencesRequest) {
    signIn();
    const QString first = probe->refreshToken();
    ASSERT_TRUE(provider->script(QStringLiteral("preferences"), {answer(503)}));
    client->refresh();
    ASSERT_TRUE(waitUntil([&] { return !failure->isEmpty(); }));
    EXPECT_EQ(failure->last().at(0).toString(), kPreferencesFailed);
    const QString rotated = probe->refreshToken();
    EXPECT_NE(rotated, first);
    // The gateway revoked the old token: the new one must be in the keychain already.
    ASSERT_TRUE(waitUntil([&] { return keychainEntry() == std::optional<QString>(rotated); }));
    EXPECT_TRUE(resumeSession());
    // The failed preferences load schedules a retry in 30 s.
    EXPECT_EQ(probe->refreshTimer().interval(), 30000);

    // A restart now resumes with the rotated token.
    SessionClient next;
    QSignalSpy nextReady(&next, &SessionClient::ready);
    next.restore();
    ASSERT_TRUE(nextReady.wait(10000));
    EXPECT_EQ(nextReady.last().at(0).toJsonObject().value("linuxSipUser").toString(), QStringLiteral("1001"));
}

TEST_F(SessionClientTest, TransientRefreshFailuresKeepTheSession) {
    signIn();
    const QJsonObject payload = client->session;
    const QList<QPair<const char*, QJsonObject>> cases{
        {"no answer", QJsonObject{{"garbage", true}, {"sticky", true}}},
        {"408", answer(408)},
        {"429", answer(429)},
        {"500", answer(500)},
        {"503", answer(503)},
        {"200 without access token", answer(200, json(R"({"refresh_token":"rt-x"})"))},
        {"200 not json", QJsonObject{{"status", 200}, {"body", "<html></html>"}}},
    };
    for (const auto& [name, scripted] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(provider->script(QStringLiteral("refresh"), {scripted}));
        const qsizetype statuses = status->size();
        client->refresh();
        // Waits until the refresh and any preferences load are done and one of the signals moved.
        ASSERT_TRUE(waitForRefreshOutcome(ready->size(), statuses, failure->size()));
        EXPECT_EQ(status->last().at(0).toString(), kRetrying);
        EXPECT_TRUE(failure->isEmpty());
        // Only the first sign-in cleared anything.
        EXPECT_EQ(cleared->size(), 1);
        EXPECT_EQ(client->session, payload);
        EXPECT_EQ(probe->refreshToken(), payload.value("refresh_token").toString());
        // Every transient failure retries in 30 s with the session and token untouched.
        EXPECT_EQ(probe->refreshTimer().interval(), 30000);
        EXPECT_TRUE(probe->refreshTimer().isActive());
        ASSERT_TRUE(provider->unscript(QStringLiteral("refresh")));
    }
    EXPECT_EQ(ready->size(), 1);
}

TEST_F(SessionClientTest, RefusedRefreshSignsOut) {
    // 400 is a refusal here, while 408, 429 and 5xx count as transient.
    for (int refused : {400, 401, 403}) {
        SCOPED_TRACE(refused);
        signIn();
        ASSERT_TRUE(provider->script(QStringLiteral("refresh"),
                                     {answer(refused, json(R"({"error":"invalid_grant"})"))}));
        const qsizetype failed = failure->size();
        const qsizetype clearedBefore = cleared->size();
        client->refresh();
        ASSERT_TRUE(waitUntil([&] { return failure->size() > failed; }));
        EXPECT_EQ(failure->last().at(0).toString(), kSessionExpired);
        EXPECT_EQ(cleared->size(), clearedBefore + 1);
        EXPECT_TRUE(client->session.isEmpty());
        EXPECT_TRUE(probe->refreshToken().isEmpty());
        EXPECT_FALSE(probe->refreshTimer().isActive());
        EXPECT_FALSE(resumeSession());
    }
    // One loggedOut for each of the three rounds.
    ASSERT_TRUE(waitUntil([&] { return loggedOut->size() == 3; }));
    EXPECT_EQ(keychainEntry(), std::nullopt);
}

TEST_F(SessionClientTest, RefreshRefusesWhileBusyOrWithoutToken) {
    // Without a refresh token nothing is sent.
    client->refresh();
    QTest::qWait(50);
    EXPECT_TRUE(provider->requests().isEmpty());

    signIn();
    // While the preferences of a refresh are loading, and while a refresh is in flight.
    ASSERT_TRUE(
        provider->script(QStringLiteral("refresh"), {QJsonObject{{"status", 503}, {"delayMs", 200}}}));
    client->refresh();
    client->refresh();
    ASSERT_TRUE(waitUntil([&] { return !probe->refreshBusy(); }));
    EXPECT_EQ(provider->requests(QStringLiteral("refresh")).size(), 1);

    ASSERT_TRUE(
        provider->script(QStringLiteral("preferences"), {QJsonObject{{"status", 503}, {"delayMs", 300}}}));
    // Stops the 30 s retry that the 503 armed, so it cannot fire during the rest of the test.
    probe->refreshTimer().stop();
    client->refresh();
    // The refresh itself has answered and the preferences load is still in flight.
    ASSERT_TRUE(waitUntil([&] { return probe->provisionBusy(); }));
    const qsizetype statuses = status->size();
    const qsizetype failures = failure->size();
    // Refused silently while preferences load: no request, status or failure.
    client->refresh();
    EXPECT_FALSE(probe->refreshBusy());
    EXPECT_EQ(status->size(), statuses);
    EXPECT_EQ(failure->size(), failures);
    ASSERT_TRUE(waitUntil([&] { return !probe->provisionBusy(); }));
    // The first refresh and the one just started; the refused calls sent nothing.
    EXPECT_EQ(provider->requests(QStringLiteral("refresh")).size(), 2);
}

// --- Restore and sign-out ----------------------------------------------------------------------------

TEST_F(SessionClientTest, RestoreResumesOnlyWhenTheLastRunLeftASession) {
    ASSERT_TRUE(provider->grant({{"refresh_token", "rt-saved"}}));
    // The entry exists already, so only the resume flag decides whether restore goes on.
    ASSERT_TRUE(storeInKeychain(QStringLiteral("rt-saved")));

    // Not flagged: the keychain is not even asked.
    client->restore();
    QTest::qWait(200);
    EXPECT_TRUE(provider->requests().isEmpty());
    EXPECT_TRUE(status->isEmpty());

    QSettings().setValue(QStringLiteral("resumeSession"), true);
    // With the flag set, restore reads the keychain, refreshes and loads preferences without
    // opening the browser.
    client->restore();
    ASSERT_TRUE(waitUntil([&] { return !ready->isEmpty(); }));
    EXPECT_EQ(provider->requests(QStringLiteral("refresh")).size(), 1);
    EXPECT_EQ(lastPayload().value("linuxSipUser").toString(), QStringLiteral("1001"));
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST_F(SessionClientTest, RestoreWithoutAStoredEntryEndsSilently) {
    QSettings().setValue(QStringLiteral("resumeSession"), true);
    // The flag is set but the keychain is empty: no request, status or failure follows.
    client->restore();
    QTest::qWait(300);
    EXPECT_TRUE(provider->requests().isEmpty());
    EXPECT_TRUE(status->isEmpty());
    EXPECT_TRUE(failure->isEmpty());
}

TEST_F(SessionClientTest, LogoutClearsAtOnceAndReportsTheKeychainLater) {
    signIn();
    ASSERT_TRUE(waitUntil([&] { return resumeSession(); }));
    client->logout();
    // cleared is emitted at once, while loggedOut waits for the keychain delete.
    EXPECT_EQ(cleared->size(), 2);
    EXPECT_TRUE(loggedOut->isEmpty());
    EXPECT_TRUE(client->session.isEmpty());
    EXPECT_FALSE(probe->refreshTimer().isActive());
    EXPECT_FALSE(resumeSession());
    ASSERT_TRUE(loggedOut->wait(10000));
    // True when the keychain delete succeeded.
    EXPECT_TRUE(loggedOut->last().at(0).toBool());
    EXPECT_EQ(keychainEntry(), std::nullopt);
    // Local only: nothing went to the gateway.
    EXPECT_TRUE(provider->requests(QStringLiteral("refresh")).isEmpty());
}

TEST_F(SessionClientTest, KeychainWriteFinishingAfterSignOutLeavesNoResume) {
    // Queues a keychain write; the logout right after it queues the delete behind it.
    probe->accept({{"access_token", "at"},
                   {"refresh_token", "rt-late"},
                   {"linuxSipUser", "1001"},
                   {"linuxSipPassword", "pw"}});
    client->logout();
    // The delete has reported; the extra wait leaves room for anything late that could set the
    // resume flag again.
    ASSERT_TRUE(loggedOut->wait(10000));
    QTest::qWait(100);
    EXPECT_FALSE(resumeSession());
    EXPECT_EQ(keychainEntry(), std::nullopt);
}

// --- Without a secret service (an empty private bus) -------------------------------------------------

class SessionClientWithoutKeyring : public SessionClientTest {};

TEST_F(SessionClientWithoutKeyring, SessionWorksButIsNotKeptAndSignOutSaysSo) {
    signIn();
    // The keychain write fails after ready, and the client says so through a status while the
    // session goes on.
    ASSERT_TRUE(waitUntil([&] { return status->last().at(0).toString() == kVaultWriteFailed; }));
    EXPECT_FALSE(resumeSession());
    EXPECT_EQ(lastPayload().value("linuxSipUser").toString(), QStringLiteral("1001"));

    client->logout();
    ASSERT_TRUE(loggedOut->wait(10000));
    // False: the keychain delete could not run.
    EXPECT_FALSE(loggedOut->last().at(0).toBool());
    EXPECT_EQ(failure->last().at(0).toString(), kVaultDeleteFailed);

    // Nothing written to a file instead.
    QDirIterator files(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // No refresh token was written to a file in place of the keychain.
        EXPECT_FALSE(file.readAll().contains("rt-")) << file.fileName().toStdString();
    }
}

TEST_F(SessionClientWithoutKeyring, RestoreReportsTheMissingKeychain) {
    QSettings().setValue(QStringLiteral("resumeSession"), true);
    client->restore();
    ASSERT_TRUE(status->wait(10000));
    // Restore stops at the keychain read, so no request reaches the gateway.
    EXPECT_EQ(status->last().at(0).toString(), kVaultReadFailed);
    EXPECT_TRUE(provider->requests().isEmpty());
}

} // namespace

#include "SessionClient_test.moc"
