#pragma once

// Sending a message with delivery confirmation, apart from the screen: whether a send may start,
// the frame that carries it, whether the socket took the frame, and when the pending send is
// confirmed or complete. Pure functions (the client id draw excepted); GUI thread or any other.

#include "ChatIdentity.h"
#include "SocketRules.h"
#include "windows_chat.h"
#include "windows_chat_payload.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kalto::linux_app {

inline constexpr qsizetype kLongestMessageText = 16000;
inline constexpr int kTextDeliveryWaitMs = 15000;
inline constexpr int kAttachmentDeliveryWaitMs = 75000;

QString deliveryWaitingText();   // "Aguardando confirmação de envio…"
QString deliveryFailedText();    // the frame is empty or the socket did not take it
QString deliveryConfirmedText(); // "Mensagem confirmada pelo servidor"
QString deliveryTimedOutText();  // no confirmation in time

// What the screen knows when "Enviar" is pressed.
struct SendFacts {
    bool socketAuthenticated = false;
    int deliveryId = 0;             // 0: nothing pending
    bool recording = false;         // an audio recording runs
    bool conversationFound = false; // the selected key names a row of the list
    QString composerText;           // untrimmed
    bool hasAttachmentDraft = false;
    bool isSupport = false;
    int state = 0; // ticket state; 2 is finished
};
bool sendAllowed(const SendFacts& facts);

// A client id for a new send, uniformly from 1 to 2147483646.
int drawDeliveryId();
// The send time as the frames carry it: UTC, ISO 8601 to the second, ending in "Z".
QString deliveryDatetime(const QDateTime& now);

struct AttachmentSummary {
    QString fileName;
    qint64 size = 0;
};

struct OutgoingMessage {
    int clientId = 0;
    QString text; // trimmed; may be empty only with an attachment
    windows_chat_payload::RecentConversation row;
    int userId = 0; // the session's chat user number (chatUserNumber)
    QString datetime;
    std::optional<AttachmentSummary> attachment;
};
// The "chat_message_output" frame: the plain text frame, or the attachment frame when an
// attachment goes along. Empty when the message cannot be sent: no client id, no user number (a
// frame must never go out as user 0), no entity, or neither text nor attachment.
QString deliveryFrame(const OutgoingMessage& message);

// Whether the socket took the whole frame. sendTextMessage answers 0 when the socket is not
// connected and fewer bytes when it wrote only part: both are a failed send, never a wait.
bool frameAccepted(qint64 written, const QString& frame);

int deliveryWaitMs(bool withAttachment);

// Whether a received confirmation is the one of the pending send.
bool confirmsDelivery(const DeliveryConfirmation& confirmation, int deliveryId);
// Whether the pending send is done: both the socket's and the upload's half confirmed.
bool deliveryComplete(int deliveryId, bool textConfirmed, bool attachmentConfirmed);

} // namespace kalto::linux_app
