#include "NotificationListener.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace kalto::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

NotificationListener::NotificationListener()
    : connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                               QStringLiteral("kalto-notification-listener"))) {}

NotificationListener::~NotificationListener() {
    stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("kalto-notification-listener"));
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
