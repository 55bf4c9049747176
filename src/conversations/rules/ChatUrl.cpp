/*
 * Confines chat requests to the configured host. chatReadUrl builds an https URL from host and
 * path, checks it with isChatHostUrl, and returns an empty URL when the path moved it elsewhere.
 */
#include "ChatUrl.h"

namespace kalto::linux_app {

bool isChatHostUrl(const QUrl& url, const QString& chatHost, bool webSocket) {
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    // wss passes only for the socket; http and ws never pass.
    if (scheme != QLatin1String("https") && !(webSocket && scheme == QLatin1String("wss")))
        return false;
    if (url.host(QUrl::FullyDecoded) != chatHost)
        return false;
    if (!url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@')))
        return false;
    return url.port() == -1 || url.port() == 443;
}

QUrl chatReadUrl(const QString& chatHost, const QString& path) {
    const QUrl url(QStringLiteral("https://") + chatHost + path, QUrl::TolerantMode);
    return isChatHostUrl(url, chatHost, false) ? url : QUrl();
}

} // namespace kalto::linux_app
