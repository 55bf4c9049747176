#pragma once

// Where an attachment download may go and what each answer of it leads to. A download is a chain
// of at most five requests (the first, then redirects and download envelopes); every hop must be
// an allowed HTTPS origin, a JSON answer of any of them is read as an envelope, and the chat
// session's credentials go only to the chat host while every hop before stayed on it. Pure
// functions; any thread.

#include <QByteArray>
#include <QString>
#include <QUrl>

class QJsonValue;
class QVariant;

namespace kalto::linux_app {

// The allow-list: the chat host, one content-delivery host and two domain suffixes (each
// beginning with a dot). Hosts compare exactly; parsed URL hosts are already lower case.
struct DownloadHosts {
    QString chatHost;
    QString cdnHost;
    QString storageSuffix;
    QString providerSuffix;

    // The build's settings.
    static DownloadHosts fromBuild();
};

// The last hop count a request may carry: five requests in all.
inline constexpr int kLastDownloadHop = 4;
// Envelope search stops this many levels below the top-level object.
inline constexpr int kEnvelopeDepth = 7;

// Valid, scheme exactly "https", host exactly `host`, no user information, port absent or 443.
bool httpsOrigin(const QUrl& url, const QString& host);

// `url` may be requested as hop number `hops` of a download.
bool allowedDownloadOrigin(const QUrl& url, int hops, const DownloadHosts& hosts);

// The first download URL in an envelope: a string that starts with "https://" or "/", searched
// under the known keys of objects and in arrays, at most six levels below the top. Empty when
// none is found.
QString downloadUrlValue(const QJsonValue& value, int depth);

// One request of a download chain.
struct DownloadHop {
    QUrl url;
    int hops = 0;
    // Every request of the chain so far, this one included, went to the chat host.
    bool onChatHost = false;
};

// The first request of a download.
DownloadHop firstDownloadHop(const QUrl& url, const DownloadHosts& hosts);
// The request that a redirect or an envelope of `from` points to (`target` may be relative).
DownloadHop nextDownloadHop(const DownloadHop& from, const QString& target, const DownloadHosts& hosts);

// How one hop is requested. Credentials (the session cookie and the session header) only when
// the chain never left the chat host.
struct DownloadRequestPlan {
    bool allowed = false;
    bool withCredentials = false;
    int transferTimeoutMs = 0;
};
DownloadRequestPlan planDownloadRequest(const DownloadHop& hop, const DownloadHosts& hosts);

// An announced Content-Length (absent or invalid: not announced) above the limit: the answer is
// refused before its body is read.
bool announcedTooLarge(const QVariant& contentLength);

// What came back for one hop.
struct DownloadAnswer {
    int httpStatus = 0; // 0 without an HTTP answer
    int networkError = 0;
    QUrl redirectTarget; // as the answer gave it (may be relative)
    QByteArray contentType;
    QByteArray body;
};

struct DownloadStep {
    enum Kind { Follow, Save, Fail };
    Kind kind = Fail;
    DownloadHop next;      // Follow: the request to make (still to be checked by planDownloadRequest)
    QString failText;      // Fail: the text to show
    bool envelope = false; // the step came from reading a download envelope
    QString envelopeUrl;   // the envelope's URL as found (empty when none)
};

// The decision after one hop's answer: follow a redirect or envelope, save the body, or fail.
DownloadStep judgeDownloadAnswer(const DownloadHop& hop, const DownloadAnswer& answer,
                                 const DownloadHosts& hosts);

// The link key of a history link "kalto-attachment:" + key (the fully decoded path); empty for
// any other scheme.
QString attachmentLinkKey(const QUrl& link);

// The storage endpoint that serves an attachment, asked by its id, or by its message's id when the
// attachment has none; empty when neither is positive.
QUrl attachmentDownloadUrl(int attachmentId, int messageId, bool isSupport, const QString& chatBaseUrl);

// The texts a download ends with.
QString downloadRefusedText();
QString downloadFailedText();
QString downloadUnavailableText();

} // namespace kalto::linux_app
