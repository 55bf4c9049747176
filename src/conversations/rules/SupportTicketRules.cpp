/*
 * Builds the requests that act on a support ticket: claiming the next one, changing its state
 * after a confirmation, listing transfer destinations and assembling the transfer body.
 * supportChange returns an allowed flag together with the dialog texts, the path and the body.
 * readTransferTargets appends one label and one payload for each usable row. One of those payloads
 * is later passed with the ticket to transferBody.
 */
#include "SupportTicketRules.h"

#include "ChatCatalog.h"
#include "ChatText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <limits>

namespace kalto::linux_app {

namespace {

// Decimal digits only, no sign or blanks, and a value above 0 within `largest`.
qint64 positiveId(const QString& text, qint64 largest) {
    // Texts longer than 19 characters are refused before parsing. The digit loop also refuses a
    // sign, which toLongLong would accept; 19 digits can still overflow, and then ok is false.
    if (text.isEmpty() || text.size() > 19)
        return 0;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // "0" gives 0, "2147483648" with int's maximum as the limit gives 0, and "42" gives 42.
    return ok && value > 0 && value <= largest ? value : 0;
}

QString text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

} // namespace

QJsonObject claimNextBody() {
    return {{QStringLiteral("next"), true},
            {QStringLiteral("state"), QStringLiteral("1")},
            {QStringLiteral("current_state"), QStringLiteral("0")}};
}

SupportChange supportChange(const windows_chat_payload::RecentConversation& ticket, int target,
                            const QSet<int>& lockedSupportIds) {
    SupportChange change;
    // Non-support rows, finished tickets and any target other than 1 or 2 give allowed false, with
    // every other field left empty.
    if (!ticket.isSupport || ticket.state == kTicketFinished || (target != 1 && target != 2))
        return change;
    // Claiming (target 1) a ticket whose id is in the locked set is refused; finishing (target 2)
    // is not.
    if (target == 1 && lockedSupportIds.contains(ticket.id))
        return change;
    change.allowed = true;
    // Target 1 on a resumable ticket means a reactivation; otherwise target 1 claims and target 2
    // finishes, both through set-state.
    const bool resume = target == 1 && ticket.state == kTicketResumable;
    change.title = target == 2 ? QStringLiteral("Finalizar atendimento")
                   : resume    ? QStringLiteral("Retomar atendimento")
                               : QStringLiteral("Assumir atendimento");
    change.question = QStringLiteral("Confirmar a alteração de %1?").arg(text(ticket.name));
    if (resume) {
        change.path = QStringLiteral("/supports/reactivate");
        // Here the id and the states go out as decimal strings, not as JSON numbers.
        change.body = {{QStringLiteral("id"), QString::number(ticket.id)}};
        change.successText = QStringLiteral("Atendimento retomado. Atualizando…");
    } else {
        change.path = QStringLiteral("/supports/set-state");
        change.body = {{QStringLiteral("id"), QString::number(ticket.id)},
                       {QStringLiteral("state"), QString::number(target)},
                       {QStringLiteral("current_state"), QString::number(ticket.state)}};
        change.successText = QStringLiteral("Alteração confirmada. Atualizando atendimento…");
        // This flag is set on the set-state path only; the reactivate path leaves it false.
        change.successOnHeader = true;
    }
    return change;
}

void readTransferTargets(const QByteArray& body, TransferList list, TransferTargets& targets) {
    // A body that does not parse as a JSON object yields an empty object.
    const QJsonArray rows = catalogRows(QJsonDocument::fromJson(body).object());
    const bool agents = list == TransferList::Agents;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString id =
            chatText(row, {QStringLiteral("id"), QStringLiteral("user_id"), QStringLiteral("queue_id")});
        // Rows from which no id text is read are skipped.
        if (id.isEmpty())
            continue;
        // Agents are listed only with status "0" and when not overloaded; queue rows get no such
        // filter.
        if (agents && (chatText(row, {QStringLiteral("status")}) != QLatin1String("0") ||
                       chatText(row, {QStringLiteral("isOverloaded"), QStringLiteral("is_overloaded")}) ==
                           QLatin1String("1")))
            continue;
        // An agent goes out as a 32-bit number, so an id that is none would move the ticket to
        // nobody; a queue id goes back as the text the platform sent.
        const qint64 number = agents ? positiveId(id, std::numeric_limits<int>::max()) : 0;
        if (agents && number == 0)
            continue;
        const QString name =
            chatText(row, {QStringLiteral("name"), QStringLiteral("nome"), QStringLiteral("email")});
        // The label shows the id text as received, for example "Fila · Suporte (#3)" for a queue.
        targets.labels.append((agents ? QStringLiteral("Atendente · ") : QStringLiteral("Fila · ")) + name +
                              QStringLiteral(" (#") + id + QLatin1Char(')'));
        // A label and a payload are appended for every row that passes, so index i in both lists
        // refers to the same row. Existing entries are kept, not cleared.
        if (agents)
            targets.payloads.append({{QStringLiteral("destin_id"), int(number)}});
        else
            targets.payloads.append({{QStringLiteral("queue_id"), id}});
    }
}

QJsonObject transferBody(const QJsonObject& destination,
                         const windows_chat_payload::RecentConversation& ticket) {
    QJsonObject body = destination;
    // In this body the ticket id is a JSON number, both as support_id and inside entity.
    body.insert(QStringLiteral("support_id"), ticket.id);
    body.insert(QStringLiteral("entity"),
                QJsonObject{{QStringLiteral("id"), ticket.id}, {QStringLiteral("type"), ticket.entityType}});
    // A waiting or resumable ticket keeps its state through the transfer; any other ticket is sent
    // as in attendance.
    const bool keep = ticket.state == kTicketWaiting || ticket.state == kTicketResumable;
    body.insert(QStringLiteral("state"), keep ? ticket.state : kTicketInAttendance);
    body.insert(QStringLiteral("message"), QString());
    return body;
}

} // namespace kalto::linux_app
