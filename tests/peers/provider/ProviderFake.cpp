/*
 * Runs the provider fake as a Node process for tests. start first makes a certificate set in a
 * private temporary directory. That set covers the build's provider host names plus any added
 * ones. start then launches server.js with those files, the HTTPS port, and the hosts and paths it
 * must serve, and passes controlPort for startNodePeer to fill. The control helpers are thin calls
 * to that port, and each setter reports success as a non-null answer. addHostNames only has an
 * effect before start, because the certificate is made there, and the process is stopped on
 * destruction.
 */
#include "ProviderFake.h"

#include "NodePeer.h"
#include "kalto_build_config.h"

#include <QStringList>

namespace kalto::test {

ProviderFake::ProviderFake() = default;

ProviderFake::~ProviderFake() {
    // The destructor body runs before members are destroyed, so the Node process is stopped while
    // its QProcess and the certificate directory still exist.
    stop();
}

QString ProviderFake::caCertificatePath() const {
    return directory.filePath(QStringLiteral("ca.pem"));
}

bool ProviderFake::makeCertificates(QString* error) {
    // The certificate names every provider host the build knows, including the CDN and SIP hosts
    // that server.js is not told to serve below.
    QStringList names{QString::fromUtf8(build::kApiHost),          QString::fromUtf8(build::kAuthHost),
                      QString::fromUtf8(build::kIntegrationsHost), QString::fromUtf8(build::kChatHost),
                      QString::fromUtf8(build::kCdnHost),          QString::fromUtf8(build::kSipHost)};
    names += extraHostNames;
    return makeTrustedCertificates(directory.path(), names, error);
}

void ProviderFake::addHostNames(const QStringList& names) {
    extraHostNames += names;
}

bool ProviderFake::start(QString* error, int httpsPort) {
    // A QTemporaryDir that could not create its directory leaves nowhere to write the
    // certificates, so start fails before spawning anything.
    if (!directory.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    // The certificates must exist before the server is launched with --cert and --key pointing at
    // them.
    if (!makeCertificates(error))
        return false;
    // The host and path flags come from the same build constants that name the certificate's
    // hosts, so the served names and the certificate agree.
    return startNodePeer(process,
                         {QStringLiteral(KALTO_PROVIDER_FAKE_DIR "/server.js"), QStringLiteral("--cert"),
                          directory.filePath(QStringLiteral("server.pem")), QStringLiteral("--key"),
                          directory.filePath(QStringLiteral("server.key")), QStringLiteral("--port"),
                          QString::number(httpsPort), QStringLiteral("--api-host"),
                          QString::fromUtf8(build::kApiHost), QStringLiteral("--auth-host"),
                          QString::fromUtf8(build::kAuthHost), QStringLiteral("--integrations-host"),
                          QString::fromUtf8(build::kIntegrationsHost), QStringLiteral("--chat-host"),
                          QString::fromUtf8(build::kChatHost), QStringLiteral("--gateway-path"),
                          QString::fromUtf8(build::kGatewayPath), QStringLiteral("--preferences-path"),
                          QString::fromUtf8(build::kPreferencesPath)},
                         QStringLiteral("provider fake"), &controlPort, nullptr, error);
}

void ProviderFake::stop() {
    stopProcess(process);
}

QByteArray ProviderFake::diagnostics() {
    // stderr is drained into `errors` on each call and kept there. Repeated calls therefore return
    // everything written so far, not only the newest output.
    errors += process.readAllStandardError();
    return errors;
}

QJsonDocument ProviderFake::control(const QByteArray& method, const QByteArray& path,
                                    const QJsonObject& body) {
    return controlCall(controlPort, method, path, body);
}

bool ProviderFake::reset() {
    return !control("POST", "/control/reset").isNull();
}

bool ProviderFake::configure(const QJsonObject& changes) {
    return !control("POST", "/control/config", changes).isNull();
}

bool ProviderFake::script(const QString& route, const QJsonArray& responses) {
    return !control("POST", "/control/script", QJsonObject{{"route", route}, {"responses", responses}})
                .isNull();
}

bool ProviderFake::unscript(const QString& route) {
    return !control("POST", "/control/unscript", QJsonObject{{"route", route}}).isNull();
}

bool ProviderFake::grant(const QJsonObject& tokens) {
    return !control("POST", "/control/grant", tokens).isNull();
}

QJsonArray ProviderFake::requests(const QString& route) {
    // With an empty route the whole request log is fetched. Otherwise the route is appended to the
    // query string as its raw UTF-8 bytes.
    const QByteArray path = route.isEmpty() ? QByteArray("/control/requests")
                                            : QByteArray("/control/requests?route=") + route.toUtf8();
    // A null or non-array answer yields an empty array.
    return control("GET", path).array();
}

QJsonObject ProviderFake::state() {
    // A null or non-object answer yields an empty object.
    return control("GET", "/control/state").object();
}

} // namespace kalto::test
