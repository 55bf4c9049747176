#pragma once

// One way of waiting for an HTTP reply, shared by the account session and the conversations
// screen: the reply is tracked in its owner's set until it finishes, an answer started before the
// owner's generation moved on is dropped, and a failure without a complete HTTP answer reads as
// status 0. GUI thread only, like the owners.

#include <QByteArray>
#include <QSet>

#include <functional>

class QNetworkReply;
class QObject;

namespace kalto::linux_app {

struct HttpAnswer {
    // The HTTP status code; 0 when no complete HTTP answer arrived (no network, refused
    // connection, TLS failure, time-out, abort, a body cut off or over its limit).
    int status = 0;
    // The whole body; empty with status 0.
    QByteArray body;
};

// Limits that end a reply early; it then reads as status 0. Zero means none.
struct HttpLimits {
    // Largest body accepted, in bytes.
    qint64 maxBodyBytes = 0;
    // Longest time from the start to the end of the answer, in milliseconds; unlike the transfer
    // time-out it also ends an answer that keeps trickling in.
    int deadlineMs = 0;
};

// The answer of a finished reply.
HttpAnswer readAnswer(QNetworkReply* reply);

// Puts `reply` into `pending` and, when it finishes, removes it, schedules its deletion and, only
// while `generation` still holds the value it has now, calls `handler` with the answer and the
// reply. `context` owns `pending` and `generation`; no handler runs after it is destroyed.
void trackReply(QObject* context, QNetworkReply* reply, QSet<QNetworkReply*>& pending, const int& generation,
                std::function<void(const HttpAnswer&, QNetworkReply*)> handler, HttpLimits limits = {});

// Aborts every reply of the set. Works on a copy: each aborted reply's handler removes itself.
void abortReplies(const QSet<QNetworkReply*>& pending);

} // namespace kalto::linux_app
