#pragma once

// How the answer of a chat action (a JSON POST or an upload) is judged and reported. Pure; any
// thread. The screen passes the reply's facts: its network error code (0 for none), its HTTP
// status (0 when no answer arrived) and its whole body.

#include <QByteArray>
#include <QString>

namespace kalto::linux_app {

QString actionFailedText();   // "A alteração não foi confirmada. ..."
QString sessionRefusedText(); // "Sessão do Chat recusada. Use Atualizar para renovar."

// A success needs no network error, HTTP 2xx, a JSON object body and its "status" exactly "0"
// (the string "0" or the number 0); a missing or empty "status" is a failure here.
bool apiSuccess(int networkError, int httpStatus, const QByteArray& body);

// The "status" text of an answer body as the action log shows it (empty when none).
QString actionStatusText(const QByteArray& body);
QString actionLogLine(int httpStatus, int networkError, const QByteArray& body);

enum class ActionOutcome {
    Succeeded, // run the follow-up, reload the list and the open conversation
    Failed,    // the failure text in both status lines
    Refused,   // 401: the session is refused; the failure text goes to the header line only, so the
               // status line keeps telling the user how to renew the session
};
ActionOutcome actionOutcome(int networkError, int httpStatus, const QByteArray& body);

} // namespace kalto::linux_app
