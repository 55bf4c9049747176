/*
 * Rules for sending one message and waiting for the server to confirm it. deliveryFrame needs a
 * positive client id of the kind drawDeliveryId yields. confirmsDelivery matches confirmations
 * against that same id. Throughout, a delivery id of 0 means no send is pending. deliveryWaitMs
 * sets how long a pending send waits. deliveryComplete requires both the text half and the
 * attachment half.
 */
#include "DeliveryRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <climits>

namespace kalto::linux_app {

QString deliveryWaitingText() {
    return QStringLiteral("Aguardando confirmação de envio…");
}
QString deliveryFailedText() {
    return QStringLiteral("Não foi possível enviar. Seu texto foi preservado.");
}
QString deliveryConfirmedText() {
    return QStringLiteral("Mensagem confirmada pelo servidor");
}
QString deliveryTimedOutText() {
    return QStringLiteral(
        "Envio sem confirmação. Confira o histórico antes de reenviar; o texto foi preservado.");
}

bool sendAllowed(const SendFacts& facts) {
    // While a send is pending (deliveryId not 0), a second one cannot start.
    if (!facts.socketAuthenticated || facts.deliveryId != 0 || facts.recording || !facts.conversationFound)
        return false;
    const QString text = facts.composerText.trimmed();
    if (text.isEmpty() && !facts.hasAttachmentDraft)
        return false;
    // This limit counts the trimmed text, so 16001 units of text fail here even with no
    // surrounding spaces.
    if (text.size() > kLongestMessageText)
        return false;
    // A finished support ticket (state 2) takes no message.
    return !(facts.isSupport && facts.state == 2);
}

int drawDeliveryId() {
    // The range starts at 1, so a drawn id never reads as 0, the no-pending value.
    return QRandomGenerator::global()->bounded(1, INT_MAX);
}

QString deliveryDatetime(const QDateTime& now) {
    return now.toUTC().toString(Qt::ISODate);
}

QString deliveryFrame(const OutgoingMessage& message) {
    // A non-positive id gives an empty frame, and frameAccepted rejects it because its byte count
    // is 0.
    if (message.clientId <= 0 || message.userId <= 0 || message.row.id <= 0)
        return QString();
    // Without an attachment, the text frame comes from windows_chat::socketMessageFrame, converted
    // through std::wstring both ways.
    if (!message.attachment)
        return QString::fromStdWString(windows_chat::socketMessageFrame(
            message.clientId, message.text.toStdWString(), message.row.id, message.row.entityType,
            conversationKind(message.row), message.userId, message.datetime.toStdWString()));

    // The attachment's id is the message's client id: the upload carries the same id.
    const QJsonObject attachment{{QStringLiteral("id"), message.clientId},
                                 {QStringLiteral("name"), message.attachment->fileName},
                                 {QStringLiteral("size"), message.attachment->size}};
    // group_id carries the row id only for groups and is null otherwise; ref_msg_id is always null
    // and mentions always empty.
    const QJsonObject body{
        {QStringLiteral("attachments"), QJsonArray{attachment}},
        {QStringLiteral("content"), message.text},
        {QStringLiteral("datetime"), message.datetime},
        {QStringLiteral("entity"), QJsonObject{{QStringLiteral("id"), message.row.id},
                                               {QStringLiteral("type"), message.row.entityType}}},
        {QStringLiteral("group_id"), message.row.isGroup ? QJsonValue(message.row.id) : QJsonValue()},
        {QStringLiteral("id"), message.clientId},
        {QStringLiteral("mentions"), QJsonArray()},
        {QStringLiteral("ref_msg_id"), QJsonValue()},
        {QStringLiteral("type"), 0},
        {QStringLiteral("user_id"), message.userId}};
    const QJsonArray frame{QStringLiteral("chat_message_output"), body};
    // The frame is the "42" prefix followed by the compact JSON array of event name and body.
    return QStringLiteral("42") + QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

bool frameAccepted(qint64 written, const QString& frame) {
    // The count is in UTF-8 bytes, the unit the socket reports: "ação" is 4 characters but 6
    // bytes, so written must be 6.
    const qint64 bytes = frame.toUtf8().size();
    return bytes > 0 && written == bytes;
}

int deliveryWaitMs(bool withAttachment) {
    return withAttachment ? kAttachmentDeliveryWaitMs : kTextDeliveryWaitMs;
}

bool confirmsDelivery(const DeliveryConfirmation& confirmation, int deliveryId) {
    // An empty status or "0" confirms. A matching id with status "1", or a server id of 0, does
    // not, and nothing confirms while deliveryId is 0.
    return deliveryId != 0 && confirmation.clientId == deliveryId && confirmation.serverId > 0 &&
           (confirmation.status.isEmpty() || confirmation.status == QLatin1String("0"));
}

bool deliveryComplete(int deliveryId, bool textConfirmed, bool attachmentConfirmed) {
    // A delivery id of 0 never completes, whatever the two flags say.
    return deliveryId != 0 && textConfirmed && attachmentConfirmed;
}

} // namespace kalto::linux_app
