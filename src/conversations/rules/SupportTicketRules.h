#pragma once

// Support-ticket actions as data: which change a button asks for, the confirmation it shows, the
// request body it posts, and the transfer destinations read from the platform's lists. Pure
// functions; any thread.

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "windows_chat_payload.h"

namespace kalto::linux_app {

// Ticket states as the platform numbers them.
inline constexpr int kTicketWaiting = 0;
inline constexpr int kTicketInAttendance = 1;
inline constexpr int kTicketFinished = 2;
// Taken again by resuming rather than by a take.
inline constexpr int kTicketResumable = 8;

// "Assumir próximo": the next ticket of the queue.
QJsonObject claimNextBody();

// A take (target 1), resume (target 1 on a resumable ticket) or finish (target 2) of one ticket.
struct SupportChange {
    bool allowed = false; // false: the click does nothing
    QString title;        // of the confirmation
    QString question;     // holds the ticket's name: show it as plain text
    QString path;         // below the chat base URL
    QJsonObject body;
    QString successText;
    bool successOnHeader = false; // else on the status line
};
SupportChange supportChange(const windows_chat_payload::RecentConversation& ticket, int target,
                            const QSet<int>& lockedSupportIds);

// Transfer destinations, in the order the lists were read.
struct TransferTargets {
    QStringList labels;
    QList<QJsonObject> payloads; // same index as labels
};

enum class TransferList { Agents, Queues };

// Appends the destinations of one list answer: every queue with an id, and the agents whose id
// is a positive 32-bit integer, only when available and not overloaded.
void readTransferTargets(const QByteArray& body, TransferList list, TransferTargets& targets);

// The body of "/supports/transfer" for the chosen destination's payload.
QJsonObject transferBody(const QJsonObject& destination,
                         const windows_chat_payload::RecentConversation& ticket);

} // namespace kalto::linux_app
