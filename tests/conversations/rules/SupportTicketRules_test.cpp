// Ticket changes, their request bodies and the transfer destinations, as tables.

#include "SupportTicketRules.h"

#include "AttachmentRules.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kalto::linux_app {
namespace {

using windows_chat_payload::RecentConversation;

// Builds a support-list row with entity type 3 and isSupport set; the default name holds markup so
// the confirmation question can be checked to carry it as written.
RecentConversation ticket(int id, int state, const char* name = "Cliente <b>A</b>") {
    RecentConversation row;
    row.id = id;
    row.entityType = 3;
    row.isSupport = true;
    row.state = state;
    row.name = name;
    return row;
}

// claimNextBody is the fixed body for taking the next queued ticket, moving current state 0 to 1
// with next set. The table then runs supportChange for each ticket state and target against one
// locked set.
TEST(SupportChange, TitlesPathsAndBodies) {
    EXPECT_EQ(compact(claimNextBody()), QStringLiteral(R"({"current_state":"0","next":true,"state":"1"})"));

    // The locked set holds 77: taking that ticket is refused, but finishing it still goes through.
    const QSet<int> locked{77};
    // Each row gives the ticket, the target state, whether the change is allowed and, when it is,
    // the expected title, endpoint path, compacted JSON body and successOnHeader flag.
    struct Case {
        const char* row;
        RecentConversation ticket;
        int target;
        bool allowed;
        QString title;
        QString path;
        QString body;
        bool onHeader;
    } cases[] = {
        {"take a waiting ticket", ticket(345, 0), 1, true, QStringLiteral("Assumir atendimento"),
         QStringLiteral("/supports/set-state"),
         QStringLiteral(R"({"current_state":"0","id":"345","state":"1"})"), true},
        {"finish", ticket(345, 1), 2, true, QStringLiteral("Finalizar atendimento"),
         QStringLiteral("/supports/set-state"),
         QStringLiteral(R"({"current_state":"1","id":"345","state":"2"})"), true},
        {"resume", ticket(345, 8), 1, true, QStringLiteral("Retomar atendimento"),
         QStringLiteral("/supports/reactivate"), QStringLiteral(R"({"id":"345"})"), false},
        {"finish a resumable ticket", ticket(345, 8), 2, true, QStringLiteral("Finalizar atendimento"),
         QStringLiteral("/supports/set-state"),
         QStringLiteral(R"({"current_state":"8","id":"345","state":"2"})"), true},
        {"take a finished ticket", ticket(345, 2), 1, false, {}, {}, {}, false},
        {"finish a finished ticket", ticket(345, 2), 2, false, {}, {}, {}, false},
        {"take a ticket the queue hands out", ticket(77, 0), 1, false, {}, {}, {}, false},
        {"finish a ticket the queue hands out", ticket(77, 1), 2, true,
         QStringLiteral("Finalizar atendimento"), QStringLiteral("/supports/set-state"),
         QStringLiteral(R"({"current_state":"1","id":"77","state":"2"})"), true},
    };
    // Worked case: a ticket in state 8 with target 1 goes to /supports/reactivate with only
    // {"id":"345"} and successOnHeader false, while target 2 from the same state goes to set-state
    // with current_state "8". In set-state bodies the ids and states are strings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const SupportChange change = supportChange(c.ticket, c.target, locked);
        EXPECT_EQ(change.allowed, c.allowed);
        // For refused changes only the allowed flag is checked; their other fields are not
        // compared.
        if (!c.allowed)
            continue;
        EXPECT_EQ(change.title, c.title);
        EXPECT_EQ(change.path, c.path);
        EXPECT_EQ(compact(change.body), c.body);
        EXPECT_EQ(change.successOnHeader, c.onHeader);
        // Every allowed change asks the same question, built from the row name with its markup
        // kept.
        EXPECT_EQ(change.question, QStringLiteral("Confirmar a alteração de Cliente <b>A</b>?"));
    }
    // A row not marked as support is refused, even with an empty locked set and a target that the
    // support rows allow for state 0.
    RecentConversation direct = ticket(5, 0);
    direct.isSupport = false;
    EXPECT_FALSE(supportChange(direct, 1, {}).allowed);
}

// One TransferTargets collects an agent list, a queue list and a text that is not JSON, in call
// order, with labels and payloads kept index-aligned.
TEST(TransferTargets, OffersOnlyUsableDestinations) {
    TransferTargets targets;
    // Of these agents only #12 and #16 become targets. The others drop out for a status of "1", an
    // overload flag given as 1 or "1", a missing id, or an id that is zero, negative, fractional,
    // not a number, padded with a space, or 4294967296, which is past the 32-bit range. The string
    // entry is skipped; #16 is labelled by its email field because it has no name.
    readTransferTargets(R"({"data":[
        {"id":12,"name":"Ana","status":0},
        {"id":"13","name":"Bia","status":"1"},
        {"id":14,"name":"Caio","status":"0","isOverloaded":1},
        {"id":15,"name":"Dani","status":"0","is_overloaded":"1"},
        {"user_id":16,"email":"eva@example.com","status":0,"isOverloaded":true},
        {"id":0,"name":"Zero","status":0},
        {"id":"-3","name":"Negativo","status":0},
        {"id":"1.5","name":"Fração","status":0},
        {"id":2.5,"name":"Número fracionário","status":0},
        {"id":"abc","name":"Texto","status":0},
        {"id":" 17","name":"Espaço","status":0},
        {"id":"4294967296","name":"Grande","status":0},
        {"name":"Sem id","status":0},
        "not an object"
    ]})",
                        TransferList::Agents, targets);
    // Queues sit under data.queues and take their id from queue_id or id; unlike agents, every
    // queue id here is kept, including "0", "x7" and "4294967296", and the label shows it as sent.
    readTransferTargets(R"({"data":{"queues":[
        {"queue_id":"7","name":"Suporte"},
        {"id":"0","name":"Nenhuma"},
        {"id":"x7","name":"Inválida"},
        {"id":"4294967296","name":"Grande"}
    ]}})",
                        TransferList::Queues, targets);
    // Text that does not parse adds nothing and keeps the entries already read.
    readTransferTargets("not json", TransferList::Queues, targets);

    const QStringList labels{
        QStringLiteral("Atendente · Ana (#12)"), QStringLiteral("Atendente · eva@example.com (#16)"),
        QStringLiteral("Fila · Suporte (#7)"),   QStringLiteral("Fila · Nenhuma (#0)"),
        QStringLiteral("Fila · Inválida (#x7)"), QStringLiteral("Fila · Grande (#4294967296)")};
    EXPECT_EQ(targets.labels, labels);
    ASSERT_EQ(targets.payloads.size(), labels.size());
    // Agent payloads carry destin_id as a JSON number; queue payloads carry queue_id as the string
    // that was read.
    EXPECT_EQ(compact(targets.payloads[0]), QStringLiteral(R"({"destin_id":12})"));
    EXPECT_EQ(compact(targets.payloads[1]), QStringLiteral(R"({"destin_id":16})"));
    EXPECT_EQ(compact(targets.payloads[2]), QStringLiteral(R"({"queue_id":"7"})"));
    // The platform's own queue ids go back as it sent them, whatever they look like.
    EXPECT_EQ(compact(targets.payloads[4]), QStringLiteral(R"({"queue_id":"x7"})"));
}

// transferBody adds to the destination the ticket's entity (id and type 3), support_id, an empty
// message and a state. States 0 and 8 pass through, while 1 and 5 are sent as 1.
TEST(TransferBody, KeepsWaitingAndResumableStates) {
    const QJsonObject agent{{QStringLiteral("destin_id"), 12}};
    const QJsonObject queue{{QStringLiteral("queue_id"), QStringLiteral("7")}};
    struct Case {
        const char* row;
        QJsonObject destination;
        int state;
        QString body;
    } cases[] = {
        {"agent, in attendance", agent, 1,
         QStringLiteral(
             R"({"destin_id":12,"entity":{"id":345,"type":3},"message":"","state":1,"support_id":345})")},
        {"queue, in attendance", queue, 1,
         QStringLiteral(
             R"({"entity":{"id":345,"type":3},"message":"","queue_id":"7","state":1,"support_id":345})")},
        {"waiting stays waiting", agent, 0,
         QStringLiteral(
             R"({"destin_id":12,"entity":{"id":345,"type":3},"message":"","state":0,"support_id":345})")},
        {"resumable stays resumable", agent, 8,
         QStringLiteral(
             R"({"destin_id":12,"entity":{"id":345,"type":3},"message":"","state":8,"support_id":345})")},
        {"other open state goes as in attendance", agent, 5,
         QStringLiteral(
             R"({"destin_id":12,"entity":{"id":345,"type":3},"message":"","state":1,"support_id":345})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // The ticket id goes into entity.id and support_id as a number, unlike the string ids in
        // set-state bodies.
        EXPECT_EQ(compact(transferBody(c.destination, ticket(345, c.state))), c.body);
    }
}

} // namespace
} // namespace kalto::linux_app
