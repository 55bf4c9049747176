#include "InstanceChannel.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace kalto::linux_app {

namespace {

constexpr int kConnectionLifetimeMs = 1500;
constexpr qint64 kMaxLineBytes = 1024;
constexpr int kRetryMs = 50;

// The peer is another process of this user; whatever it sends must neither crash nor confuse us.
void readLine(QLocalSocket* socket, const std::function<void(const QByteArray&)>& arrived) {
    if (socket->property("kaltoHandled").toBool() || !socket->canReadLine())
        return;
    socket->setProperty("kaltoHandled", true);
    arrived(socket->readLine(kMaxLineBytes));
    socket->disconnectFromServer();
}

void acceptConnections(QLocalServer* server, const std::function<void(const QByteArray&)>& arrived) {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        socket->setReadBufferSize(kMaxLineBytes);
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its line, or never hangs up, must not keep its socket alive.
        QTimer::singleShot(kConnectionLifetimeMs, socket, [socket] {
            socket->disconnectFromServer();
            socket->deleteLater();
        });
        QObject::connect(socket, &QLocalSocket::readyRead, server,
                         [socket, arrived] { readLine(socket, arrived); });
        // Data that arrived with the connection itself needs no further notification.
        if (socket->canReadLine())
            readLine(socket, arrived);
    }
}

} // namespace

void listenForInstances(const QString& socketName, QObject* owner,
                        std::function<void(const QByteArray& line)> arrived) {
    auto* server = new QLocalServer(owner);
    QLocalServer::removeServer(socketName);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketName)) {
        qWarning("Kalto: cannot listen for other starts on %s: %s", qPrintable(socketName),
                 qPrintable(server->errorString()));
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server,
                     [server, arrived = std::move(arrived)] { acceptConnections(server, arrived); });
}

bool forwardToInstance(const QString& socketName, const QString& argument, int waitMs) {
    const QDeadlineTimer deadline(waitMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketName, QIODevice::ReadWrite);
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        // Not listening yet (or gone): the lock says an instance runs, so try again a while.
        socket.abort();
        if (deadline.remainingTime() <= kRetryMs)
            return false;
        QThread::msleep(kRetryMs);
    }
    QByteArray message = QJsonDocument(QJsonArray{argument}).toJson(QJsonDocument::Compact);
    message.append('\n');
    socket.write(message);
    socket.flush();
    socket.waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 100)));
    return true;
}

} // namespace kalto::linux_app
