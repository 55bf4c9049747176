/*
 * Checks the delivery rules for outgoing chat messages: when sending is allowed, how the socket
 * frame is built, how the user id text becomes a number, how the timestamp is formatted, and when
 * a send counts as written, confirmed and complete. sendAllowed gates the composer, and
 * deliveryFrame turns an OutgoingMessage into the frame text that frameAccepted checks against the
 * bytes written. confirmsDelivery matches a confirmation to the pending id, and deliveryComplete
 * needs both halves before a pending send ends.
 */
#include "ChatIdentity.h"
#include "DeliveryRules.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <ostream>
#include <string>

namespace kalto::linux_app {
namespace {

using windows_chat_payload::RecentConversation;

struct SendCase {
    const char* name;
    SendFacts facts;
    bool allowed;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const SendCase& c) {
    return out << c.name;
}

// The baseline that sendAllowed accepts: an authenticated socket, a found conversation and
// non-blank text, with every other fact left at its default.
SendFacts ready(QString text = QStringLiteral("olá")) {
    SendFacts facts;
    facts.socketAuthenticated = true;
    facts.conversationFound = true;
    facts.composerText = std::move(text);
    return facts;
}

// Starts from that baseline and applies one change, so each refused case differs from the accepted
// one in a single fact.
template <typename Change> SendFacts readyWith(Change change) {
    SendFacts facts = ready();
    change(facts);
    return facts;
}

class Send : public testing::TestWithParam<SendCase> {};

TEST_P(Send, Preconditions) {
    EXPECT_EQ(sendAllowed(GetParam().facts), GetParam().allowed);
}

// Text is trimmed before both text checks: blanks alone are refused unless an attachment draft
// exists, and 16000 characters with blanks around them pass while 16001 do not. A nonzero
// deliveryId means a send is still pending, which blocks another. State 2 refuses a ticket but not
// a non-ticket row.
INSTANTIATE_TEST_SUITE_P(
    Delivery, Send,
    testing::Values(
        SendCase{"Ready", ready(), true},
        SendCase{"NotAuthenticated", readyWith([](SendFacts& f) { f.socketAuthenticated = false; }), false},
        SendCase{"Pending", readyWith([](SendFacts& f) { f.deliveryId = 5; }), false},
        SendCase{"Recording", readyWith([](SendFacts& f) { f.recording = true; }), false},
        SendCase{"NoConversation", readyWith([](SendFacts& f) { f.conversationFound = false; }), false},
        SendCase{"BlankWithoutDraft", ready(QStringLiteral(" \n\t ")), false},
        SendCase{"BlankWithDraft", readyWith([](SendFacts& f) {
                     f.composerText = QStringLiteral("  \n");
                     f.hasAttachmentDraft = true;
                 }),
                 true},
        SendCase{"LongestTextWithBlanksAround",
                 ready(QStringLiteral("\n  ") + QString(16000, QLatin1Char('a')) + QStringLiteral(" \n")),
                 true},
        SendCase{"OneTooLong", ready(QString(16001, QLatin1Char('a'))), false},
        SendCase{"FinishedTicket", readyWith([](SendFacts& f) {
                     f.isSupport = true;
                     f.state = 2;
                 }),
                 false},
        SendCase{"OpenTicket", readyWith([](SendFacts& f) {
                     f.isSupport = true;
                     f.state = 1;
                 }),
                 true},
        SendCase{"GroupStateTwoIsNoTicket", readyWith([](SendFacts& f) { f.state = 2; }), true}),
    [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// Sets only the row fields that the frame reads: the id, the entity type and the group and ticket
// flags.
RecentConversation row(int id, int type, bool group, bool support) {
    RecentConversation r;
    r.id = id;
    r.entityType = type;
    r.isGroup = group;
    r.isSupport = support;
    return r;
}

// Fixes the client id at 17 and the datetime text so that frames can be compared whole; userId
// defaults to 42.
OutgoingMessage message(const RecentConversation& r, QString text, int userId = 42) {
    OutgoingMessage m;
    m.clientId = 17;
    m.text = std::move(text);
    m.row = r;
    m.userId = userId;
    m.datetime = QStringLiteral("2026-12-14T13:56:48Z");
    return m;
}

// The text frame writes its members in a fixed order, escapes quotes in the content, and leaves
// group_id and ref_msg_id null and mentions empty for a direct row.
TEST(DeliveryFrame, TextFrameByKind) {
    EXPECT_EQ(deliveryFrame(message(row(12, 0, false, false), QStringLiteral("oi \"você\""))),
              QStringLiteral("42[\"chat_message_output\",{\"id\":17,\"content\":\"oi \\\"você\\\"\","
                             "\"entity\":{\"type\":0,\"id\":12},\"group_id\":null,\"user_id\":42,"
                             "\"datetime\":\"2026-12-14T13:56:48Z\",\"mentions\":[],\"ref_msg_id\":null}]"));
    // For a group row, group_id repeats the row id.
    EXPECT_TRUE(deliveryFrame(message(row(7, 1, true, false), QStringLiteral("x")))
                    .contains(QStringLiteral("\"group_id\":7,")));
    // A ticket carries no group id even when the row also says group.
    EXPECT_TRUE(deliveryFrame(message(row(9, 2, true, true), QStringLiteral("x")))
                    .contains(QStringLiteral("\"group_id\":null,")));
}

// Unlike the text frame, the attachment frame lists its keys in alphabetical order. The attachment
// reuses the client id 17, the content is empty, and a size beyond 32 bits is written as a whole
// number.
TEST(DeliveryFrame, AttachmentFrame) {
    OutgoingMessage m = message(row(7, 1, true, false), QString());
    m.attachment = AttachmentSummary{QStringLiteral("nota fiscal.pdf"), 5000000000LL};
    const QString frame = deliveryFrame(m);
    EXPECT_EQ(frame, QStringLiteral("42[\"chat_message_output\",{\"attachments\":[{\"id\":17,"
                                    "\"name\":\"nota fiscal.pdf\",\"size\":5000000000}],\"content\":\"\","
                                    "\"datetime\":\"2026-12-14T13:56:48Z\",\"entity\":{\"id\":7,\"type\":1},"
                                    "\"group_id\":7,\"id\":17,\"mentions\":[],\"ref_msg_id\":null,\"type\":0,"
                                    "\"user_id\":42}]"));
}

// An empty frame means refusal. No text and no attachment, a user id of 0 or a row id of 0 each
// produce one.
TEST(DeliveryFrame, RefusedWithoutSomethingToSendOrSomeoneToSendAs) {
    EXPECT_TRUE(deliveryFrame(message(row(12, 0, false, false), QString())).isEmpty());
    // A user id that did not fit the frame's integer reads 0: no frame, neither text nor attachment.
    EXPECT_TRUE(deliveryFrame(message(row(12, 0, false, false), QStringLiteral("x"), 0)).isEmpty());
    OutgoingMessage withFile = message(row(12, 0, false, false), QStringLiteral("x"), 0);
    withFile.attachment = AttachmentSummary{QStringLiteral("a.txt"), 1};
    EXPECT_TRUE(deliveryFrame(withFile).isEmpty());
    withFile.userId = 42;
    withFile.row.id = 0;
    EXPECT_TRUE(deliveryFrame(withFile).isEmpty());
}

// Only a positive decimal without a sign, leading zeros or spaces that fits in a 32-bit int is
// returned; anything else, including 2147483648, gives 0.
TEST(DeliveryFrame, UserNumber) {
    for (const char* usable : {"7", "123456", "2147483647"})
        EXPECT_EQ(chatUserNumber(QString::fromLatin1(usable)), QString::fromLatin1(usable).toInt()) << usable;
    for (const char* unusable : {"", "0", "012", "-5", "+5", "12a", " 7", "2147483648", "99999999999"})
        EXPECT_EQ(chatUserNumber(QString::fromLatin1(unusable)), 0) << unusable;
}

// The time is converted to UTC and the milliseconds are dropped: 13:56:48.789 at three hours
// behind UTC becomes 16:56:48Z.
TEST(DeliveryFrame, DatetimeIsUtcToTheSecond) {
    const QDateTime local(QDate(2026, 12, 14), QTime(13, 56, 48, 789), QTimeZone(-3 * 3600));
    EXPECT_EQ(deliveryDatetime(local), QStringLiteral("2026-12-14T16:56:48Z"));
}

// The written count must equal the frame's UTF-8 byte length; "é" takes two bytes, so a count of
// characters falls one short and is refused.
TEST(DeliverySocket, OnlyAWholeFrameCounts) {
    const QString frame = QStringLiteral("42[\"chat_message_output\",{\"content\":\"é\"}]");
    const qint64 bytes = frame.toUtf8().size();
    EXPECT_TRUE(frameAccepted(bytes, frame));
    EXPECT_FALSE(frameAccepted(0, frame)) << "not connected";
    EXPECT_FALSE(frameAccepted(bytes - 1, frame)) << "partly written";
    EXPECT_FALSE(frameAccepted(frame.size(), frame)) << "characters are not bytes";
    EXPECT_FALSE(frameAccepted(0, QString())) << "an empty frame sends nothing";
}

struct ConfirmCase {
    const char* name;
    DeliveryConfirmation confirmation;
    int deliveryId;
    bool confirms;
};

std::ostream& operator<<(std::ostream& out, const ConfirmCase& c) {
    return out << c.name;
}

class Confirm : public testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirm, Matches) {
    EXPECT_EQ(confirmsDelivery(GetParam().confirmation, GetParam().deliveryId), GetParam().confirms);
}

// The confirmation's first member must equal a nonzero pending id, its second must be nonzero, and
// its third must be empty or "0". Any other status, a zero second member or a different id does
// not confirm.
INSTANTIATE_TEST_SUITE_P(Delivery, Confirm,
                         testing::Values(ConfirmCase{"Pending", {17, 5, QString()}, 17, true},
                                         ConfirmCase{"StatusZero", {17, 5, QStringLiteral("0")}, 17, true},
                                         ConfirmCase{"StatusOne", {17, 5, QStringLiteral("1")}, 17, false},
                                         ConfirmCase{"NoServerId", {17, 0, QString()}, 17, false},
                                         ConfirmCase{"AnotherSend", {18, 5, QString()}, 17, false},
                                         ConfirmCase{"NothingPending", {0, 5, QString()}, 0, false}),
                         [](const testing::TestParamInfo<ConfirmCase>& info) {
                             return std::string(info.param.name);
                         });

// A send completes only when the pending id is nonzero and both the socket confirmation and the
// upload acceptance have arrived. The allowed wait is 15 seconds, or 75 seconds when
// deliveryWaitMs is given true.
TEST(DeliveryCompletion, BothHalves) {
    EXPECT_TRUE(deliveryComplete(17, true, true));
    EXPECT_FALSE(deliveryComplete(17, true, false)) << "upload not accepted yet";
    EXPECT_FALSE(deliveryComplete(17, false, true)) << "socket not confirmed yet";
    EXPECT_FALSE(deliveryComplete(0, true, true)) << "nothing pending";
    EXPECT_EQ(deliveryWaitMs(false), 15000);
    EXPECT_EQ(deliveryWaitMs(true), 75000);
}

} // namespace
} // namespace kalto::linux_app
