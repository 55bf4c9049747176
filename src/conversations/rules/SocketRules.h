#pragma once

// The chat socket's rules, apart from the socket itself: the handshake's address and headers, what
// each received frame leads to, how a failed connection is judged and how long to wait before the
// next attempt. Pure functions of their arguments; any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace kalto::linux_app {

inline constexpr char kSocketClient[] = "kalto_softphone_linux";
inline constexpr int kSocketPlatform = 4;
inline constexpr qint64 kSocketLargestMessage = 8388608;
inline constexpr int kWatchdogAfterOpenMs = 20000;
inline constexpr int kWatchdogAfterFrameMs = 70000;
inline constexpr int kFirstReconnectDelayMs = 5000;
inline constexpr int kLongestReconnectDelayMs = 60000;
// A connection must stay authenticated this long before the back-off starts again from its first
// delay: a platform that accepts the session and drops it at once is not retried every 5 s.
inline constexpr int kStableConnectionMs = 60000;

// "wss://" + host + "/socket.io/" with the Engine.IO query the platform expects.
QUrl socketUrl(const QString& chatHost);
// "https://" + host: the handshake's Origin.
QString socketOrigin(const QString& chatHost);
// The raw headers added to the handshake request after the common chat headers, in order.
QList<QPair<QByteArray, QByteArray>> socketHeaders();

enum class FrameAction {
    Ignore,        // not a frame this client acts on
    Pong,          // Engine.IO ping: send `reply` ("3")
    Namespace,     // Engine.IO open: send `reply`, the namespace-connect frame
    Authenticated, // "40": the namespace accepted the session
    Refused,       // "41" or "44": the platform refused the session
    Event,         // "42" with a name and a data object
};

enum class SocketEvent { Other, AttendantStatus, DeliveryConfirmation, NewMessage };

struct SocketRefusal {
    bool connectError = false; // "44" (a namespace connect error) rather than "41"
    int stage = 0;             // 1..5 from "N - Invalid session:", else 0
    bool missingCookie = false;
};

struct DeliveryConfirmation {
    int clientId = 0;
    int serverId = 0;
    QString status;
};

struct FrameDecision {
    FrameAction action = FrameAction::Ignore;
    QString reply;
    SocketRefusal refusal;
    SocketEvent event = SocketEvent::Other;
    QString eventName;
    QJsonObject eventData;
    DeliveryConfirmation confirmation; // read only for DeliveryConfirmation events
};

// What one received text frame leads to. `sessionId` goes into the namespace-connect frame.
FrameDecision decideFrame(const QString& frame, const QString& sessionId);
// The confirmation carried by a "chat_delivery_confirmation" event's data; only "id" serves as both
// ids when the specific keys are missing.
DeliveryConfirmation readDeliveryConfirmation(const QJsonObject& data);
QString refusalLogLine(const SocketRefusal& refusal);

// The HTTP status with which the server refused the WebSocket upgrade, read from the socket's error
// text where Qt reports it ("... Unhandled http status code: 403 (Forbidden)."); 0 when the error
// is not a refused upgrade. Digits elsewhere in the text (a host, a port, a TLS message) are no status.
int handshakeStatus(const QString& errorString);

struct SocketErrorDecision {
    int httpStatus = 0;
    bool reject = false; // the session was refused (401, 403): no reconnect until a new session
    QString logLine;
};
SocketErrorDecision decideSocketError(int socketError, const QString& errorString);

// The delay after `delay`: doubled, at most the longest delay.
int nextReconnectDelay(int delay);
// The delay to use for a reconnect after a loss: back to the first delay when the lost connection
// had stayed authenticated for at least kStableConnectionMs (`authenticatedForMs` < 0: it never was).
int reconnectDelayAfterLoss(int delay, qint64 authenticatedForMs, qint64 stableMs = kStableConnectionMs);

} // namespace kalto::linux_app
