#pragma once

// The chat platform's identity as the account session hands it over: which values are usable, the
// signed session cookie, and what a new payload means for a screen that holds an identity already.
// Pure; any thread.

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

// Every part present, and the session id only visible ASCII (it goes out as a header value).
bool isUsable(const ChatIdentity& identity);

enum class SessionChange {
    Unusable, // clear the screen and say why
    NewUser,  // clear the screen, then start with the new identity
    Same,     // nothing changes
    Renewed,  // same user, new session (or one that was refused): soft reset, then start again
};

SessionChange sessionChange(const ChatIdentity& current, const ChatIdentity& next, bool refused);

} // namespace kalto::linux_app
