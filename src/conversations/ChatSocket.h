#pragma once

// The conversations screen's live connection to the chat platform: one Socket.IO session (Engine.IO
// 4) over a QWebSocket to the chat host. It authenticates with the chat session id, answers pings,
// watches for silence, reconnects with a growing delay and turns the platform's frames into
// signals that the screen adapts (reloads, presence, delivery confirmations, notifications).
// The decisions themselves are the rules of rules/SocketRules.h.
//
// Owned by the screen (a child object); GUI thread only. The socket it owns is replaced on every
// connection attempt; the old one's signals are cut first, so nothing of an old connection reaches
// the new state.

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QTimer;
class QWebSocket;

namespace kalto::linux_app {

class ChatSocket : public QObject {
    Q_OBJECT

public:
    // Builds the common chat request for a URL (headers, time-out, redirect policy); the screen
    // passes its own request builder so that the handshake carries the same identity as its REST calls.
    using RequestBuilder = std::function<QNetworkRequest(const QUrl&)>;

    ChatSocket(const QString& chatHost, RequestBuilder buildRequest, QObject* parent = nullptr);
    ~ChatSocket() override;

    // The chat identity to connect with; clears a refusal. Connects nothing by itself.
    void setIdentity(const QString& chatUserId, const QString& sessionId);
    // Back to signed out: timers stopped, socket aborted and deleted, first delay again, identity
    // and flags cleared.
    void clear();

    // (Re)opens the socket unless signed out or refused.
    void connectSocket();
    // Marks the chat session refused and stops all socket activity until the next setIdentity.
    void rejectSocket();
    // Arms the reconnect after a loss, once per loss.
    void scheduleReconnect();
    // Sends one text frame; true only when the socket took all of it.
    bool send(const QString& frame);

    bool isAuthenticated() const { return socketAuthenticated; }
    bool isRejected() const { return socketRejected; }
    bool reconnectPending() const;
    // The delay the next reconnect will wait, in milliseconds.
    int nextReconnectDelay() const { return reconnectDelay; }

signals:
    // The status line's text: connecting, connected, disconnected and retrying, refused.
    void statusChanged(const QString& text);
    // A flag changed (authenticated, refused): the screen's controls follow.
    void stateChanged();
    // The namespace accepted the session: reload the list and the open conversation.
    void authenticated();
    // The platform refused the session: no requests until a new session.
    void rejected();
    void attendantStatusChanged();
    // "chat_message_input" or "support_message_watching".
    void messageArrived();
    void deliveryConfirmation(int clientId, int serverId, const QString& status);

private:
    friend struct ChatSocketProbe;

    void receive(const QString& frame);
    void socketFailed(QAbstractSocket::SocketError error);
    void socketDisconnected();
    void socketSilent();
    void dropSocket();

    QString host;
    RequestBuilder buildRequest;
    QWebSocket* socket = nullptr;
    QTimer* watchdogTimer = nullptr;
    QTimer* reconnectTimer = nullptr;
    int reconnectDelay;
    bool socketAuthenticated = false;
    bool socketRejected = false;
    QString chatUserId;
    QString sessionId;
    // Runs while the current connection is authenticated: only a connection that stayed up for a
    // while sets the back-off back to its first delay.
    QElapsedTimer authenticatedClock;
    qint64 stableMs;
};

} // namespace kalto::linux_app
