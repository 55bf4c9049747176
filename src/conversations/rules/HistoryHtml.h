#pragma once

// The history of one conversation as the one HTML document the history view shows, built without
// widgets. Every text that comes from the server is escaped and lands only in element content;
// attribute values are constants and link numbers. Pure functions: any thread.

#include <QMap>
#include <QString>

#include <string>
#include <vector>

#include "windows_chat_payload.h"

namespace kalto::linux_app::conversation_rules {

using windows_chat_payload::Message;

// The link scheme of an attachment in the history; the rest of the link is its number.
inline constexpr char kAttachmentScheme[] = "kalto-attachment";

struct HistoryDocument {
    QString html;
    // The attachments of this document by link number in decimal, counted from 0 across messages.
    QMap<QString, Message::Attachment> links;
};

// UTF-8 server text made safe for element content: in a bidirectional isolate of its own,
// HTML-escaped, line feeds as "<br>".
QString plain(const std::string& text);

// `messages` oldest first; a message whose sender id, in decimal, equals `chatUserId` is the user's
// own.
HistoryDocument historyDocument(const std::vector<Message>& messages, const QString& chatUserId);

} // namespace kalto::linux_app::conversation_rules
