/*
 * Turns a chat user id into the integer the frames carry, and picks a conversation row's kind.
 */
#include "conversations/ChatIdentity.h"

#include <QRegularExpression>

namespace kalto::conversations {

int chatUserNumber(const QString& chatUserId) {
    // The pattern rules out signs, spaces, zero and leading zeros. toInt still fails past the int
    // range, so "3000000000" gives 0.
    static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]*$"));
    if (!pattern.match(chatUserId).hasMatch())
        return 0;
    bool ok = false;
    const int number = chatUserId.toInt(&ok, 10);
    return ok ? number : 0;
}

windows_chat::ConversationKind conversationKind(const windows_chat_payload::RecentConversation& row) {
    // Support is checked first, so a row that is both support and group counts as Support.
    if (row.isSupport)
        return windows_chat::ConversationKind::Support;
    if (row.isGroup)
        return windows_chat::ConversationKind::Group;
    return windows_chat::ConversationKind::Direct;
}

} // namespace kalto::conversations
