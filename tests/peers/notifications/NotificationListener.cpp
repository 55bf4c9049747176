#include "NotificationListener.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <utility>

namespace kalto::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Each connection of its own name: a restart must reach the bus as a new client.
QString newConnectionName() {
    static int made = 0;
    return QStringLiteral("kalto-notification-listener-%1").arg(++made);
}
} // namespace

NotificationListener::NotificationListener()
    : connectionName(newConnectionName()),
      connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)) {}

NotificationListener::~NotificationListener() {
    stop();
    QDBusConnection::disconnectFromBus(connectionName);
}

bool NotificationListener::close(uint id, uint reason) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, QStringLiteral("NotificationClosed"));
    signal << id << reason;
    return connection.send(signal);
}

bool NotificationListener::restart() {
    stop();
    const QString previous = std::exchange(connectionName, newConnectionName());
    // The old connection closes once nothing refers to it any more.
    connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    QDBusConnection::disconnectFromBus(previous);
    nextId = 1;
    return start();
}

bool NotificationListener::start() {
    if (!connection.isConnected())
        return false;
    if (!connection.registerObject(kPath, this, QDBusConnection::ExportAllSlots))
        return false;
    return connection.registerService(kService);
}

void NotificationListener::stop() {
    if (!connection.isConnected())
        return;
    connection.unregisterService(kService);
    connection.unregisterObject(kPath);
}

uint NotificationListener::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                  const QString& summary, const QString& body, const QStringList& actions,
                                  const QVariantMap& hints, int expireTimeout, const QDBusMessage& message) {
    received.append(
        {message.signature(), appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    emit notified();
    if (!answering) {
        // Never replied: the caller must not be waiting for this.
        message.setDelayedReply(true);
        return 0;
    }
    // As freedesktop's notification protocol has it: a replaced notification keeps its id.
    return replacesId != 0 ? replacesId : nextId++;
}

QStringList NotificationListener::GetCapabilities() {
    return {QStringLiteral("body")};
}

} // namespace kalto::test
