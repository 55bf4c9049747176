#pragma once

// Test helper: starts the chat socket peers (server.js: the stock Socket.IO server, a raw
// WebSocket peer and an upgrade refuser on one HTTPS port of the chat host) with a certificate of
// a CA made for this run, and trusts that CA inside this process only. Run the test under
// run-isolated.sh with the chat host mapped to loopback, where port 443 is free.
// Owned by the test; GUI thread.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace kalto::test {

class ChatSocketPeer : public QObject {
    Q_OBJECT

public:
    ChatSocketPeer();
    ~ChatSocketPeer() override;

    // Makes the certificates, starts the peer and waits until it listens. Engine.IO pings every
    // `pingIntervalMs`. False with a reason on failure.
    bool start(QString* error, int pingIntervalMs = 25000, int httpsPort = 443);
    void stop();

    // Control calls (see server.js); false when the peer did not answer.
    QJsonDocument control(const QByteArray& method, const QByteArray& path, const QJsonObject& body = {});
    bool reset();
    bool configure(const QJsonObject& changes);
    bool emitEvent(const QString& name, const QJsonValue& data);
    // "close" (transport close), "destroy" (TCP reset) or "namespace" (a "41" frame).
    bool drop(const QString& how);
    bool sendRaw(const QStringList& frames, bool close = false);

    // Waits until no client is connected any more and every event reported so far has been read,
    // so that a test looks only at its own events from eventCount() on.
    bool settle();

    // What the peer reported at or after position `from`, oldest first ({"type": ..., ...}).
    QList<QJsonObject> events(const QString& type = QString(), qsizetype from = 0) const;
    qsizetype eventCount() const { return seen.size(); }
    // The first event of `type` reported at or after position `from`, waiting up to `timeoutMs`.
    std::optional<QJsonObject> waitForEvent(const QString& type, qsizetype from = 0, int timeoutMs = 10000);
    // What the peer wrote to stderr so far, for failure messages.
    QByteArray diagnostics();

private:
    void readEvents();

    QTemporaryDir directory;
    QProcess process;
    quint16 controlPort = 0;
    QByteArray pending;
    QByteArray errors;
    QList<QJsonObject> seen;
    int marks = 0;
};

} // namespace kalto::test
