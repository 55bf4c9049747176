/*
 * Runs a device-code login against the gateway. login asks for a browser redirect, then exchange
 * polls every two seconds for up to about five minutes. provision fetches the account preferences
 * and extracts the SIP credentials, and accept publishes the session and schedules refresh, which
 * trades the refresh token and runs provision again. Every request passes through trackReply bound
 * to generation, so cancel, login and logout drop answers that arrive late. The busy flags keep at
 * most one exchange, one refresh and one provision in flight.
 */
#include "SessionClient.h"

#include "HttpReply.h"
#include "kalto_build_config.h"
#include "windows_provisioning.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <string>
#include <utility>

namespace kalto::linux_app {

// Endpoint names such as "start" and "refresh" are appended to it with no separator in between.
QString gateway =
    QStringLiteral("https://") + QLatin1String(build::kIntegrationsHost) + QLatin1String(build::kGatewayPath);

namespace {

// Settings flag that mirrors whether the last keychain write succeeded. restore consults the
// keychain only when it is true.
const QString kResumeSession = QStringLiteral("resumeSession");
// field tries these keys in order, and the first key that yields a non-empty value wins.
const QList<QString> kAccessTokenKeys{QStringLiteral("access_token"), QStringLiteral("accessToken")};
const QList<QString> kRefreshTokenKeys{QStringLiteral("refresh_token"), QStringLiteral("refreshToken")};
const QList<QString> kLifetimeKeys{QStringLiteral("expires_in")};

constexpr int kRequestTimeoutMs = 20000;
constexpr int kPollIntervalMs = 2000;
// exchange compares with '>', so a poll at exactly 299999 ms still goes out.
constexpr qint64 kLoginWindowMs = 299999;
constexpr int kRetryDelayMs = 30000;
// Used when expires_in is absent or is not an integer.
constexpr int kUnknownLifetimeDelayMs = 240000;
constexpr int kMaximumRefreshDelayMs = 3600000;

// Network answers decide the nesting; deeper levels are treated as holding nothing.
constexpr int kMaximumSearchDepth = 64;

// An object's own key is checked first, then each member in the object's iteration order,
// recursively. A matching key whose value is empty or of another type does not stop the search,
// which then continues into the members. A number passes through toInteger(0), which returns its
// default for non-whole values, so 12.5 gives "0". Values nested deeper than kMaximumSearchDepth
// give an empty result.
QString search(const QJsonValue& value, const QString& key, int depth) {
    if (depth > kMaximumSearchDepth)
        return QString();
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        const auto own = object.constFind(key);
        if (own != object.constEnd()) {
            const QJsonValue member = own.value();
            if (member.isString() && !member.toString().isEmpty())
                return member.toString();
            if (member.isDouble())
                return QString::number(member.toInteger(0));
        }
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            QString found = search(it.value(), key, depth + 1);
            if (!found.isEmpty())
                return found;
        }
        return QString();
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) {
            QString found = search(element, key, depth + 1);
            if (!found.isEmpty())
                return found;
        }
    }
    return QString();
}

// A malformed or non-object body becomes an empty object, so field finds nothing in it.
QJsonObject topObject(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object() : QJsonObject();
}

// The URL must use https, match the host exactly after decoding, carry no user name or password,
// and use either no port or 443. It must also have the exact authorize path when one is required.
bool isTrustedForHost(const QUrl& url, const QString& host, bool needsAuthorizePath) {
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return false;
    if (url.host(QUrl::FullyDecoded) != host)
        return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty())
        return false;
    if (url.port() != -1 && url.port() != 443)
        return false;
    if (needsAuthorizePath && url.path(QUrl::FullyDecoded) != QLatin1String("/auth/oauth2/authorize"))
        return false;
    return true;
}

// The authorization page must be on one of the provider's own hosts before it reaches the browser.
bool isTrustedRedirect(const QUrl& url) {
    // The integrations host passes only with the authorize path; the API and auth hosts pass with
    // any path.
    return isTrustedForHost(url, QString::fromUtf8(build::kApiHost), false) ||
           isTrustedForHost(url, QString::fromUtf8(build::kAuthHost), false) ||
           isTrustedForHost(url, QString::fromUtf8(build::kIntegrationsHost), true);
}

// Renews 60 s before expiry, with the delay clamped. "3600" gives a margin of 3540 and 3540000 ms.
// "90" gives a margin of 30 and the 30000 ms retry delay. "7200" is clamped to 3600000. Text that
// is not an integer gives 240000. The margin is computed in 64 bits, and the clamp keeps
// margin*1000 within an int.
int refreshDelayMs(const QString& lifetimeText) {
    bool ok = false;
    const int lifetime = lifetimeText.toInt(&ok);
    if (!ok)
        return kUnknownLifetimeDelayMs;
    const qint64 margin = static_cast<qint64>(lifetime) - 60;
    if (margin > 3600)
        return kMaximumRefreshDelayMs;
    if (margin <= 30)
        return kRetryDelayMs;
    return static_cast<int>(margin * 1000);
}

// The members the client adds to the gateway's answer; the tokens are never read from them.
QJsonObject gatewayAnswerOf(QJsonObject payload) {
    // Without this, field's deep search could pick up a token key nested in the preferences
    // object.
    payload.remove(QStringLiteral("preferences"));
    payload.remove(QStringLiteral("linuxSipUser"));
    payload.remove(QStringLiteral("linuxSipPassword"));
    return payload;
}

} // namespace

// The first key wins even when a later key sits at a shallower level.
QString field(const QJsonValue& value, const QList<QString>& keys) {
    for (const QString& key : keys) {
        QString found = search(value, key, 0);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

// loginElapsed reads the login clock through elapsedOf rather than calling the clock directly.
SessionClient::SessionClient(QObject* parent)
    : QObject(parent), secretStore(this),
      elapsedOf([](const QElapsedTimer& clock) { return clock.elapsed(); }) {
    // The poll timer repeats, so exchange runs every two seconds until it is stopped. The refresh
    // timer fires once per start.
    pollTimer.setInterval(kPollIntervalMs);
    refreshTimer.setSingleShot(true);
    connect(&pollTimer, &QTimer::timeout, this, &SessionClient::exchange);
    connect(&refreshTimer, &QTimer::timeout, this, &SessionClient::refresh);
}

SessionClient::~SessionClient() {
    // The access manager is the first member and goes last: a reply that finished (or was aborted)
    // while the other members are already gone must not reach its handler. Cut them loose first.
    ++generation;
    const QSet<QNetworkReply*> replies = pendingReplies;
    pendingReplies.clear();
    for (QNetworkReply* reply : replies) {
        // abort can emit finished at once; disconnecting first keeps the handler from reaching
        // members that are being destroyed.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

void SessionClient::request(const QUrl& url, const QByteArray& method, const QJsonObject& body,
                            const QString& bearer, Callback callback) {
    QNetworkRequest request(url);
    // Redirects are not followed, so the 302/303 from "start" arrives with its Location header
    // readable.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", QByteArray("Kalto-Linux/") + build::kVersion);
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    // Any method other than "GET" is sent as a POST with the body as compact JSON.
    QNetworkReply* reply = method == "GET"
                               ? network.get(request)
                               : network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Transport failures, the time-out and aborts reach the callback as status 0 with an empty
    // body.
    trackReply(this, reply, pendingReplies, generation,
               [callback = std::move(callback)](const HttpAnswer& answer, QNetworkReply* finished) {
                   callback(answer.status, answer.body, finished);
               });
}

void SessionClient::cancel() {
    // Bumped first, so the handlers of the replies aborted below are skipped. The busy flags are
    // reset because those handlers will never clear them.
    ++generation;
    pollTimer.stop();
    refreshTimer.stop();
    loginClock.invalidate();
    deviceCode.clear();
    exchangeBusy = false;
    refreshBusy = false;
    provisionBusy = false;
    abortReplies(pendingReplies);
    network.clearConnectionCache();
}

qint64 SessionClient::loginElapsed() const {
    return elapsedOf(loginClock);
}

void SessionClient::login() {
    // The resume flag is turned off before the stored token is erased, so a later start does not
    // try to restore it.
    QSettings().setValue(kResumeSession, false);
    cancel();
    session = QJsonObject();
    currentRefreshToken.clear();
    emit cleared();
    secretStore.clear([](const QString&, bool) {});

    QUrl url(gateway + QStringLiteral("start"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("state"),
                       QStringLiteral("linux-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    query.addQueryItem(QStringLiteral("device_id"), QStringLiteral("linux-softphone"));
    url.setQuery(query);

    emit status(QStringLiteral("Abrindo login Kalto no navegador…"));
    request(url, "GET", QJsonObject(), QString(),
            [this](int httpStatus, const QByteArray&, QNetworkReply* reply) {
                const QUrl location(QString::fromUtf8(reply->rawHeader("Location")), QUrl::TolerantMode);
                deviceCode = QString::fromUtf8(reply->rawHeader("X-Kalto-Device-Code"));
                // All four conditions must hold: a redirect status, a Location that passes the
                // host checks, a device code header, and a browser that opened. Otherwise the
                // device code is cleared and no polling starts.
                const bool started = (httpStatus == 302 || httpStatus == 303) &&
                                     isTrustedRedirect(location) && !deviceCode.isEmpty() &&
                                     QDesktopServices::openUrl(location);
                if (started) {
                    // The five-minute window starts when the browser opens, and the first poll
                    // follows two seconds later.
                    loginClock.start();
                    pollTimer.start();
                    emit status(QStringLiteral("Conclua o login e confirme as permissões no navegador. "
                                               "Aguardando autorização por até 5 minutos…"));
                    return;
                }
                qInfo("Kalto session: start http=%d", httpStatus);
                deviceCode.clear();
                emit failure(QStringLiteral("Não foi possível iniciar o login seguro. Tente novamente."));
            });
}

void SessionClient::exchange() {
    // A tick that arrives while an exchange is still in flight is skipped.
    if (exchangeBusy)
        return;
    // The clock is invalid after cancel, so a stray tick ends the login here.
    if (!loginClock.isValid() || loginElapsed() > kLoginWindowMs) {
        pollTimer.stop();
        deviceCode.clear();
        emit failure(QStringLiteral(
            "O login expirou. Clique em Entrar na Kalto e confirme as permissões no navegador."));
        return;
    }
    exchangeBusy = true;
    request(QUrl(gateway + QStringLiteral("exchange-device-code")), "POST",
            QJsonObject{{QStringLiteral("device_code"), deviceCode}}, QString(),
            [this](int httpStatus, const QByteArray& body, QNetworkReply*) {
                exchangeBusy = false;
                // Not approved yet, or no answer at all: the next tick asks again.
                if (httpStatus == 202 || httpStatus == 0)
                    return;
                pollTimer.stop();
                deviceCode.clear();
                const QJsonObject tokens = topObject(body);
                // A 200 answer without an access token is reported as a failure, just like any
                // other status.
                if (httpStatus == 200 && !field(tokens, kAccessTokenKeys).isEmpty()) {
                    provision(tokens);
                    return;
                }
                qInfo("Kalto session: exchange http=%d", httpStatus);
                emit failure(QStringLiteral("Login não concluído. Inicie novamente."));
            });
}

void SessionClient::storeRefreshToken(const QString& token, bool reportFailure) {
    // A write that completes after cancel, login or logout is ignored, so it cannot turn the
    // resume flag back on for an erased token.
    secretStore.write(token, [this, held = generation, reportFailure](const QString&, bool ok) {
        if (held != generation)
            return;
        QSettings().setValue(kResumeSession, ok);
        if (!ok && reportFailure)
            emit status(QStringLiteral(
                "Sessão ativa. Cofre indisponível: será necessário entrar novamente ao abrir o App."));
    });
}

void SessionClient::provision(QJsonObject tokens) {
    // While this is set, refresh does nothing, so a token trade cannot start during the
    // preferences request.
    provisionBusy = true;
    const QString refreshToken = field(tokens, kRefreshTokenKeys);
    if (!refreshToken.isEmpty()) {
        // A gateway that rotates refresh tokens has invalidated the one in the keychain already;
        // keep the new one even if the preferences request below fails.
        if (refreshToken != currentRefreshToken)
            storeRefreshToken(refreshToken, false);
        currentRefreshToken = refreshToken;
    }
    emit status(QStringLiteral("Carregando sua conta…"));
    const QString accessToken = field(tokens, kAccessTokenKeys);
    const QUrl url(QStringLiteral("https://") + QLatin1String(build::kApiHost) +
                   QLatin1String(build::kPreferencesPath));
    request(url, "GET", QJsonObject(), accessToken,
            [this, tokens](int httpStatus, const QByteArray& body, QNetworkReply*) mutable {
                const QJsonObject preferences = topObject(body);
                provisionBusy = false;
                // Logging out here also erases the stored refresh token.
                if (httpStatus == 401 || httpStatus == 403) {
                    qInfo("Kalto session: preferences http=%d", httpStatus);
                    logout();
                    emit failure(QStringLiteral("Sessão sem autorização. Entre novamente."));
                    return;
                }
                if (httpStatus == 200 && !preferences.isEmpty()) {
                    tokens.insert(QStringLiteral("preferences"), preferences);
                    // The preferences are passed as text to the Qt-free extractor. With no
                    // fallback password, both the user and the password must come from the
                    // preferences.
                    const std::string document =
                        QJsonDocument(preferences).toJson(QJsonDocument::Indented).toStdString();
                    const windows_provisioning::SipCredentials credentials =
                        windows_provisioning::extractSipCredentials(document, std::string());
                    if (!credentials.user.empty() && !credentials.password.empty()) {
                        tokens.insert(QStringLiteral("linuxSipUser"),
                                      QString::fromStdString(credentials.user));
                        tokens.insert(QStringLiteral("linuxSipPassword"),
                                      QString::fromStdString(credentials.password));
                        accept(tokens);
                        return;
                    }
                    // No retry is scheduled in this case.
                    emit failure(QStringLiteral("Sua conta não retornou um ramal habilitado para o App."));
                    return;
                }
                qInfo("Kalto session: preferences http=%d", httpStatus);
                // Other statuses, including 0, retry through refresh after 30 s. That retry exists
                // only when a refresh token is known.
                if (!currentRefreshToken.isEmpty())
                    refreshTimer.start(kRetryDelayMs);
                emit failure(
                    QStringLiteral("Não foi possível carregar sua conta. Reconecte para tentar novamente."));
            });
}

// The refresh token and lifetime are read from the gateway's answer with the added members
// removed. Here the write reports failure, unlike the write in provision.
void SessionClient::accept(QJsonObject payload) {
    session = payload;
    const QJsonObject answer = gatewayAnswerOf(payload);
    currentRefreshToken = field(answer, kRefreshTokenKeys);
    if (!currentRefreshToken.isEmpty()) {
        storeRefreshToken(currentRefreshToken, true);
        refreshTimer.start(refreshDelayMs(field(answer, kLifetimeKeys)));
    }
    emit ready(session);
}

void SessionClient::refresh() {
    // A timer tick that is skipped here is not rescheduled; accept or the failure paths start the
    // timer again.
    if (refreshBusy || provisionBusy || currentRefreshToken.isEmpty())
        return;
    refreshBusy = true;
    // Kept so that an answer without a refresh token can reuse it.
    const QString sent = currentRefreshToken;
    request(QUrl(gateway + QStringLiteral("refresh")), "POST",
            QJsonObject{{QStringLiteral("refresh_token"), sent}}, QString(),
            [this, sent](int httpStatus, const QByteArray& body, QNetworkReply*) {
                refreshBusy = false;
                const QJsonObject tokens = topObject(body);
                const bool usable = httpStatus == 200 && !field(tokens, kAccessTokenKeys).isEmpty();
                // A lost connection, a server in trouble or a mangled success says nothing about
                // the refresh token: keep the session and ask again.
                const bool transient = httpStatus == 0 || httpStatus == 408 || httpStatus == 429 ||
                                       httpStatus >= 500 || (httpStatus == 200 && !usable);
                if (transient) {
                    qInfo("Kalto session: refresh http=%d retry", httpStatus);
                    refreshTimer.start(kRetryDelayMs);
                    emit status(QStringLiteral("Sem conexão com a autenticação. Tentando novamente…"));
                    return;
                }
                if (usable) {
                    QJsonObject answer = tokens;
                    if (field(answer, kRefreshTokenKeys).isEmpty())
                        answer.insert(QStringLiteral("refresh_token"), sent);
                    provision(answer);
                    return;
                }
                qInfo("Kalto session: refresh http=%d", httpStatus);
                logout();
                emit failure(QStringLiteral("Sua sessão expirou. Entre novamente."));
            });
}

void SessionClient::restore() {
    // Without the flag, the keychain is not touched at start.
    if (!QSettings().value(kResumeSession, false).toBool())
        return;
    secretStore.read([this, held = generation](const QString& value, bool ok) {
        if (held != generation)
            return;
        if (!ok) {
            emit status(QStringLiteral(
                "Cofre indisponível. Entre novamente; as credenciais não serão salvas em arquivo."));
            return;
        }
        // A read of a missing entry completes with ok true and an empty value, which leaves the
        // session signed out.
        if (value.isEmpty())
            return;
        currentRefreshToken = value;
        refresh();
    });
}

void SessionClient::logout() {
    {
        // Written and synced before anything else, so the flag is on disk even if the keychain
        // clear never completes.
        QSettings settings;
        settings.setValue(kResumeSession, false);
        settings.sync();
    }
    cancel();
    session = QJsonObject();
    currentRefreshToken.clear();
    emit cleared();
    secretStore.clear([this](const QString&, bool ok) {
        if (!ok)
            emit failure(
                QStringLiteral("Sessão encerrada, mas não foi possível remover a credencial do cofre. "
                               "Desbloqueie o cofre e clique em Sair novamente."));
        // This is emitted whatever happens to the generation, once for each logout, after the
        // keychain answers.
        emit loggedOut(ok);
    });
}

} // namespace kalto::linux_app
