#pragma once

// The chat platform's catalogues (recent conversations, contacts, groups, support tickets) as
// conversation rows, the waiting queue's figures, and the rules that merge the catalogues of one
// route into one list. Pure; any thread.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <vector>

#include "windows_chat_payload.h"

class QJsonArray;
class QJsonObject;

namespace kalto::linux_app {

// "support:", "group:" or "direct:" and the decimal id; the support flag wins over the group flag.
QString chatKey(const windows_chat_payload::RecentConversation& row);

// The waiting-tickets figures of the support queue.
struct QueuePresentation {
    int total = 0;
    QSet<int> lockedIds;
};

// The first array of rows of a catalogue answer, at its top or inside "data"; empty when none.
QJsonArray catalogRows(const QJsonObject& answer);

// The rows of one catalogue answer in ascending key order. Throws std::runtime_error
// ("invalid chat catalog", or the JSON reader's and the recent-conversations decoder's errors)
// when the answer is unusable.
std::vector<windows_chat_payload::RecentConversation> decodeChatCatalog(const QByteArray& body,
                                                                        const QString& kind);

// Never throws: an unreadable body gives total 0 and no locked ids.
QueuePresentation decodeQueuePresentation(const QByteArray& body);

// One request of a list load.
struct CatalogRequest {
    QString path;
    QString kind;
};

// The catalogues that make up a route's list, in the order they are asked for.
QList<CatalogRequest> catalogRequests(const QString& route);

// One catalogue answer read whole, so that nothing of it is used when any part does not decode.
struct CatalogAnswer {
    std::vector<windows_chat_payload::RecentConversation> rows;
    // The waiting-tickets answer also carries the queue.
    bool waitingList = false;
    // Only the recent chats count unread messages; the other catalogues know none.
    bool countsUnread = false;
    QueuePresentation queue;
    int hiddenCount = 0;
};

// Throws like decodeChatCatalog, or the JSON reader's and the queue decoder's errors.
CatalogAnswer decodeCatalogAnswer(const CatalogRequest& request, const QByteArray& body);

// Whether a row belongs in the list: tickets only on the support route, groups everywhere, and
// every direct contact except the signed-in user's own entry.
bool takesRow(const windows_chat_payload::RecentConversation& row, bool supportRoute,
              const QString& chatUserId);

// Stores `row` under `key`, or merges it with the row stored there: the phones fill each other's
// gaps, and the newer last message (datetimes compared as bytes; a tie goes to the newcomer) wins.
// The unread count is the one of the row whose answer `countsUnread`, whichever arrived first.
void mergeRow(QMap<QString, windows_chat_payload::RecentConversation>& rows, const QString& key,
              windows_chat_payload::RecentConversation row, bool countsUnread);

// Removes the waiting tickets (support rows in state 0) that are no longer in the waiting list.
void pruneWaiting(QMap<QString, windows_chat_payload::RecentConversation>& rows,
                  const QSet<QString>& awaitingKeys);

// The header line after a load that completed.
QString listHeaderText(qsizetype rows, int hiddenCount);

// Why a list load is asked for.
enum class ListLoadCause {
    // The refresh timer.
    Tick,
    // The user ("Atualizar", a route chosen again, a sign-in), or a change of theirs the platform
    // confirmed.
    User,
    // The platform tells of a change nobody here made: a message arrived, the socket signed in again.
    Change,
};

enum class ListLoadStep {
    Start,
    // Follows the load in flight, once that one has succeeded.
    Queue,
    Skip,
};

// What a request for a list load does while a load is in flight (`loading`), or after the last
// load failed and its failure is on show (`failed`). A tick never waits behind a load, since the
// next one comes anyway; after a failure only the user or a tick start the next load, so that a
// platform that keeps failing cannot keep its failure off the header.
ListLoadStep listLoadStep(ListLoadCause cause, bool loading, bool failed);

} // namespace kalto::linux_app
