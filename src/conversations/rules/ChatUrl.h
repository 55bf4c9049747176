#pragma once

// Which URLs belong to the chat platform: the REST reads may only go there, and the chat
// session's cookie and header may only be sent there. Pure; any thread.

#include <QString>
#include <QUrl>

namespace kalto::linux_app {

// The URL on the chat host for a path (query included), or an invalid URL when the path would take
// the request to another host, port, scheme or user (a path beginning with "@" or ":").
QUrl chatReadUrl(const QString& chatHost, const QString& path);

// An encrypted request to the chat host itself: scheme "https" (or "wss" when `webSocket`), that
// host exactly, no user information, the default port or 443.
bool isChatHostUrl(const QUrl& url, const QString& chatHost, bool webSocket);

} // namespace kalto::linux_app
