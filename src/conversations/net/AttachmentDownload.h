#pragma once

// One attachment download: follows redirects and the chat platform's download envelopes by hand
// across the allowed hosts (DownloadRules.h), at most five requests, and collects the body in
// memory up to the 20 MiB limit. It saves nothing: the caller writes the body where the user
// chose. GUI thread (the thread of the network access manager).

#include "DownloadRules.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace kalto::linux_app {

// Keeps a network access manager from storing or sending cookies by itself: a download must
// carry the chat session only where the download rules allow, never a cookie a storage host set.
void disableCookies(QNetworkAccessManager& network);

class AttachmentDownload : public QObject {
    Q_OBJECT

public:
    // Builds the chat platform's request (with the session cookie and header) for a URL on the
    // chat host; used only for hops that may carry the session.
    using ChatRequest = std::function<QNetworkRequest(const QUrl&)>;

    // `network` must outlive the download and should have its cookies disabled.
    AttachmentDownload(QNetworkAccessManager& network, DownloadHosts hosts, ChatRequest chatRequest,
                       QObject* parent = nullptr);
    ~AttachmentDownload() override;

    // Starts the chain at `url`. `finished` follows exactly once, unless `abort` comes first; a
    // URL refused at once reports before `start` returns.
    void start(const QUrl& url);
    // Ends the download without any signal.
    void abort();

signals:
    // `failText` is empty on success, when `body` holds the whole file.
    void finished(const QByteArray& body, const QString& failText);

private:
    void fetch(const DownloadHop& hop);
    void checkAnnouncedLength();
    void readAvailable();
    void answered();
    void end(const QByteArray& body, const QString& failText);

    QNetworkAccessManager& network;
    const DownloadHosts hosts;
    const ChatRequest chatRequest;
    DownloadHop hop;
    QNetworkReply* reply = nullptr;
    QByteArray buffer;
    bool tooLarge = false;
};

} // namespace kalto::linux_app
