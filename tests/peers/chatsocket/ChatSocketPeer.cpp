#include "ChatSocketPeer.h"

#include "kalto_build_config.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

namespace kalto::test {

namespace {

bool run(const QStringList& arguments, const QString& directory, QString* error) {
    QProcess tool;
    tool.setWorkingDirectory(directory);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("openssl"), arguments);
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        *error = QStringLiteral("openssl ") + arguments.join(QLatin1Char(' ')) + QLatin1String(": ") +
                 QString::fromLocal8Bit(tool.readAll());
        return false;
    }
    return true;
}

} // namespace

ChatSocketPeer::ChatSocketPeer() = default;

ChatSocketPeer::~ChatSocketPeer() {
    stop();
}

bool ChatSocketPeer::makeCertificates(QString* error) {
    const QString dir = directory.path();
    const QString ec = QStringLiteral("-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes");
    const QString host = QString::fromUtf8(build::kChatHost);
    QFile extensions(directory.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write server.ext");
        return false;
    }
    extensions.write(QStringLiteral("subjectAltName=DNS:%1,IP:127.0.0.1,IP:::1\n"
                                    "basicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                    "extendedKeyUsage=serverAuth\n")
                         .arg(host)
                         .toUtf8());
    extensions.close();
    const auto split = [](const QString& text) { return text.split(QLatin1Char(' ')); };
    return run(split(QStringLiteral("req -x509 ") + ec +
                     QStringLiteral(" -keyout ca.key -out ca.pem -days 2 -subj /CN=Kalto-Chat-Test-CA"
                                    " -addext basicConstraints=critical,CA:TRUE"
                                    " -addext keyUsage=critical,keyCertSign,cRLSign")),
               dir, error) &&
           run(split(QStringLiteral("req ") + ec +
                     QStringLiteral(" -keyout server.key -out server.csr -subj /CN=") + host),
               dir, error) &&
           run(split(QStringLiteral("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                                    " -out server.pem -days 2 -extfile server.ext")),
               dir, error);
}

bool ChatSocketPeer::start(QString* error, int pingIntervalMs, int httpsPort) {
    if (!directory.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    if (!makeCertificates(error))
        return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.addCaCertificates(directory.filePath(QStringLiteral("ca.pem")))) {
        *error = QStringLiteral("the test CA does not load");
        return false;
    }
    QSslConfiguration::setDefaultConfiguration(configuration);

    process.setProgram(QStringLiteral(KALTO_NODE_EXECUTABLE));
    process.setArguments({QStringLiteral(KALTO_CHAT_SOCKET_PEER_DIR "/server.js"), QStringLiteral("--cert"),
                          directory.filePath(QStringLiteral("server.pem")), QStringLiteral("--key"),
                          directory.filePath(QStringLiteral("server.key")), QStringLiteral("--port"),
                          QString::number(httpsPort), QStringLiteral("--ping-interval"),
                          QString::number(pingIntervalMs)});
    process.start();
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("node does not start: ") + process.errorString();
        return false;
    }
    QByteArray output;
    const QDeadlineTimer deadline(15000);
    while (!output.contains('\n')) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            *error = QStringLiteral("the chat socket peer did not get ready: ") +
                     QString::fromLocal8Bit(process.readAllStandardError());
            return false;
        }
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
    }
    const qsizetype end = output.indexOf('\n');
    const QByteArray line = output.left(end);
    if (!line.startsWith("READY ")) {
        *error = QStringLiteral("unexpected first line: ") + QString::fromUtf8(line);
        return false;
    }
    pending = output.mid(end + 1);
    connect(&process, &QProcess::readyReadStandardOutput, this, &ChatSocketPeer::readEvents);
    readEvents();
    controlPort = static_cast<quint16>(
        QJsonDocument::fromJson(line.mid(6)).object().value(QLatin1String("control")).toInt());
    return controlPort != 0;
}

void ChatSocketPeer::stop() {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void ChatSocketPeer::readEvents() {
    pending += process.readAllStandardOutput();
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        if (line.startsWith("EVENT "))
            seen.append(QJsonDocument::fromJson(line.mid(6)).object());
    }
}

QList<QJsonObject> ChatSocketPeer::events(const QString& type, qsizetype from) const {
    QList<QJsonObject> found;
    for (qsizetype i = from; i < seen.size(); ++i)
        if (type.isEmpty() || seen.at(i).value(QLatin1String("type")).toString() == type)
            found.append(seen.at(i));
    return found;
}

std::optional<QJsonObject> ChatSocketPeer::waitForEvent(const QString& type, qsizetype from, int timeoutMs) {
    std::optional<QJsonObject> found;
    (void)QTest::qWaitFor(
        [&] {
            for (qsizetype i = from; i < seen.size(); ++i) {
                if (seen.at(i).value(QLatin1String("type")).toString() == type) {
                    found = seen.at(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool ChatSocketPeer::settle() {
    const bool idle = QTest::qWaitFor(
        [this] {
            const QJsonObject clients = control("GET", "/control/clients").object();
            return clients.value(QLatin1String("socketio")).toInt(-1) == 0 &&
                   clients.value(QLatin1String("raw")).toInt(-1) == 0;
        },
        10000);
    const int mark = ++marks;
    const qsizetype from = seen.size();
    if (!idle || control("POST", "/control/mark", QJsonObject{{"n", mark}}).isNull())
        return false;
    return QTest::qWaitFor(
        [&] {
            const QList<QJsonObject> found = events(QStringLiteral("mark"), from);
            return !found.isEmpty() && found.last().value(QLatin1String("n")).toInt() == mark;
        },
        10000);
}

QByteArray ChatSocketPeer::diagnostics() {
    errors += process.readAllStandardError();
    return errors;
}

// Blocking on purpose: a control call must not run the event loop under the code being tested.
QJsonDocument ChatSocketPeer::control(const QByteArray& method, const QByteArray& path,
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

bool ChatSocketPeer::reset() {
    return !control("POST", "/control/reset").isNull();
}

bool ChatSocketPeer::configure(const QJsonObject& changes) {
    return !control("POST", "/control/config", changes).isNull();
}

bool ChatSocketPeer::emitEvent(const QString& name, const QJsonValue& data) {
    return !control("POST", "/control/emit", QJsonObject{{"event", name}, {"data", data}}).isNull();
}

bool ChatSocketPeer::drop(const QString& how) {
    return !control("POST", "/control/drop", QJsonObject{{"how", how}}).isNull();
}

bool ChatSocketPeer::sendRaw(const QStringList& frames, bool close) {
    return !control("POST", "/control/raw",
                    QJsonObject{{"frames", QJsonArray::fromStringList(frames)}, {"close", close}})
                .isNull();
}

} // namespace kalto::test
