/*
 * Drives the chat socket Node peer from a test. start trusts a fresh CA and launches server.js,
 * then stdout is split into lines, and each "EVENT {json}" line becomes one object appended to
 * seen. Tests query seen by position through events and waitForEvent, and steer the peer with
 * blocking control calls on its control port. settle draws a boundary after which positions hold
 * only new events.
 */
#include "ChatSocketPeer.h"

#include "NodePeer.h"
#include "kalto_build_config.h"

#include <QStringList>
#include <QTest>

namespace kalto::test {

ChatSocketPeer::ChatSocketPeer() = default;

ChatSocketPeer::~ChatSocketPeer() {
    stop();
}

bool ChatSocketPeer::start(QString* error, int pingIntervalMs, int httpsPort) {
    if (!directory.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    // Issues the certificate for build::kChatHost and trusts its CA in this process before node
    // starts, because server.js is handed server.pem and server.key from this directory.
    if (!makeTrustedCertificates(directory.path(), {QString::fromUtf8(build::kChatHost)}, error))
        return false;
    // startNodePeer blocks until the READY line arrives and leaves any bytes printed after it in
    // pending, so early events are not lost.
    if (!startNodePeer(process,
                       {QStringLiteral(KALTO_CHAT_SOCKET_PEER_DIR "/server.js"), QStringLiteral("--cert"),
                        directory.filePath(QStringLiteral("server.pem")), QStringLiteral("--key"),
                        directory.filePath(QStringLiteral("server.key")), QStringLiteral("--port"),
                        QString::number(httpsPort), QStringLiteral("--ping-interval"),
                        QString::number(pingIntervalMs)},
                       QStringLiteral("chat socket peer"), &controlPort, &pending, error))
        return false;
    // The signal is connected before the first read: that read parses what startNodePeer left in
    // pending, which no later readyRead would bring back.
    connect(&process, &QProcess::readyReadStandardOutput, this, &ChatSocketPeer::readEvents);
    readEvents();
    return true;
}

void ChatSocketPeer::stop() {
    stopProcess(process);
}

void ChatSocketPeer::readEvents() {
    pending += process.readAllStandardOutput();
    // Only complete lines are taken. A trailing fragment stays in pending until its newline
    // arrives: "EVENT {...}\nEVE" yields one event and keeps "EVE".
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        // Other lines are dropped. A line whose JSON does not parse still appends an event, an
        // empty object.
        if (line.startsWith("EVENT "))
            seen.append(QJsonDocument::fromJson(line.mid(6)).object());
    }
}

// An empty type matches every event. Positions below from are skipped, so a test passes the
// eventCount it noted before acting.
QList<QJsonObject> ChatSocketPeer::events(const QString& type, qsizetype from) const {
    QList<QJsonObject> found;
    for (qsizetype i = from; i < seen.size(); ++i)
        if (type.isEmpty() || seen.at(i).value(QLatin1String("type")).toString() == type)
            found.append(seen.at(i));
    return found;
}

// qWaitFor runs the event loop while it polls, which lets readEvents append. The earliest match at
// or after from is returned, or nullopt once timeoutMs has passed.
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

// Waits up to ten seconds until the peer counts zero Socket.IO and zero raw clients. A missing
// count reads as -1, so it never passes.
bool ChatSocketPeer::settle() {
    const bool idle = QTest::qWaitFor(
        [this] {
            const QJsonObject clients = control("GET", "/control/clients").object();
            return clients.value(QLatin1String("socketio")).toInt(-1) == 0 &&
                   clients.value(QLatin1String("raw")).toInt(-1) == 0;
        },
        10000);
    // Each mark gets a new number, so a mark event left over from an earlier settle cannot match.
    // Seeing this number after from shows that every event reported before it has been read.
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
    // Appends to errors, so each call returns all of stderr so far, not just the newest part.
    errors += process.readAllStandardError();
    return errors;
}

// controlCall gives a null document when there is no 200 answer; the wrappers below turn that into
// false.
QJsonDocument ChatSocketPeer::control(const QByteArray& method, const QByteArray& path,
                                      const QJsonObject& body) {
    return controlCall(controlPort, method, path, body);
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
