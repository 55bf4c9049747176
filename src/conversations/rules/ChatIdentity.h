#pragma once

// The chat platform's identity as the account session hands it over: which values are usable, the
// signed session cookie, and what a new payload means for a screen that holds an identity already.
// Pure; any thread.

#include "windows_chat.h"
#include "windows_chat_payload.h"

#include <QByteArray>
#include <QString>

namespace kalto::linux_app {

struct ChatIdentity {
    QString userId;
    QString sessionId;
    QByteArray cookie;
};

// The signed "connect.sid" value in a cookie text (a bare "s%3A…"/"s:…" value or a cookie string
// of several pairs), its prefix kept; empty when there is none or when it holds anything a cookie
// value may not (so nothing can be smuggled into the request's headers).
QByteArray signedCookieValue(const QString& cookieText);

// The identity from the texts found in the payload; a user id that is no positive decimal number
// without leading zeros becomes empty.
ChatIdentity chatIdentity(const QString& userIdText, const QString& sessionIdText, const QByteArray& cookie);

// Every part present, and the session id free of control characters (it goes out as a header
// value).
bool isUsable(const ChatIdentity& identity);

enum class SessionChange {
    Unusable, // clear the screen and say why
    NewUser,  // clear the screen, then start with the new identity
    Same,     // nothing changes
    Renewed,  // same user, new session (or one that was refused): soft reset, then start again
};

SessionChange sessionChange(const ChatIdentity& current, const ChatIdentity& next, bool refused);

// The chat user id as a positive 32-bit integer: decimal digits without a leading zero that fit the
// frames' "user_id". 0 when the text is anything else, which makes the session unusable: a user id
// the frames cannot carry would send every message as another user.
int chatUserNumber(const QString& chatUserId);

// Support when the row is a ticket, else Group for a group, else Direct.
windows_chat::ConversationKind conversationKind(const windows_chat_payload::RecentConversation& row);

} // namespace kalto::linux_app
