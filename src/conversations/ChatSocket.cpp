/*
 * Keeps one chat WebSocket alive for the current identity. connectSocket opens a fresh socket with
 * the built handshake request, and receive passes each frame to decideFrame and acts on its
 * verdict. Errors, disconnects and watchdog silence all go through scheduleReconnect, which backs
 * off between attempts. A refusal sets socketRejected, and from then on every connect and
 * reconnect stops until setIdentity or clear resets it. Status texts, stateChanged, authenticated
 * and rejected tell the owner where the connection stands.
 */
#include "ChatSocket.h"

#include "DeliveryRules.h"
#include "SocketRules.h"

#include <QTimer>
#include <QWebSocket>

namespace kalto::linux_app {

namespace cv = kalto::linux_app;

namespace {

QString connectingText() {
    return QStringLiteral("Conectando ao Chat…");
}
QString connectedText() {
    return QStringLiteral("Chat conectado");
}
QString reconnectingText() {
    return QStringLiteral("Chat desconectado. Tentando reconectar…");
}
QString refusedText() {
    return QStringLiteral("Sessão do Chat recusada. Use Atualizar para renovar.");
}

} // namespace

ChatSocket::ChatSocket(const QString& chatHost, RequestBuilder buildRequest, QObject* parent)
    : QObject(parent), host(chatHost), buildRequest(std::move(buildRequest)), watchdogTimer(new QTimer(this)),
      reconnectTimer(new QTimer(this)), reconnectDelay(cv::kFirstReconnectDelayMs),
      stableMs(cv::kStableConnectionMs) {
    // Both timers are single-shot. The watchdog is restarted on every frame, so it fires only
    // after silence.
    watchdogTimer->setSingleShot(true);
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, &ChatSocket::connectSocket);
    connect(watchdogTimer, &QTimer::timeout, this, &ChatSocket::socketSilent);
}

ChatSocket::~ChatSocket() {
    dropSocket();
}

// Opens nothing itself; a connection starts only with connectSocket.
void ChatSocket::setIdentity(const QString& userId, const QString& session) {
    chatUserId = userId;
    sessionId = session;
    socketRejected = false;
}

void ChatSocket::clear() {
    watchdogTimer->stop();
    reconnectTimer->stop();
    reconnectDelay = cv::kFirstReconnectDelayMs;
    authenticatedClock.invalidate();
    dropSocket();
    chatUserId.clear();
    sessionId.clear();
    socketAuthenticated = false;
    socketRejected = false;
}

// Deleted at once rather than later: no signal of the old socket may reach this object any more.
void ChatSocket::dropSocket() {
    if (!socket)
        return;
    // Breaks every connection to this object before the abort, so the abort's own signals are not
    // handled here.
    socket->disconnect(this);
    socket->abort();
    delete socket;
    socket = nullptr;
}

bool ChatSocket::reconnectPending() const {
    return reconnectTimer->isActive();
}

void ChatSocket::connectSocket() {
    reconnectTimer->stop();
    // The reconnect timer was stopped first, so a refused or empty identity also cancels any
    // pending attempt.
    if (chatUserId.isEmpty() || socketRejected)
        return;
    socketAuthenticated = false;
    authenticatedClock.invalidate();
    dropSocket();

    socket = new QWebSocket(cv::socketOrigin(host), QWebSocketProtocol::Version13, this);
    socket->setMaxAllowedIncomingMessageSize(cv::kSocketLargestMessage);
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &ChatSocket::socketFailed);
    connect(socket, &QWebSocket::textMessageReceived, this, &ChatSocket::receive);
    connect(socket, &QWebSocket::disconnected, this, &ChatSocket::socketDisconnected);

    QNetworkRequest handshake = buildRequest(cv::socketUrl(host));
    for (const auto& [name, value] : cv::socketHeaders())
        handshake.setRawHeader(name, value);
    socket->open(handshake);
    // If no frame comes within this interval, socketSilent aborts and schedules a reconnect.
    watchdogTimer->start(cv::kWatchdogAfterOpenMs);
    emit statusChanged(connectingText());
    emit stateChanged();
}

void ChatSocket::receive(const QString& frame) {
    if (socketRejected)
        return;
    // Every frame, even an ignored one, counts as a sign of life.
    watchdogTimer->start(cv::kWatchdogAfterFrameMs);
    const cv::FrameDecision decision = cv::decideFrame(frame, sessionId);
    switch (decision.action) {
    case cv::FrameAction::Ignore:
        return;
    case cv::FrameAction::Pong:
    case cv::FrameAction::Namespace:
        socket->sendTextMessage(decision.reply);
        return;
    case cv::FrameAction::Authenticated:
        qInfo("Kalto Chat socket: authenticated=1");
        socketAuthenticated = true;
        reconnectTimer->stop();
        // Times how long this connection stays authenticated; scheduleReconnect passes that time
        // to reconnectDelayAfterLoss.
        authenticatedClock.start();
        emit statusChanged(connectedText());
        emit stateChanged();
        emit authenticated();
        return;
    case cv::FrameAction::Refused:
        qWarning("%s", qUtf8Printable(cv::refusalLogLine(decision.refusal)));
        rejectSocket();
        return;
    case cv::FrameAction::Event:
        break;
    }
    // Reached only for FrameAction::Event; every other action has returned above.
    switch (decision.event) {
    case cv::SocketEvent::AttendantStatus:
        emit attendantStatusChanged();
        break;
    case cv::SocketEvent::DeliveryConfirmation:
        emit deliveryConfirmation(decision.confirmation.clientId, decision.confirmation.serverId,
                                  decision.confirmation.status);
        break;
    case cv::SocketEvent::NewMessage:
        emit messageArrived();
        break;
    case cv::SocketEvent::Other:
        break;
    }
}

void ChatSocket::rejectSocket() {
    socketAuthenticated = false;
    socketRejected = true;
    authenticatedClock.invalidate();
    reconnectTimer->stop();
    watchdogTimer->stop();
    // Kept until the next connection attempt or clear; aborting may already report the disconnect.
    if (socket)
        socket->abort();
    emit statusChanged(refusedText());
    emit stateChanged();
    emit rejected();
}

void ChatSocket::scheduleReconnect() {
    // The guard makes several loss signals schedule one attempt. An error while still
    // authenticated schedules nothing; the disconnect that follows clears the flag and does.
    if (chatUserId.isEmpty() || socketRejected || socketAuthenticated || reconnectTimer->isActive())
        return;
    watchdogTimer->stop();
    // -1 when the lost connection never authenticated.
    const qint64 upFor = authenticatedClock.isValid() ? authenticatedClock.elapsed() : -1;
    authenticatedClock.invalidate();
    reconnectDelay = cv::reconnectDelayAfterLoss(reconnectDelay, upFor, stableMs);
    // The timer takes the delay chosen for this loss; nextReconnectDelay then stores the value to
    // start from at the next loss.
    reconnectTimer->start(reconnectDelay);
    reconnectDelay = cv::nextReconnectDelay(reconnectDelay);
    emit statusChanged(reconnectingText());
}

bool ChatSocket::send(const QString& frame) {
    if (!socket)
        return false;
    // Sends even before authentication; only a missing socket gives false here.
    return cv::frameAccepted(socket->sendTextMessage(frame), frame);
}

void ChatSocket::socketFailed(QAbstractSocket::SocketError error) {
    const cv::SocketErrorDecision decision =
        cv::decideSocketError(static_cast<int>(error), socket ? socket->errorString() : QString());
    qWarning("%s", qUtf8Printable(decision.logLine));
    if (decision.reject)
        rejectSocket();
    else
        scheduleReconnect();
}

void ChatSocket::socketDisconnected() {
    socketAuthenticated = false;
    watchdogTimer->stop();
    scheduleReconnect();
    emit stateChanged();
}

// Fired by the watchdog: no frame arrived in time, so the connection is treated as lost.
void ChatSocket::socketSilent() {
    socketAuthenticated = false;
    if (socket)
        socket->abort();
    scheduleReconnect();
    emit stateChanged();
}

} // namespace kalto::linux_app
