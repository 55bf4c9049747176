/*
 * Builds one HTML string from a conversation's messages, and maps the rendered text back to
 * positions in it. historyDocument passes every server text through plain, so each lands escaped
 * in its own isolate, and numbers attachment links in the order it meets them. shownText later
 * drops those isolate marks from the rendered text and records, in sources, the input position of
 * each character it keeps.
 */
#include "HistoryHtml.h"

#include "ConversationList.h"

namespace kalto::linux_app::conversation_rules {

// Escaping runs before line feeds become "<br>"; the other order would escape the inserted tags
// into visible text.
QString plain(const std::string& text) {
    return isolated(QString::fromUtf8(text.data(), qsizetype(text.size())))
        .toHtmlEscaped()
        .replace(QLatin1Char('\n'), QLatin1String("<br>"));
}

ShownText shownText(const QString& text) {
    ShownText shown;
    shown.text.reserve(text.size());
    shown.sources.reserve(text.size());
    // The isolate nesting level, counted over the whole input; the screen's own marks are the ones
    // that move it between 0 and 1.
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        switch (c.unicode()) {
        case 0x2066: // LRI
        case 0x2067: // RLI
        case 0x2068: // FSI
            // Only an opening mark at depth 0 is dropped. For LRI a RLI b PDI PDI, the first LRI
            // is dropped (depth 1), RLI is kept (2), the first PDI is kept (1) and the last PDI is
            // dropped (0).
            if (depth++ == 0)
                continue;
            break;
        case 0x2069: // PDI
            // A closing mark at depth 0 is kept and leaves the depth at 0, so a stray one cannot
            // drive the count negative.
            if (depth > 0 && --depth == 0)
                continue;
            break;
        // The depth goes on across paragraphs: a server text may hold a paragraph separator, which
        // breaks the document's paragraph inside the screen's isolate, and the screen's marks
        // balance over each server text as a whole.
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator:
            c = QLatin1Char('\n');
            break;
        case QChar::Nbsp:
            c = QLatin1Char(' ');
            break;
        default:
            break;
        }
        // A replaced character keeps the index of the one it replaced, so sources still maps each
        // position back after marks were dropped.
        shown.text += c;
        shown.sources.append(i);
    }
    return shown;
}

HistoryDocument historyDocument(const std::vector<Message>& messages, const QString& chatUserId) {
    HistoryDocument document;
    QString& html = document.html;
    // A capacity guess of 256 characters per message plus the frame: 10 messages reserve 2688.
    html.reserve(qsizetype(messages.size()) * 256 + 128);
    html += QLatin1String("<html><body style='font-family:sans-serif;color:#202734'>");

    for (const Message& message : messages) {
        // The check compares decimal text, so senderId 42 is the user's own only when chatUserId
        // is exactly "42".
        const bool own = QString::number(message.senderId) == chatUserId;
        // Concatenated rather than filled in with arg(): a "%1" inside a name stays as written.
        html += QLatin1String("<p style='background:");
        html += own ? QLatin1String("#fff0e7") : QLatin1String("#f3f5f7");
        html += QLatin1String(";padding:12px'><b>");
        html += own ? QStringLiteral("Você") : plain(message.senderName);
        html += QLatin1String("</b> <small style='color:#6b7280'>");
        html += plain(message.datetime);
        html += QLatin1String("</small><br>");

        if (message.hasReply) {
            html += QStringLiteral("<i>↪ ");
            html += plain(message.replyAuthor);
            html += QLatin1String(": ");
            html += plain(message.replyContent);
            html += QLatin1String("</i><br>");
        }

        html += plain(message.content);

        for (const Message::Attachment& attachment : message.attachments) {
            // The number is the count of links so far, so links run 0, 1, 2… across all messages,
            // and the map key and the href use the same text.
            const QString number = QString::number(document.links.size());
            document.links.insert(number, attachment);
            html += QLatin1String("<br><a href='") + QLatin1String(kAttachmentScheme) + QLatin1Char(':');
            html += number;
            html += QStringLiteral("'>📎 ");
            html += plain(attachment.name);
            html += QStringLiteral(" — Baixar</a>");
        }

        html += QLatin1String("</p>");
    }

    if (messages.empty())
        html += QStringLiteral("<p>Esta conversa ainda não tem mensagens.</p>");
    html += QLatin1String("</body></html>");
    return document;
}

} // namespace kalto::linux_app::conversation_rules
