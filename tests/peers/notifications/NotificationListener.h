#pragma once

// A stand-in for the desktop's notification server: owns org.freedesktop.Notifications on the
// session bus it is given and records every Notify call with the D-Bus signature it arrived with.
// Meant for a private bus (tools/run-isolated.sh --session-bus); lives on the thread that creates it.

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class QDBusMessage;

namespace kalto::test {

struct ReceivedNotification {
    QString signature;
    QString appName;
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

class NotificationListener : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Uses a connection of its own, so calls from the process's shared session connection
    // really travel through the bus.
    NotificationListener();
    ~NotificationListener() override;

    // Registers the object and takes the service name; false when the bus refused either.
    bool start();
    // Gives the name up again, so the bus answers ServiceUnknown.
    void stop();
    // When false, calls are taken but never answered, like a hung server.
    void setAnswering(bool answer) { answering = answer; }
    // Reports notification `id` closed (reason 2: dismissed by the user), as the server does.
    bool close(uint id, uint reason = 2);
    // A server that restarts: the name moves to a new connection of its own (another unique
    // name) and ids start again from 1. False when the bus refused.
    bool restart();
    // The connection the server answers and signals on.
    QDBusConnection bus() const { return connection; }

    QList<ReceivedNotification> received;

signals:
    void notified();

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout,
                const QDBusMessage& message);
    QStringList GetCapabilities();

private:
    QString connectionName;
    QDBusConnection connection;
    bool answering = true;
    uint nextId = 1;
};

} // namespace kalto::test
