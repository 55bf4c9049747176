#include "HttpReply.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>

#include <utility>

namespace kalto::linux_app {

namespace {

// Errors that mean no complete HTTP answer arrived, even when a status line had already been read
// (a body cut off by a reset or a time-out). The access manager also maps some statuses to errors
// (400 to ProtocolInvalidOperationError, 407 to ProxyAuthenticationRequiredError); those answers
// are complete and keep their status.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return false;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return static_cast<int>(error) < 100;
    }
}

void applyLimits(QNetworkReply* reply, const HttpLimits& limits) {
    if (limits.maxBodyBytes > 0) {
        const qint64 most = limits.maxBodyBytes;
        // The announced length ends an oversized answer before its body is read at all.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, most] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > most)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [reply, most](qint64 received, qint64) {
                             if (received > most)
                                 reply->abort();
                         });
    }
    if (limits.deadlineMs > 0)
        QTimer::singleShot(limits.deadlineMs, reply, [reply] {
            if (reply->isRunning())
                reply->abort();
        });
}

} // namespace

HttpAnswer readAnswer(QNetworkReply* reply) {
    HttpAnswer answer;
    if (isTransportFailure(reply->error()))
        return answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (answer.status != 0 && reply->isOpen())
        answer.body = reply->readAll();
    return answer;
}

void trackReply(QObject* context, QNetworkReply* reply, QSet<QNetworkReply*>& pending, const int& generation,
                std::function<void(const HttpAnswer&, QNetworkReply*)> handler, HttpLimits limits) {
    pending.insert(reply);
    QObject::connect(reply, &QNetworkReply::finished, context,
                     [&pending, &generation, reply, held = generation, handler = std::move(handler)] {
                         pending.remove(reply);
                         reply->deleteLater();
                         if (held == generation)
                             handler(readAnswer(reply), reply);
                     });
    applyLimits(reply, limits);
}

void abortReplies(const QSet<QNetworkReply*>& pending) {
    const QSet<QNetworkReply*> replies = pending;
    for (QNetworkReply* reply : replies)
        reply->abort();
}

} // namespace kalto::linux_app
