/*
 * Builds the chat socket's handshake address and headers, and interprets what comes back.
 * decideFrame sorts each text frame by its leading characters and, for refusals and events, parses
 * the JSON that follows the two-character prefix. decideSocketError reads an HTTP status out of
 * Qt's error text, and the two delay functions give the back-off between attempts. No state is
 * kept between calls: the caller holds the current delay and passes it back in.
 */
#include "SocketRules.h"

#include "ChatText.h"
#include "windows_chat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace kalto::linux_app {

namespace {

QJsonDocument parse(const QString& text) {
    // Text that is not valid JSON gives a null document, whose object() and array() are empty, so
    // callers end up with empty values.
    return QJsonDocument::fromJson(text.toUtf8());
}

SocketRefusal readRefusal(const QString& frame) {
    SocketRefusal refusal;
    // decideFrame sends only "41" and "44" frames here, so a frame not starting with "44" is a
    // "41".
    refusal.connectError = frame.startsWith(QLatin1String("44"));
    const QString message = parse(frame.mid(2)).object().value(QLatin1String("message")).toString();
    // The prefixes "1 - Invalid session:" through "5 - Invalid session:" are tried in turn; the
    // first match sets the stage, and no match leaves it at 0.
    for (int stage = 1; stage <= 5; ++stage) {
        if (message.startsWith(QString::number(stage) + QLatin1String(" - Invalid session:"))) {
            refusal.stage = stage;
            break;
        }
    }
    refusal.missingCookie = message == QLatin1String("Missing cookies.");
    return refusal;
}

SocketEvent eventOf(const QString& name) {
    if (name == QLatin1String("attendant_status_change"))
        return SocketEvent::AttendantStatus;
    if (name == QLatin1String("chat_delivery_confirmation"))
        return SocketEvent::DeliveryConfirmation;
    if (name == QLatin1String("chat_message_input") || name == QLatin1String("support_message_watching"))
        return SocketEvent::NewMessage;
    return SocketEvent::Other;
}

} // namespace

QUrl socketUrl(const QString& chatHost) {
    // The host is inserted as given, and the query carries the client name and the platform number
    // twice.
    return QUrl(
        QLatin1String("wss://") + chatHost + QLatin1String("/socket.io/?EIO=4&transport=websocket&client=") +
        QLatin1String(kSocketClient) + QLatin1String("&platform=") + QString::number(kSocketPlatform) +
        QLatin1String("&mobile_platform=") + QString::number(kSocketPlatform));
}

QString socketOrigin(const QString& chatHost) {
    return QLatin1String("https://") + chatHost;
}

QList<QPair<QByteArray, QByteArray>> socketHeaders() {
    const QByteArray platform = QByteArray::number(kSocketPlatform);
    return {{"client", kSocketClient},
            {"platform", platform},
            {"mobile_platform", platform},
            {"x-kalto-mobile-platform", platform}};
}

FrameDecision decideFrame(const QString& frame, const QString& sessionId) {
    FrameDecision decision;
    // Only the exact frame "2" is a ping; longer frames that start with "2" match no branch and
    // are ignored.
    if (frame == QLatin1String("2")) {
        decision.action = FrameAction::Pong;
        decision.reply = QStringLiteral("3");
    } else if (frame.startsWith(QLatin1Char('0'))) {
        decision.action = FrameAction::Namespace;
        decision.reply = QString::fromStdWString(windows_chat::socketNamespaceFrame(
            sessionId.toStdWString(), QString::fromLatin1(kSocketClient).toStdWString(), kSocketPlatform));
    } else if (frame.startsWith(QLatin1String("40"))) {
        decision.action = FrameAction::Authenticated;
    } else if (frame.startsWith(QLatin1String("41")) || frame.startsWith(QLatin1String("44"))) {
        decision.action = FrameAction::Refused;
        decision.refusal = readRefusal(frame);
    } else if (frame.startsWith(QLatin1String("42"))) {
        const QJsonArray items = parse(frame.mid(2)).array();
        // Fewer than two items, which includes JSON that does not parse, leaves the decision at
        // Ignore.
        if (items.size() < 2)
            return decision;
        decision.action = FrameAction::Event;
        decision.eventName = items.at(0).toString();
        // Data that is not an object becomes an empty object.
        decision.eventData = items.at(1).toObject();
        decision.event = eventOf(decision.eventName);
        if (decision.event == SocketEvent::DeliveryConfirmation)
            decision.confirmation = readDeliveryConfirmation(decision.eventData);
    }
    return decision;
}

DeliveryConfirmation readDeliveryConfirmation(const QJsonObject& data) {
    DeliveryConfirmation confirmation;
    confirmation.clientId = chatInt(chatText(
        data, {QStringLiteral("client_id"), QStringLiteral("clientId"), QStringLiteral("clientMessageId"),
               QStringLiteral("client_message_id"), QStringLiteral("id")}));
    confirmation.serverId = chatInt(
        chatText(data, {QStringLiteral("server_id"), QStringLiteral("serverId"), QStringLiteral("message_id"),
                        QStringLiteral("messageId"), QStringLiteral("id")}));
    confirmation.status = chatText(data, {QStringLiteral("status")});
    return confirmation;
}

QString refusalLogLine(const SocketRefusal& refusal) {
    // Only the flags and the stage number are logged, never the server's message text.
    return QString::asprintf("Kalto Chat socket: rejected=%d stage=%d missing_cookie=%d",
                             refusal.connectError ? 1 : 0, refusal.stage, refusal.missingCookie ? 1 : 0);
}

int handshakeStatus(const QString& errorString) {
    // The pattern is static, so it is compiled once. It needs three digits from 100 to 599 after
    // the exact phrase and before " (".
    static const QRegularExpression pattern(
        QStringLiteral("Unhandled http status code: ([1-5][0-9]{2}) \\("));
    const QRegularExpressionMatch match = pattern.match(errorString);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

SocketErrorDecision decideSocketError(int socketError, const QString& errorString) {
    SocketErrorDecision decision;
    decision.httpStatus = handshakeStatus(errorString);
    // Only 401 and 403 reject; a 429 is logged but retried like any other failure.
    decision.reject = decision.httpStatus == 401 || decision.httpStatus == 403;
    decision.logLine =
        QString::asprintf("Kalto Chat socket: transport=%d http401=%d http403=%d http429=%d", socketError,
                          decision.httpStatus == 401 ? 1 : 0, decision.httpStatus == 403 ? 1 : 0,
                          decision.httpStatus == 429 ? 1 : 0);
    return decision;
}

int nextReconnectDelay(int delay) {
    // Starting from 5000, the delays are 10000, 20000 and 40000; since 40000 ≥ 30000, the next is
    // 60000 rather than 80000, and 60000 stays at 60000.
    return delay >= kLongestReconnectDelayMs / 2 ? kLongestReconnectDelayMs : delay * 2;
}

int reconnectDelayAfterLoss(int delay, qint64 authenticatedForMs, qint64 stableMs) {
    // A connection authenticated for 65000 ms against the 60000 ms default resets the delay to
    // 5000; one authenticated for 30000 ms, or never (a negative value), keeps the current delay.
    return authenticatedForMs >= 0 && authenticatedForMs >= stableMs ? kFirstReconnectDelayMs : delay;
}

} // namespace kalto::linux_app
