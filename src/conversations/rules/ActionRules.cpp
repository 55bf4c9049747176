/*
 * Judges the answer of a chat action from its network error, HTTP status and body, and gives the
 * texts shown and logged for it; actionOutcome checks 401 first, then relies on apiSuccess.
 */
#include "ActionRules.h"

#include "ChatText.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kalto::linux_app {

QString actionFailedText() {
    return QStringLiteral(
        "A alteração não foi confirmada. Atualize o atendimento antes de tentar novamente.");
}

QString sessionRefusedText() {
    return QStringLiteral("Sessão do Chat recusada. Use Atualizar para renovar.");
}

// Example: error 0, HTTP 200 and a JSON array body fail here, since only an object is read for its
// status.
bool apiSuccess(int networkError, int httpStatus, const QByteArray& body) {
    if (networkError != 0 || httpStatus < 200 || httpStatus > 299)
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return false;
    return statusReport(document.object()) == StatusReport::Success;
}

QString actionStatusText(const QByteArray& body) {
    // A body that is not a JSON object reads as an empty object, so chatText sees no "status".
    return chatText(QJsonDocument::fromJson(body).object(), {QStringLiteral("status")});
}

QString actionLogLine(int httpStatus, int networkError, const QByteArray& body) {
    return QStringLiteral("Kalto support action: http=%1 error=%2 status=%3")
        .arg(httpStatus)
        .arg(networkError)
        .arg(actionStatusText(body));
}

ActionOutcome actionOutcome(int networkError, int httpStatus, const QByteArray& body) {
    // A 401 counts as refused whatever its body says.
    if (httpStatus == 401)
        return ActionOutcome::Refused;
    return apiSuccess(networkError, httpStatus, body) ? ActionOutcome::Succeeded : ActionOutcome::Failed;
}

} // namespace kalto::linux_app
