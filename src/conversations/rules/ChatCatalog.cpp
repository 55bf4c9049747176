/*
 * Decodes the chat platform's catalogue answers into conversation rows and merges them into one
 * list. catalogRequests gives the requests for a route. decodeCatalogAnswer reads each answer
 * whole: it decodes the rows through decodeChatCatalog, and for the waiting list it also reads the
 * queue figures. The caller then filters rows with takesRow, folds them into a QMap keyed by
 * chatKey with mergeRow, and drops stale waiting tickets with pruneWaiting. listHeaderText words
 * the result, and listLoadStep decides whether a new load starts, waits behind the one in flight,
 * or is dropped. The only state is the map the caller passes in.
 */
#include "ChatCatalog.h"

#include "ChatText.h"
#include "windows_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <stdexcept>
#include <utility>

namespace kalto::linux_app {

using windows_chat_payload::RecentConversation;

namespace {

const QString kSupportRoute = QStringLiteral("/support/list");
const QString kContactsRoute = QStringLiteral("/contacts");
const QString kWaitingPath = QStringLiteral("/supports/awaiting-customer-service-list");
const QList<QString> kIdKeys{QStringLiteral("id"), QStringLiteral("idAtendimento"),
                             QStringLiteral("supportId"), QStringLiteral("support_id")};

[[noreturn]] void invalidCatalog() {
    throw std::runtime_error("invalid chat catalog");
}

// Any text that is not a base-10 int, such as "12a", an empty text or an overflowing number, reads
// as 0. Since 0 is never a valid id, such rows are skipped by the id checks.
int toInt(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// A count as a variant conversion reads it (numbers, numeric texts, booleans); never below 0.
int count(const QJsonValue& value) {
    // For example, "7" gives 7, true gives 1, and -3 or a missing value gives 0.
    return std::max(0, value.toVariant().toInt());
}

QJsonArray contactRows(const QJsonObject& answer) {
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    // The personas come first, then every user nested under contacts, departments and users, in
    // document order. A missing level simply yields an empty array.
    QJsonArray rows = data.value(QStringLiteral("personas")).toArray();
    for (const QJsonValue& contact : data.value(QStringLiteral("contacts")).toArray())
        for (const QJsonValue& department : contact.toObject().value(QStringLiteral("departments")).toArray())
            for (const QJsonValue& user : department.toObject().value(QStringLiteral("users")).toArray())
                rows.append(user);
    return rows;
}

bool isQueueSummary(const QJsonObject& row) {
    const QJsonValue summary = row.value(QStringLiteral("queue_summary"));
    // Only a JSON true marks a summary row; "true" as text or the number 1 does not.
    return summary.isBool() && summary.toBool();
}

RecentConversation catalogRow(const QJsonObject& row, const QString& kind, int id) {
    const bool group = kind == QLatin1String("groups");
    const bool support = kind == QLatin1String("support");
    RecentConversation result;
    result.id = id;
    result.isGroup = group;
    result.isSupport = support;
    if (group) {
        result.entityType = 1;
    } else if (support) {
        // The type is looked up in entity_type or tipoEntidade first, then in entity.type. A zero
        // or unreadable value at both falls back to 3. Groups are always 1, and direct rows keep
        // whatever value the struct starts with.
        result.entityType =
            toInt(chatText(row, {QStringLiteral("entity_type"), QStringLiteral("tipoEntidade")}));
        if (result.entityType == 0)
            result.entityType =
                toInt(chatText(row.value(QStringLiteral("entity")).toObject(), {QStringLiteral("type")}));
        if (result.entityType == 0)
            result.entityType = 3;
    }
    QString name =
        chatText(row, {QStringLiteral("name"), QStringLiteral("nomeConvidado"), QStringLiteral("guest_name"),
                       QStringLiteral("customer_name"), QStringLiteral("email")});
    // Without any name field, the kind's word and the id are used, so support row 42 becomes
    // "Atendimento 42".
    if (name.isEmpty())
        name = QStringLiteral("%1 %2")
                   .arg(support ? QStringLiteral("Atendimento")
                        : group ? QStringLiteral("Grupo")
                                : QStringLiteral("Contato"))
                   .arg(id);
    result.name = utf8(name);
    result.phone =
        utf8(chatText(row, {QStringLiteral("numbersip"), QStringLiteral("numberSip"), QStringLiteral("ramal"),
                            QStringLiteral("phone"), QStringLiteral("phoneNumber")}));
    const QJsonObject last = row.value(QStringLiteral("last_message")).toObject();
    result.lastMessage = utf8(chatText(last, {QStringLiteral("content")}));
    result.datetime = utf8(chatText(last, {QStringLiteral("datetime")}));
    result.state = toInt(chatText(row, {QStringLiteral("state"), QStringLiteral("status")}));
    return result;
}

} // namespace

QString chatKey(const RecentConversation& row) {
    // The support flag is tested first, so a row flagged as both support and group gets a
    // "support:" key.
    const QString id = QString::number(row.id);
    if (row.isSupport)
        return QStringLiteral("support:") + id;
    if (row.isGroup)
        return QStringLiteral("group:") + id;
    return QStringLiteral("direct:") + id;
}

QJsonArray catalogRows(const QJsonObject& answer) {
    // Top-level keys are tried first, so a top-level "data" array wins over anything nested.
    // Inside "data" the order differs, and "list" and "items" come before a nested "data".
    for (const char* key :
         {"data", "list", "items", "supports", "customer_services", "customerServices", "users", "queues"}) {
        const QJsonValue value = answer.value(QLatin1String(key));
        if (value.isArray())
            return value.toArray();
    }
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    for (const char* key :
         {"list", "items", "data", "supports", "customer_services", "customerServices", "users", "queues"}) {
        const QJsonValue value = data.value(QLatin1String(key));
        if (value.isArray())
            return value.toArray();
    }
    return QJsonArray();
}

std::vector<RecentConversation> decodeChatCatalog(const QByteArray& body, const QString& kind) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        invalidCatalog();
    const QJsonObject answer = document.object();
    if (!catalogStatusAccepted(answer))
        invalidCatalog();

    // Recent chats come in a different shape and go to their own decoder. The status check above
    // still applies to them.
    if (kind == QLatin1String("recent"))
        return windows_chat_payload::decodeRecentConversations(
            windows_json::parseDocument(body.toStdString()));

    const QJsonArray rows = kind == QLatin1String("contacts") ? contactRows(answer) : catalogRows(answer);
    // Keying rows by chatKey drops duplicates: QMap::insert replaces the value, so the last row
    // with a given key in the answer wins.
    QMap<QString, RecentConversation> byKey;
    for (const QJsonValue& element : rows) {
        const QJsonObject row = element.toObject();
        if (isQueueSummary(row))
            continue;
        const int id = toInt(chatText(row, kIdKeys));
        if (id < 1)
            continue;
        RecentConversation conversation = catalogRow(row, kind, id);
        byKey.insert(chatKey(conversation), std::move(conversation));
    }
    std::vector<RecentConversation> result;
    result.reserve(std::size_t(byKey.size()));
    // QMap iterates keys as strings, so "support:10" comes before "support:9".
    for (RecentConversation& row : byKey)
        result.push_back(std::move(row));
    return result;
}

QueuePresentation decodeQueuePresentation(const QByteArray& body) {
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    QueuePresentation queue;
    // An unreadable body gives an empty object here, so every figure stays 0 and nothing throws.
    queue.total = count(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("total")));
    int counted = 0;
    for (const QJsonValue& element : catalogRows(answer)) {
        const QJsonObject row = element.toObject();
        if (isQueueSummary(row)) {
            // A summary row stands for hidden_total tickets that are not listed. With data.total
            // 3, two listed tickets and a summary with hidden_total 5, counted is 7, and the total
            // becomes 7.
            counted += count(row.value(QStringLiteral("hidden_total")));
            continue;
        }
        const int id = toInt(chatText(row, kIdKeys));
        if (id <= 0)
            continue;
        ++counted;
        const QJsonObject access = row.value(QStringLiteral("queue_access")).toObject();
        const auto choose = access.constFind(QStringLiteral("can_choose"));
        // A ticket is locked only when can_choose is present and is not JSON true. A missing
        // can_choose leaves it choosable.
        if (choose != access.constEnd() && !(choose.value().isBool() && choose.value().toBool()))
            queue.lockedIds.insert(id);
    }
    queue.total = std::max(queue.total, counted);
    return queue;
}

QList<CatalogRequest> catalogRequests(const QString& route) {
    const QString support = QStringLiteral("support");
    // The support route asks for five lists, all decoded as support rows. The contacts route asks
    // for one list, and any other route asks for recent chats, contacts and groups.
    if (route == kSupportRoute)
        return {{QStringLiteral("/supports/catalog/started?page=0&limit=100"), support},
                {kWaitingPath + QStringLiteral("?page=0&limit=100"), support},
                {QStringLiteral("/supports/catalog/visitors?page=0&limit=100"), support},
                {QStringLiteral("/supports/offline-customer-service-list?page=0&limit=100"), support},
                {QStringLiteral("/supports/finished-supports-list?page=0&limit=200"), support}};
    if (route == kContactsRoute)
        return {{QStringLiteral("/contacts/list"), QStringLiteral("contacts")}};
    return {{QStringLiteral("/chat/recent-chats"), QStringLiteral("recent")},
            {QStringLiteral("/contacts/list"), QStringLiteral("contacts")},
            {QStringLiteral("/chat/groups/list"), QStringLiteral("groups")}};
}

CatalogAnswer decodeCatalogAnswer(const CatalogRequest& request, const QByteArray& body) {
    CatalogAnswer answer;
    // The path is matched as a prefix because the request path carries the page query after
    // kWaitingPath.
    if (request.path.startsWith(kWaitingPath)) {
        answer.waitingList = true;
        answer.queue = decodeQueuePresentation(body);
        answer.hiddenCount =
            windows_chat_payload::decodeQueueHiddenCount(windows_json::parseDocument(body.toStdString()));
    }
    // This may throw after the queue figures are set, but the exception means the caller never
    // receives this partial answer.
    answer.rows = decodeChatCatalog(body, request.kind);
    answer.countsUnread = request.kind == QLatin1String("recent");
    return answer;
}

bool takesRow(const RecentConversation& row, bool supportRoute, const QString& chatUserId) {
    if (row.isSupport)
        return supportRoute;
    if (row.isGroup)
        return true;
    // A direct row's id is compared as decimal text, so an empty or non-numeric chatUserId
    // excludes no contact.
    return QString::number(row.id) != chatUserId;
}

void mergeRow(QMap<QString, RecentConversation>& rows, const QString& key, RecentConversation row,
              bool countsUnread) {
    const auto stored = rows.find(key);
    if (stored == rows.end()) {
        rows.insert(key, std::move(row));
        return;
    }
    RecentConversation& old = stored.value();
    // Phones are exchanged before the keep-or-replace decision, so whichever row survives has a
    // phone if either row had one.
    if (row.phone.empty())
        row.phone = old.phone;
    if (old.phone.empty())
        old.phone = row.phone;
    // Whichever row is kept, the answers' arrival order must not decide the unread mark.
    if (countsUnread)
        old.unreadCount = row.unreadCount;
    else
        row.unreadCount = old.unreadCount;
    // std::string compares bytes as unsigned char: the plain byte order the platform's datetimes need.
    if (row.lastMessage.empty() || row.datetime < old.datetime)
        return;
    // The replacing row already carries the merged phone and unread count, so nothing taken from
    // the old row is lost.
    old = std::move(row);
}

void pruneWaiting(QMap<QString, RecentConversation>& rows, const QSet<QString>& awaitingKeys) {
    rows.removeIf([&awaitingKeys](const QMap<QString, RecentConversation>::iterator& it) {
        // Only support rows in state 0 are candidates, and awaitingKeys must hold chatKey strings
        // because they are compared with the map's keys.
        return it.value().isSupport && it.value().state == 0 && !awaitingKeys.contains(it.key());
    });
}

QString listHeaderText(qsizetype rows, int hiddenCount) {
    // Hidden tickets alone still give a count header, such as "0 itens", instead of the
    // nothing-found text.
    if (rows != 0 || hiddenCount != 0)
        return QStringLiteral("%1 itens · atualizado agora").arg(rows);
    return QStringLiteral("Nenhum item encontrado para sua conta.");
}

ListLoadStep listLoadStep(ListLoadCause cause, bool loading, bool failed) {
    if (loading)
        // The load in flight may have been answered before the change that asks for this one.
        return cause == ListLoadCause::Tick ? ListLoadStep::Skip : ListLoadStep::Queue;
    // For example, a Change after a failed load is skipped, while a User request or a Tick starts
    // a new load.
    if (failed && cause == ListLoadCause::Change)
        return ListLoadStep::Skip;
    return ListLoadStep::Start;
}

} // namespace kalto::linux_app
