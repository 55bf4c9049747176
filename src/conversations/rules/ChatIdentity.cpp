#include "ChatIdentity.h"

#include <QRegularExpression>
#include <QStringList>

namespace kalto::linux_app {

namespace {

// RFC 6265 cookie-octet: visible ASCII except the quote, comma, semicolon and backslash.
bool isCookieOctet(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

// Control characters (CR, LF and NUL among them) could end the header the value travels in or
// cut it short; anything else, blanks and letters beyond ASCII included, goes out as it is.
bool hasNoControl(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

} // namespace

QByteArray signedCookieValue(const QString& cookieText) {
    if (cookieText.contains(QLatin1Char('\r')) || cookieText.contains(QLatin1Char('\n')))
        return QByteArray();
    QString text = cookieText;
    if (text.startsWith(QLatin1String("s%3A")) || text.startsWith(QLatin1String("s:")))
        text.prepend(QLatin1String("connect.sid="));
    const QStringList pieces = text.split(QLatin1Char(';'));
    for (const QString& raw : pieces) {
        const QString piece = raw.trimmed();
        if (!piece.startsWith(QLatin1String("connect.sid=s%3A")) &&
            !piece.startsWith(QLatin1String("connect.sid=s:")))
            continue;
        const QByteArray value = piece.mid(12).toUtf8();
        for (const char c : value)
            if (!isCookieOctet(c))
                return QByteArray();
        return value;
    }
    return QByteArray();
}

ChatIdentity chatIdentity(const QString& userIdText, const QString& sessionIdText, const QByteArray& cookie) {
    // Anchored at the very end: "$" alone would also take a user id followed by a line feed.
    static const QRegularExpression userIdPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[1-9][0-9]*")));
    ChatIdentity identity;
    if (userIdPattern.match(userIdText).hasMatch())
        identity.userId = userIdText;
    identity.sessionId = sessionIdText;
    identity.cookie = cookie;
    return identity;
}

bool isUsable(const ChatIdentity& identity) {
    return !identity.userId.isEmpty() && !identity.sessionId.isEmpty() && hasNoControl(identity.sessionId) &&
           !identity.cookie.isEmpty();
}

SessionChange sessionChange(const ChatIdentity& current, const ChatIdentity& next, bool refused) {
    if (!isUsable(next))
        return SessionChange::Unusable;
    if (next.userId != current.userId)
        return SessionChange::NewUser;
    if (next.sessionId == current.sessionId && next.cookie == current.cookie && !refused)
        return SessionChange::Same;
    return SessionChange::Renewed;
}

int chatUserNumber(const QString& chatUserId) {
    static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]*$"));
    if (!pattern.match(chatUserId).hasMatch())
        return 0;
    bool ok = false;
    const int number = chatUserId.toInt(&ok, 10);
    return ok ? number : 0;
}

windows_chat::ConversationKind conversationKind(const windows_chat_payload::RecentConversation& row) {
    if (row.isSupport)
        return windows_chat::ConversationKind::Support;
    if (row.isGroup)
        return windows_chat::ConversationKind::Group;
    return windows_chat::ConversationKind::Direct;
}

} // namespace kalto::linux_app
