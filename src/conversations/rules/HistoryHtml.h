#pragma once

// The history of one conversation as the one HTML document the history view shows, built without
// widgets. Every text that comes from the server is escaped and lands only in element content;
// attribute values are constants and link numbers. Pure functions: any thread.

#include <QList>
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

// The history's text as read and copied: `text` is the document's text, one character per position
// (a paragraph separator between blocks), and the result drops the isolate marks that `plain` put
// around each server text. Those are told from marks a server text holds by their depth, counted
// over the whole text, paragraph breaks included: the screen's own open an isolate at the outermost
// level and close it back to that level. A server text's marks are kept, except a closing mark that
// the screen added for an isolate the server text left open, which looks the same. Breaks become
// line feeds and no-break spaces spaces, as in a plain-text copy.
struct ShownText {
    QString text;
    QList<qsizetype> sources; // where each character of `text` stands in the input
};
ShownText shownText(const QString& text);

// `messages` oldest first; a message whose sender id, in decimal, equals `chatUserId` is the user's
// own.
HistoryDocument historyDocument(const std::vector<Message>& messages, const QString& chatUserId);

} // namespace kalto::linux_app::conversation_rules
