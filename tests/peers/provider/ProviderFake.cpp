#include "ProviderFake.h"

#include "kalto_build_config.h"

#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpSocket>

namespace kalto::test {

namespace {

bool run(const QString& program, const QStringList& arguments, const QString& directory, QString* error) {
    QProcess tool;
    tool.setWorkingDirectory(directory);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QLatin1String(": ") +
                 QString::fromLocal8Bit(tool.readAll());
        return false;
    }
    return true;
}

} // namespace

ProviderFake::ProviderFake() = default;

ProviderFake::~ProviderFake() {
    stop();
}

QString ProviderFake::caCertificatePath() const {
    return directory.filePath(QStringLiteral("ca.pem"));
}

bool ProviderFake::makeCertificates(QString* error) {
    QStringList names{QString::fromUtf8(build::kApiHost),          QString::fromUtf8(build::kAuthHost),
                      QString::fromUtf8(build::kIntegrationsHost), QString::fromUtf8(build::kChatHost),
                      QString::fromUtf8(build::kCdnHost),          QString::fromUtf8(build::kSipHost)};
    names += extraHostNames;
    return run(QStringLiteral(KALTO_TEST_PKI_SCRIPT), QStringList{directory.path()} + names, directory.path(),
               error);
}

void ProviderFake::addHostNames(const QStringList& names) {
    extraHostNames += names;
}

bool ProviderFake::start(QString* error, int httpsPort) {
    if (!directory.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    if (!makeCertificates(error))
        return false;

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.addCaCertificates(caCertificatePath())) {
        *error = QStringLiteral("the test CA does not load");
        return false;
    }
    QSslConfiguration::setDefaultConfiguration(configuration);

    process.setProgram(QStringLiteral(KALTO_NODE_EXECUTABLE));
    process.setArguments({QStringLiteral(KALTO_PROVIDER_FAKE_DIR "/server.js"), QStringLiteral("--cert"),
                          directory.filePath(QStringLiteral("server.pem")), QStringLiteral("--key"),
                          directory.filePath(QStringLiteral("server.key")), QStringLiteral("--port"),
                          QString::number(httpsPort), QStringLiteral("--api-host"),
                          QString::fromUtf8(build::kApiHost), QStringLiteral("--auth-host"),
                          QString::fromUtf8(build::kAuthHost), QStringLiteral("--integrations-host"),
                          QString::fromUtf8(build::kIntegrationsHost), QStringLiteral("--chat-host"),
                          QString::fromUtf8(build::kChatHost), QStringLiteral("--gateway-path"),
                          QString::fromUtf8(build::kGatewayPath), QStringLiteral("--preferences-path"),
                          QString::fromUtf8(build::kPreferencesPath)});
    process.start();
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("node does not start: ") + process.errorString();
        return false;
    }
    QByteArray output;
    const QDeadlineTimer deadline(15000);
    while (!output.contains('\n')) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            *error = QStringLiteral("the provider fake did not get ready: ") +
                     QString::fromLocal8Bit(process.readAllStandardError());
            return false;
        }
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
    }
    const QByteArray line = output.left(output.indexOf('\n'));
    if (!line.startsWith("READY ")) {
        *error = QStringLiteral("unexpected first line: ") + QString::fromUtf8(line);
        return false;
    }
    controlPort =
        static_cast<quint16>(QJsonDocument::fromJson(line.mid(6)).object().value("control").toInt());
    return controlPort != 0;
}

void ProviderFake::stop() {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QByteArray ProviderFake::diagnostics() {
    errors += process.readAllStandardError();
    return errors;
}

// Blocking on purpose: a control call must not run the event loop under the code being tested.
QJsonDocument ProviderFake::control(const QByteArray& method, const QByteArray& path,
                                    const QJsonObject& body) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), controlPort);
    if (!socket.waitForConnected(5000))
        return {};
    const QByteArray payload =
        body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    socket.write(method + ' ' + path + " HTTP/1.0\r\nHost: control\r\nContent-Type: application/json\r\n" +
                 "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    QByteArray answer;
    const QDeadlineTimer deadline(10000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype split = answer.indexOf("\r\n\r\n");
    if (split < 0 || !answer.startsWith("HTTP/1.1 200"))
        return {};
    return QJsonDocument::fromJson(answer.mid(split + 4));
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
    const QByteArray path = route.isEmpty() ? QByteArray("/control/requests")
                                            : QByteArray("/control/requests?route=") + route.toUtf8();
    return control("GET", path).array();
}

QJsonObject ProviderFake::state() {
    return control("GET", "/control/state").object();
}

} // namespace kalto::test
