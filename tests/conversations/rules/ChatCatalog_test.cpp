/*
 * Exercises the catalogue rules that turn server answers into conversation rows and decide how the
 * list reloads. Raw JSON bodies go through decodeChatCatalog or decodeCatalogAnswer, which pick
 * the row array, read each row through field aliases and drop unusable entries. The resulting
 * RecentConversation values are combined in a QMap keyed by chatKey through mergeRow and
 * pruneWaiting, filtered by takesRow and counted into a header text. Separate tables check which
 * paths each route requests, and whether a tick, a user action or a change starts, queues or skips
 * a load.
 */
#include "ChatCatalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using kalto::linux_app::CatalogRequest;
using kalto::linux_app::chatKey;
using kalto::linux_app::decodeCatalogAnswer;
using kalto::linux_app::decodeChatCatalog;
using kalto::linux_app::decodeQueuePresentation;
using kalto::linux_app::mergeRow;
using kalto::linux_app::pruneWaiting;
using kalto::linux_app::takesRow;
using kalto::windows_chat_payload::RecentConversation;

// Wraps the byte-array and string conversions so each case can pass plain literals for the body
// and for the catalogue kind, such as "support", "groups", "contacts" or "recent".
std::vector<RecentConversation> decode(const char* body, const char* kind) {
    return decodeChatCatalog(QByteArray(body), QString::fromUtf8(kind));
}

// Builds a row with only the fields that the merge, take and prune rules read; the other members
// keep their defaults, and the default state of 0 is the state that pruneWaiting treats as
// removable.
RecentConversation row(int id, const char* phone, const char* lastMessage, const char* datetime,
                       bool support = false, bool group = false, int state = 0) {
    RecentConversation r;
    r.id = id;
    r.phone = phone;
    r.lastMessage = lastMessage;
    r.datetime = datetime;
    r.isSupport = support;
    r.isGroup = group;
    r.state = state;
    return r;
}

// Nine entries go in and three rows come out: id 0, a non-numeric id, an id beyond 32 bits, a
// queue summary and a non-object are all dropped, while the aliases idAtendimento, nomeConvidado
// and ramal fill id, name and phone just as the plain names would.
TEST(DecodeChatCatalog, TicketRowsTakeTheirFieldsFromAliases) {
    const auto rows = decode(R"({"status":0,"data":[
        {"idAtendimento":"15","nomeConvidado":"Cliente","ramal":"2001","state":"5",
         "last_message":{"content":"oi","datetime":"2026-12-01 10:00"}},
        {"id":16,"entity":{"type":9}},
        {"id":17,"entity_type":5,"email":"x@example.com"},
        {"id":0,"name":"zero"},
        {"id":"abc","name":"not a number"},
        {"id":"99999999999","name":"beyond 32 bits"},
        {"queue_summary":true,"id":18,"hidden_total":3},
        "not an object"]})",
                             "support");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 15);
    EXPECT_TRUE(rows[0].isSupport);
    // On the support kind a row with no entity type at all is given type 3; an entity object's
    // type or a top-level entity_type overrides that default, as rows 16 and 17 show.
    EXPECT_EQ(rows[0].entityType, 3);
    EXPECT_EQ(rows[0].name, "Cliente");
    EXPECT_EQ(rows[0].phone, "2001");
    EXPECT_EQ(rows[0].state, 5);
    EXPECT_EQ(rows[0].lastMessage, "oi");
    EXPECT_EQ(rows[0].datetime, "2026-12-01 10:00");
    // Without a name the label is built from the kind and the id; an email, when present, is used
    // as the name before falling back to that label.
    EXPECT_EQ(rows[1].name, "Atendimento 16");
    EXPECT_EQ(rows[1].entityType, 9);
    EXPECT_EQ(rows[2].entityType, 5);
    EXPECT_EQ(rows[2].name, "x@example.com");
}

// Each kind has its own fallback label, and groups default to entity type 1; the contacts body
// nests its rows under data.personas rather than in a bare array.
TEST(DecodeChatCatalog, NamesWithoutANameSayWhatTheRowIs) {
    EXPECT_EQ(decode(R"({"data":[{"id":8}]})", "groups").at(0).name, "Grupo 8");
    EXPECT_EQ(decode(R"({"data":[{"id":8}]})", "groups").at(0).entityType, 1);
    EXPECT_EQ(decode(R"({"data":{"personas":[{"id":3}]}})", "contacts").at(0).name, "Contato 3");
}

// Personas are read first and department users after them; malformed parts, such as a string in
// place of users or of departments, are skipped rather than thrown on, so the body still yields
// two rows.
TEST(DecodeChatCatalog, ContactsArePersonasThenDepartmentUsersInKeyOrder) {
    const auto rows = decode(R"({"data":{"personas":[{"id":30,"name":"P"}],
        "contacts":[{"departments":[{"users":[{"id":4,"name":"A"},{"id":30,"name":"Later"}]},{"users":"x"}]},
                    {"departments":"none"}]}})",
                             "contacts");
    ASSERT_EQ(rows.size(), 2u);
    // Ascending key text: "direct:30" < "direct:4"; a later row with the same key replaces the earlier.
    EXPECT_EQ(rows[0].id, 30);
    EXPECT_EQ(rows[0].name, "Later");
    EXPECT_EQ(rows[1].id, 4);
    EXPECT_FALSE(rows[1].isGroup);
    EXPECT_EQ(rows[1].entityType, 0);
}

// A body that is not a JSON object, or whose status is present but is neither the number 0 nor the
// text "0", aborts the whole decode with std::runtime_error instead of returning a partial list.
TEST(DecodeChatCatalog, UnusableAnswersThrow) {
    for (const char* body :
         {R"([])", "", "not json", R"({"status":"1","data":[]})", R"({"status":null,"data":[]})",
          R"({"status":"","data":[]})", R"({"status":0.5,"data":[]})"})
        EXPECT_THROW(decode(body, "groups"), std::runtime_error) << body;
    // The recent conversations go through the strict whole-document reader.
    EXPECT_THROW(decode("{\"data\":[]} x", "recent"), std::runtime_error);
    // A missing status is accepted, so an empty data array decodes to no rows without an
    // exception.
    EXPECT_NO_THROW(decode(R"({"data":[]})", "groups"));
}

// Unlike the other kinds, recent rows are not re-sorted by key, so id 9 stays ahead of id 2; the
// entity type sets the flags, with 1 giving a group and 3 giving a ticket.
TEST(DecodeChatCatalog, RecentConversationsKeepTheDecoderOrder) {
    const auto rows = decode(R"({"status":"0","data":[
        {"entity":{"id":9,"type":0,"info":{"name":"Nove"}}},
        {"entity":{"id":2,"type":1,"info":{"name":"Grupo"}}},
        {"entity":{"id":5,"type":3,"info":{"name":"Ticket"}}}]})",
                             "recent");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 9);
    EXPECT_TRUE(rows[1].isGroup);
    EXPECT_TRUE(rows[2].isSupport);
}

// catalogRows looks for the row array among the top-level members first and only then inside data.
// A top-level items array beats data.list, a non-array member such as list "x" is passed over, and
// with no array at all the result is empty.
TEST(CatalogRows, FirstArrayAtTheTopThenInsideData) {
    const struct {
        const char* body;
        int size;
    } cases[] = {
        {R"({"data":[1,2],"list":[1]})", 2},
        {R"({"data":{"list":[1]},"items":[1,2,3]})", 3},
        {R"({"data":{"items":[1,2],"list":"x"}})", 2},
        {R"({"data":{"queues":[1]}})", 1},
        {R"({"data":"x"})", 0},
        {R"({})", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kalto::linux_app::catalogRows(QJsonDocument::fromJson(c.body).object()).size(), c.size)
            << c.body;
}

// A ticket row whose queue_access.can_choose is anything but boolean true, including the text
// "true", goes into lockedIds; a row with no queue_access stays unlocked.
TEST(QueuePresentation, CountsTicketsAndSummariesAndLocksWhatCannotBeChosen) {
    const auto queue = decodeQueuePresentation(R"({"data":{"total":2,"list":[
        {"id":4,"queue_access":{"can_choose":false}},
        {"id":5},
        {"id":6,"queue_access":{"can_choose":true}},
        {"id":7,"queue_access":{"can_choose":"true"}},
        {"queue_summary":true,"hidden_total":3}]}})");
    // Seven is the four ticket rows plus the summary's hidden_total of 3; the stated total of 2 is
    // not added on top of them.
    EXPECT_EQ(queue.total, 7);
    EXPECT_EQ(queue.lockedIds, (QSet<int>{4, 7}));

    // The total may arrive as text; a negative total together with a negative hidden count ends at
    // 0, and an unparsable body gives 0 rather than throwing.
    EXPECT_EQ(decodeQueuePresentation(R"({"data":{"total":"12","list":[]}})").total, 12);
    EXPECT_EQ(
        decodeQueuePresentation(R"({"data":{"total":-4,"list":[{"queue_summary":true,"hidden_total":-2}]}})")
            .total,
        0);
    EXPECT_EQ(decodeQueuePresentation("garbage").total, 0);
}

// The waiting list is recognised from the request path, and its answer carries the queue total,
// the hidden count and the rows together.
TEST(DecodeCatalogAnswer, AWaitingListIsUsedWholeOrNotAtAll) {
    const CatalogRequest waiting{QStringLiteral("/supports/awaiting-customer-service-list?page=0&limit=100"),
                                 QStringLiteral("support")};
    const auto answer = decodeCatalogAnswer(
        waiting,
        R"({"status":0,"data":{"total":1,"list":[{"id":4},{"queue_summary":true,"hidden_total":2}]}})");
    EXPECT_TRUE(answer.waitingList);
    // A total of 1 plus a hidden count of 2 gives 3; the summary entry feeds hiddenCount and is
    // not itself a row, which leaves one row.
    EXPECT_EQ(answer.queue.total, 3);
    EXPECT_EQ(answer.hiddenCount, 2);
    ASSERT_EQ(answer.rows.size(), 1u);

    // The queue parts decode, the catalogue does not: the whole answer fails.
    EXPECT_THROW(decodeCatalogAnswer(waiting, R"({"status":"","data":{"total":1,"list":[{"id":4}]}})"),
                 std::runtime_error);
    // Trailing text after the object is refused, so the waiting list also goes through the strict
    // whole-document reader.
    EXPECT_THROW(decodeCatalogAnswer(waiting, "{\"data\":[]}\n,"), std::runtime_error);

    const CatalogRequest started{QStringLiteral("/supports/catalog/started?page=0&limit=100"),
                                 QStringLiteral("support")};
    // Another support path on the same route is not treated as a waiting list.
    EXPECT_FALSE(decodeCatalogAnswer(started, R"({"data":[]})").waitingList);
}

// takesRow compares row ids with the signed-in user's id, given as the text "7". A direct row with
// that id is the user and is not taken, but a group with the same number is. Ticket rows are taken
// only when the support-route flag is set.
TEST(TakesRow, TicketsOnlyOnTheSupportRouteAndNeverTheUserThemself) {
    const struct {
        const char* name;
        RecentConversation r;
        bool supportRoute;
        bool taken;
    } cases[] = {
        {"own contact", row(7, "", "", ""), false, false},
        {"own contact on support", row(7, "", "", ""), true, false},
        {"other contact", row(8, "", "", ""), false, true},
        {"group with the user's id", row(7, "", "", "", false, true), false, true},
        {"ticket on conversations", row(7, "", "", "", true), false, false},
        {"ticket on support", row(7, "", "", "", true), true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(takesRow(c.r, c.supportRoute, QStringLiteral("7")), c.taken) << c.name;
}

// Each case stores one row and then merges a second with the same key. The message follows the
// later datetime, and a tie goes to the arrival. An arrival without a message does not displace
// the stored message even when its datetime is later. An empty phone is filled from the other row.
TEST(MergeRow, PhonesFillGapsAndTheNewerMessageWins) {
    const struct {
        const char* name;
        RecentConversation stored;
        RecentConversation arriving;
        const char* lastMessage;
        const char* phone;
    } cases[] = {
        {"arriving without message keeps stored, lends its phone", row(3, "", "old", "2026-01-02"),
         row(3, "2001", "", "2026-12-31"), "old", "2001"},
        {"same datetime: the later arrival wins", row(3, "2001", "a", "2026-01-02"),
         row(3, "", "b", "2026-01-02"), "b", "2001"},
        {"older arrival keeps stored", row(3, "", "new", "2026-01-09"), row(3, "2002", "old", "2026-01-08"),
         "new", "2002"},
        {"bytes not times: 9 after 10", row(3, "", "ten", "10:00"), row(3, "", "nine", "9:00"), "nine", ""},
        {"shorter prefix is older", row(3, "", "long", "2026-01-02 10"), row(3, "", "short", "2026-01-02"),
         "long", ""},
        {"both phones kept apart", row(3, "2001", "a", "1"), row(3, "2002", "b", "2"), "b", "2002"},
    };
    // Datetimes compare as text, not as times: "9:00" is later than "10:00" because '9' sorts
    // after '1', and a string sorts before any longer string that begins with it.
    for (const auto& c : cases) {
        QMap<QString, RecentConversation> rows;
        mergeRow(rows, chatKey(c.stored), c.stored, false);
        mergeRow(rows, chatKey(c.arriving), c.arriving, false);
        ASSERT_EQ(rows.size(), 1) << c.name;
        EXPECT_EQ(rows.first().lastMessage, c.lastMessage) << c.name;
        EXPECT_EQ(rows.first().phone, c.phone) << c.name;
    }
}

// The last argument of mergeRow marks the copy whose unreadCount counts. The count of 1 from the
// recent chats survives in all four orders, while the datetime still follows whichever copy is
// newer.
TEST(MergeRow, TheUnreadCountComesFromTheRecentChatsWhateverTheOrder) {
    RecentConversation recent = row(8, "", "oi", "2026-12-01 10:00", false, true);
    recent.unreadCount = 1;
    const RecentConversation listed = row(8, "", "oi", "2026-12-01 10:00", false, true);
    RecentConversation newerListed = listed;
    newerListed.datetime = "2026-12-02 09:00";
    const struct {
        const char* name;
        RecentConversation first;
        bool firstCounts;
        RecentConversation second;
        bool secondCounts;
        const char* lastDatetime;
    } cases[] = {
        {"recent chats first, same datetime", recent, true, listed, false, "2026-12-01 10:00"},
        {"groups list first, same datetime", listed, false, recent, true, "2026-12-01 10:00"},
        {"groups list newer, arriving last", recent, true, newerListed, false, "2026-12-02 09:00"},
        {"groups list newer, arriving first", newerListed, false, recent, true, "2026-12-02 09:00"},
    };
    for (const auto& c : cases) {
        QMap<QString, RecentConversation> rows;
        mergeRow(rows, chatKey(c.first), c.first, c.firstCounts);
        mergeRow(rows, chatKey(c.second), c.second, c.secondCounts);
        ASSERT_EQ(rows.size(), 1) << c.name;
        EXPECT_EQ(rows.first().unreadCount, 1) << c.name;
        EXPECT_EQ(rows.first().datetime, c.lastDatetime) << c.name;
    }
}

// Tickets 4 and 5 are in state 0 and ticket 6 is in state 1. Only 4 is removed: 5 is named in the
// set of waiting keys, 6's state is not 0, and the direct and group rows are left alone.
TEST(PruneWaiting, RemovesOnlyWaitingTicketsMissingFromTheWaitingList) {
    QMap<QString, RecentConversation> rows;
    for (const RecentConversation& r :
         {row(4, "", "", "", true), row(5, "", "", "", true), row(6, "", "", "", true, false, 1),
          row(7, "", "", ""), row(8, "", "", "", false, true)})
        rows.insert(chatKey(r), r);
    pruneWaiting(rows, {QStringLiteral("support:5")});
    // QMap keeps its keys in ascending text order, which is why the direct, group and support keys
    // come out alphabetically.
    EXPECT_EQ(rows.keys(), (QList<QString>{QStringLiteral("direct:7"), QStringLiteral("group:8"),
                                           QStringLiteral("support:5"), QStringLiteral("support:6")}));
}

// The "nothing found" text appears only when both arguments are zero; a row count of zero with a
// nonzero second argument still prints the count.
TEST(ListHeaderText, CountsRowsOrSaysThereAreNone) {
    EXPECT_EQ(kalto::linux_app::listHeaderText(3, 0), QStringLiteral("3 itens · atualizado agora"));
    EXPECT_EQ(kalto::linux_app::listHeaderText(0, 2), QStringLiteral("0 itens · atualizado agora"));
    EXPECT_EQ(kalto::linux_app::listHeaderText(0, 0),
              QStringLiteral("Nenhum item encontrado para sua conta."));
}

// A tick is dropped while a load runs, whereas a user action or a change is queued behind it.
// After a failure, a tick or a user action starts a new load, but a change is skipped.
TEST(ListLoadStep, TicksNeverWaitAndAFailureWaitsForATickOrTheUser) {
    using kalto::linux_app::ListLoadCause;
    using kalto::linux_app::ListLoadStep;
    const struct {
        const char* name;
        ListLoadCause cause;
        bool loading;
        bool failed;
        ListLoadStep step;
    } cases[] = {
        {"idle tick", ListLoadCause::Tick, false, false, ListLoadStep::Start},
        {"tick during a load", ListLoadCause::Tick, true, false, ListLoadStep::Skip},
        {"tick after a failure", ListLoadCause::Tick, false, true, ListLoadStep::Start},
        {"idle user", ListLoadCause::User, false, false, ListLoadStep::Start},
        {"user during a load", ListLoadCause::User, true, false, ListLoadStep::Queue},
        {"user after a failure", ListLoadCause::User, false, true, ListLoadStep::Start},
        {"idle change", ListLoadCause::Change, false, false, ListLoadStep::Start},
        {"change during a load", ListLoadCause::Change, true, false, ListLoadStep::Queue},
        {"change after a failure", ListLoadCause::Change, false, true, ListLoadStep::Skip},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kalto::linux_app::listLoadStep(c.cause, c.loading, c.failed), c.step) << c.name;
}

// The conversations route asks for three catalogues and the contacts route for one. The support
// list asks for five support paths, and the finished list uses a page limit of 200 rather than
// 100.
TEST(CatalogRequests, EachRouteAsksForItsCatalogues) {
    const auto paths = [](const char* route) {
        QStringList result;
        for (const CatalogRequest& r : kalto::linux_app::catalogRequests(QString::fromUtf8(route)))
            result << r.path + QLatin1Char(' ') + r.kind;
        return result;
    };
    EXPECT_EQ(paths("/conversations"), (QStringList{"/chat/recent-chats recent", "/contacts/list contacts",
                                                    "/chat/groups/list groups"}));
    EXPECT_EQ(paths("/contacts"), QStringList{"/contacts/list contacts"});
    EXPECT_EQ(paths("/support/list"),
              (QStringList{"/supports/catalog/started?page=0&limit=100 support",
                           "/supports/awaiting-customer-service-list?page=0&limit=100 support",
                           "/supports/catalog/visitors?page=0&limit=100 support",
                           "/supports/offline-customer-service-list?page=0&limit=100 support",
                           "/supports/finished-supports-list?page=0&limit=200 support"}));
}

} // namespace
