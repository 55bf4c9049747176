/*
 * Implements the C++ side of the Node.js test peers. makeTrustedCertificates runs the PKI script
 * and adds its ca.pem to the process's default TLS configuration. startNodePeer launches node and
 * parses its READY line, stopProcess ends it, and controlCall makes one blocking HTTP/1.0 request
 * to the control port on loopback.
 */
#include "NodePeer.h"

#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QTcpSocket>

namespace kalto::test {

bool makeTrustedCertificates(const QString& directory, const QStringList& names, QString* error) {
    QProcess tool;
    tool.setWorkingDirectory(directory);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(KALTO_TEST_PKI_SCRIPT), QStringList{directory} + names);
    // Output is merged so that the error carries both streams of the script. A timeout, a crash or
    // a nonzero exit all count as failure.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        *error = QStringLiteral("make-test-pki.sh: ") + QString::fromLocal8Bit(tool.readAll());
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The CA is added to the existing default list, so the CAs already there stay trusted.
    if (!configuration.addCaCertificates(directory + QStringLiteral("/ca.pem"))) {
        *error = QStringLiteral("the test CA does not load");
        return false;
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

bool startNodePeer(QProcess& process, const QStringList& arguments, const QString& name, quint16* controlPort,
                   QByteArray* rest, QString* error) {
    process.setProgram(QStringLiteral(KALTO_NODE_EXECUTABLE));
    process.setArguments(arguments);
    process.start();
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("node does not start: ") + process.errorString();
        return false;
    }
    QByteArray output;
    const QDeadlineTimer deadline(15000);
    // Reads stdout in 100 ms slices until a newline arrives. It gives up after 15 seconds, or when
    // node is no longer running; the output may already hold more than the READY line.
    while (!output.contains('\n')) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            *error = QStringLiteral("the ") + name + QStringLiteral(" did not get ready: ") +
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
    // Bytes after the first newline belong to later lines and are handed back rather than dropped.
    if (rest)
        *rest = output.mid(end + 1);
    *controlPort = static_cast<quint16>(
        QJsonDocument::fromJson(line.mid(6)).object().value(QLatin1String("control")).toInt());
    return *controlPort != 0;
}

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // terminate asks the process to end. kill follows only when it is still running after five
    // seconds, and the second wait bounds that too.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QJsonDocument controlCall(quint16 port, const QByteArray& method, const QByteArray& path,
                          const QJsonObject& body) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return {};
    // An empty body sends no payload and "Content-Length: 0".
    const QByteArray payload =
        body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    socket.write(method + ' ' + path + " HTTP/1.0\r\nHost: control\r\nContent-Type: application/json\r\n" +
                 "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    QByteArray answer;
    const QDeadlineTimer deadline(10000);
    // Reads until the peer closes the connection (an HTTP/1.0 request without keep-alive gets that
    // close after the answer) or until ten seconds pass. The last readAll picks up bytes buffered
    // at the close.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype split = answer.indexOf("\r\n\r\n");
    // Only a status line starting "HTTP/1.1 200" counts. The body after the blank line is parsed
    // as JSON, and a body that does not parse also gives a null document.
    if (split < 0 || !answer.startsWith("HTTP/1.1 200"))
        return {};
    return QJsonDocument::fromJson(answer.mid(split + 4));
}

} // namespace kalto::test
