/*
 * Decides, hop by hop, where an attachment download may go and what to do with each answer.
 * firstDownloadHop starts a chain. planDownloadRequest says whether a hop may be fetched, with or
 * without the session's credentials and with which time-out. judgeDownloadAnswer turns a response
 * into one of three results: a redirect or envelope link to follow through nextDownloadHop, a
 * failure text, or a save. The hop count and the onChatHost flag carry the chain's state from hop
 * to hop. Host names come from the build configuration through DownloadHosts::fromBuild.
 */
#include "DownloadRules.h"

#include "AttachmentRules.h"
#include "kalto_build_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

namespace kalto::linux_app {

DownloadHosts DownloadHosts::fromBuild() {
    return {QString::fromUtf8(build::kChatHost), QString::fromUtf8(build::kCdnHost),
            QString::fromUtf8(build::kObjectStorageSuffix), QString::fromUtf8(build::kProviderDomainSuffix)};
}

namespace {

// Shared by both origin checks: https only, no user information, default port or 443.
bool httpsWithoutUser(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           (url.port() == -1 || url.port() == 443);
}

} // namespace

bool httpsOrigin(const QUrl& url, const QString& host) {
    return httpsWithoutUser(url) && url.host(QUrl::FullyDecoded) == host;
}

bool allowedDownloadOrigin(const QUrl& url, int hops, const DownloadHosts& hosts) {
    // A negative hop count, or one past kLastDownloadHop, refuses the URL and so bounds a redirect
    // chain.
    if (hops < 0 || hops > kLastDownloadHop)
        return false;
    // The CDN and chat hosts must match exactly.
    if (httpsOrigin(url, hosts.cdnHost) || httpsOrigin(url, hosts.chatHost))
        return true;
    if (!httpsWithoutUser(url))
        return false;
    // Other hosts pass by suffix. With storage suffix ".example.net", "a.example.net" passes; an
    // empty suffix matches nothing.
    const QString host = url.host(QUrl::FullyDecoded);
    // A bare suffix ("kalto.com.br" against ".kalto.com.br") never matches: the dot is part of it.
    return (!hosts.storageSuffix.isEmpty() && host.endsWith(hosts.storageSuffix)) ||
           (!hosts.providerSuffix.isEmpty() && host.endsWith(hosts.providerSuffix));
}

QString downloadUrlValue(const QJsonValue& value, int depth) {
    // depth bounds the recursion, so an envelope nested kEnvelopeDepth levels deep yields nothing.
    if (depth >= kEnvelopeDepth)
        return {};
    if (value.isString()) {
        const QString text = value.toString();
        if (text.startsWith(QLatin1String("https://")) || text.startsWith(QLatin1Char('/')))
            return text;
        return {};
    }
    if (value.isObject()) {
        // Keys are tried in this order and the first non-empty find wins, so a top-level
        // downloadUrl beats a url nested under data.
        static const char* const keys[] = {"downloadUrl", "download_url", "signedUrl",   "signed_url",
                                           "url",         "path",         "data",        "current",
                                           "file",        "files",        "attachments", "items"};
        const QJsonObject object = value.toObject();
        for (const char* key : keys) {
            const QString found = downloadUrlValue(object.value(QLatin1String(key)), depth + 1);
            if (!found.isEmpty())
                return found;
        }
        return {};
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        // Array items are searched in order, and the first hit wins.
        for (const QJsonValue& item : array) {
            const QString found = downloadUrlValue(item, depth + 1);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

DownloadHop firstDownloadHop(const QUrl& url, const DownloadHosts& hosts) {
    // Only a first URL that is itself on the chat host starts with credentials.
    return {url, 0, httpsOrigin(url, hosts.chatHost)};
}

DownloadHop nextDownloadHop(const DownloadHop& from, const QString& target, const DownloadHosts& hosts) {
    DownloadHop next;
    // Relative targets resolve against the current URL, so "/x" stays on the current host.
    next.url = from.url.resolved(QUrl(target));
    next.hops = from.hops + 1;
    // Credentials are earned once, at the start: a hop elsewhere loses them for good, so a host
    // outside the chat platform cannot send the download back there with the user's session.
    next.onChatHost = from.onChatHost && httpsOrigin(next.url, hosts.chatHost);
    return next;
}

DownloadRequestPlan planDownloadRequest(const DownloadHop& hop, const DownloadHosts& hosts) {
    DownloadRequestPlan plan;
    plan.allowed = allowedDownloadOrigin(hop.url, hop.hops, hosts);
    if (!plan.allowed)
        return plan;
    // Both conditions must hold, so a chain that started elsewhere never earns credentials, even
    // after reaching the chat host.
    plan.withCredentials = hop.onChatHost && httpsOrigin(hop.url, hosts.chatHost);
    // The chat host's requests keep the chat API's time-out; storage hosts get longer.
    plan.transferTimeoutMs = httpsOrigin(hop.url, hosts.chatHost) ? 20000 : 60000;
    return plan;
}

bool announcedTooLarge(const QVariant& contentLength) {
    bool ok = false;
    // A missing or non-numeric Content-Length is not too large; only a parsable value above
    // kAttachmentLimit is.
    const qlonglong length = contentLength.toLongLong(&ok);
    return contentLength.isValid() && ok && length > kAttachmentLimit;
}

QString attachmentLinkKey(const QUrl& link) {
    // Only the kalto-attachment scheme carries a key, in its decoded path; any other scheme gives
    // an empty key.
    if (link.scheme() != QLatin1String("kalto-attachment"))
        return {};
    return link.path(QUrl::FullyDecoded);
}

QUrl attachmentDownloadUrl(int attachmentId, int messageId, bool isSupport, const QString& chatBaseUrl) {
    // The message id is used when no attachment id is known. With attachment 0 and message 57 on a
    // support row, the URL ends in "/storage/supports/user/files/download?id=57"; if both ids are
    // 0 or less, the result is an invalid URL.
    const int fileId = attachmentId > 0 ? attachmentId : messageId;
    if (fileId <= 0)
        return {};
    const QString path = isSupport ? QStringLiteral("/storage/supports/user/files/download")
                                   : QStringLiteral("/storage/files/download");
    return QUrl(chatBaseUrl + path + QStringLiteral("?id=") + QString::number(fileId));
}

QString downloadRefusedText() {
    return QStringLiteral("Download não autorizado ou redirecionamento inválido.");
}

QString downloadFailedText() {
    return QStringLiteral("Não foi possível baixar o anexo (limite de 20 MB).");
}

QString downloadUnavailableText() {
    return QStringLiteral("O servidor não disponibilizou o arquivo para download.");
}

DownloadStep judgeDownloadAnswer(const DownloadHop& hop, const DownloadAnswer& answer,
                                 const DownloadHosts& hosts) {
    DownloadStep step;
    // A redirect is followed before status and body are looked at.
    if (!answer.redirectTarget.isEmpty()) {
        step.kind = DownloadStep::Follow;
        step.next = nextDownloadHop(hop, answer.redirectTarget.toString(QUrl::FullyEncoded), hosts);
        return step;
    }
    // A network error, a non-2xx status, an empty body and an oversized body all fail with the
    // same text.
    if (answer.networkError != 0 || answer.httpStatus < 200 || answer.httpStatus > 299 ||
        answer.body.isEmpty() || answer.body.size() > kAttachmentLimit) {
        step.failText = downloadFailedText();
        return step;
    }
    // Storage hosts answer with envelopes too. Every hop was an allowed origin, and the session
    // never follows a chain that left the chat host, so an envelope can lead nowhere else.
    if (answer.contentType.contains("application/json")) {
        step.envelope = true;
        // A body that is not a JSON object gives an empty object: no link and no status are found,
        // so it is saved as it came.
        const QJsonObject top = QJsonDocument::fromJson(answer.body).object();
        step.envelopeUrl = downloadUrlValue(top, 0);
        if (!step.envelopeUrl.isEmpty()) {
            step.kind = DownloadStep::Follow;
            step.next = nextDownloadHop(hop, step.envelopeUrl, hosts);
            return step;
        }
        // A JSON envelope with a status but no link means the server withheld the file; JSON with
        // neither is saved like any other body.
        if (top.contains(QLatin1String("status"))) {
            step.failText = downloadUnavailableText();
            return step;
        }
    }
    step.kind = DownloadStep::Save;
    return step;
}

} // namespace kalto::linux_app
