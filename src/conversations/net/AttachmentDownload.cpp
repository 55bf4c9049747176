/*
 * Downloads one attachment by hand over a chain of hops: start asks firstDownloadHop for the
 * first, fetch plans and sends each request, and answered hands the finished reply to
 * judgeDownloadAnswer, which says whether to follow another hop, save the body or fail. Redirects
 * and cookies are left manual so the download rules decide every hop and whether it carries the
 * chat session. The body collects in buffer, cut off at kAttachmentLimit both by the announced
 * length and by the bytes read. At most one reply is kept in reply, and abort and answered clear
 * it before the reply is deleted later.
 */
#include "AttachmentDownload.h"

#include "AttachmentRules.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QtDebug>

namespace kalto::linux_app {

namespace {

// Accepts no cookie and offers none.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    // Returning false tells the manager that no cookie was stored.
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

} // namespace

void disableCookies(QNetworkAccessManager& network) {
    // The jar takes the manager as its parent, so it goes with the manager.
    network.setCookieJar(new NoCookieJar(&network));
}

AttachmentDownload::AttachmentDownload(QNetworkAccessManager& network, DownloadHosts hosts,
                                       ChatRequest chatRequest, QObject* parent)
    : QObject(parent), network(network), hosts(std::move(hosts)), chatRequest(std::move(chatRequest)) {}

AttachmentDownload::~AttachmentDownload() {
    abort();
}

void AttachmentDownload::start(const QUrl& url) {
    // Drops any earlier reply silently, so a restart never reports the old chain.
    abort();
    fetch(firstDownloadHop(url, hosts));
}

void AttachmentDownload::abort() {
    if (!reply)
        return;
    QNetworkReply* old = reply;
    reply = nullptr;
    // Disconnected before the abort, since an aborted reply still signals finished, which would
    // otherwise reach answered and report.
    old->disconnect(this);
    old->abort();
    old->deleteLater();
}

void AttachmentDownload::fetch(const DownloadHop& next) {
    const DownloadRequestPlan plan = planDownloadRequest(next, hosts);
    // A refused hop reports at once, so start can emit finished before it returns.
    if (!plan.allowed) {
        end({}, downloadRefusedText());
        return;
    }
    hop = next;
    // The session goes only where the plan allows it and a chatRequest was given; any other hop is
    // a plain request.
    QNetworkRequest request =
        plan.withCredentials && chatRequest ? chatRequest(next.url) : QNetworkRequest(next.url);
    request.setTransferTimeout(plan.transferTimeoutMs);
    // Manual redirects let answered see each redirect itself, so the rules judge every next host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    // Each hop starts empty: nothing of a redirect's answer carries into the next.
    buffer.clear();
    tooLarge = false;
    reply = network.get(request);
    // One byte past the limit lets buffer grow beyond kAttachmentLimit, so readAvailable can
    // notice an oversized body.
    reply->setReadBufferSize(kAttachmentLimit + 1);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AttachmentDownload::checkAnnouncedLength);
    connect(reply, &QNetworkReply::readyRead, this, &AttachmentDownload::readAvailable);
    connect(reply, &QNetworkReply::finished, this, &AttachmentDownload::answered);
}

void AttachmentDownload::checkAnnouncedLength() {
    // A redirect's own body is never read, whatever it announces.
    if (!reply || !reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull())
        return;
    // The aborted reply still reaches answered through finished, where tooLarge turns it into a
    // cancel.
    if (announcedTooLarge(reply->header(QNetworkRequest::ContentLengthHeader))) {
        tooLarge = true;
        reply->abort();
    }
}

void AttachmentDownload::readAvailable() {
    if (!reply || tooLarge)
        return;
    if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull()) {
        reply->readAll(); // a redirect's body is dropped unread, however long
        return;
    }
    buffer += reply->readAll();
    // Checked after appending, so the limit is crossed by at least one byte before the reply is
    // aborted.
    if (buffer.size() > kAttachmentLimit) {
        tooLarge = true;
        reply->abort();
    }
}

void AttachmentDownload::answered() {
    QNetworkReply* done = reply;
    if (!done)
        return;
    // Cleared first, so a fetch or abort from here on finds no reply; deleted later, since this
    // runs inside its own finished signal.
    reply = nullptr;
    done->disconnect(this);
    done->deleteLater();

    DownloadAnswer answer;
    answer.httpStatus = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.networkError = done->error();
    answer.redirectTarget = done->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    answer.contentType = done->rawHeader("Content-Type");
    if (tooLarge) {
        // An oversized answer reports as a cancel, whatever redirect it carried.
        answer.redirectTarget.clear();
        answer.networkError = QNetworkReply::OperationCanceledError;
    } else if (answer.redirectTarget.isEmpty()) {
        // The bytes readAvailable had not taken yet.
        buffer += done->readAll();
    }
    answer.body = std::move(buffer);
    buffer.clear();

    const bool json = answer.contentType.contains("application/json");
    // Only an answer that is no redirect is logged.
    if (answer.redirectTarget.isEmpty())
        qInfo("Kalto attachment download: http=%d error=%d bytes=%lld json=%d", answer.httpStatus,
              answer.networkError, static_cast<long long>(answer.body.size()), json ? 1 : 0);

    const DownloadStep step = judgeDownloadAnswer(hop, answer, hosts);
    if (step.envelope) {
        const QJsonObject top = QJsonDocument::fromJson(answer.body).object();
        qInfo("Kalto download envelope: resolved=%d data_type=%d host=%s", step.envelopeUrl.isEmpty() ? 0 : 1,
              int(top.value(QLatin1String("data")).type()), qPrintable(step.next.url.host()));
    }
    switch (step.kind) {
    // The next hop is fetched by this same object, and finished still follows only once.
    case DownloadStep::Follow:
        fetch(step.next);
        return;
    case DownloadStep::Save:
        end(answer.body, QString());
        return;
    case DownloadStep::Fail:
        end({}, step.failText);
        return;
    }
}

void AttachmentDownload::end(const QByteArray& body, const QString& failText) {
    emit finished(body, failText);
}

} // namespace kalto::linux_app
