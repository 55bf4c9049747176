/*
 * Tests the chat socket rules. They cover the handshake address, origin and headers; the decision
 * for each incoming text frame; how a delivery confirmation is read; how transport errors are
 * judged and logged; and how the reconnect delay grows and resets. Frames use the Engine.IO text
 * encoding that the URL's EIO=4 asks for. A frame starts with the engine packet digit, and a
 * message frame follows it with a Socket.IO packet digit and then JSON.
 */
#include "SocketRules.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <ostream>
#include <string>

namespace kalto::linux_app {

// Lets gtest print QString values in failure messages as quoted UTF-8 text.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The URL uses wss on the socket.io path with a fixed query, and the origin is https on the same
// host. The header list is compared as a QList, so the order of the headers matters as well as
// their values.
TEST(SocketHandshake, AddressOriginAndHeaders) {
    EXPECT_EQ(socketUrl(QStringLiteral("chat.example.test")).toString(),
              QStringLiteral("wss://chat.example.test/socket.io/?EIO=4&transport=websocket"
                             "&client=kalto_softphone_linux&platform=4&mobile_platform=4"));
    EXPECT_EQ(socketOrigin(QStringLiteral("chat.example.test")), QStringLiteral("https://chat.example.test"));
    const QList<QPair<QByteArray, QByteArray>> expected{{"client", "kalto_softphone_linux"},
                                                        {"platform", "4"},
                                                        {"mobile_platform", "4"},
                                                        {"x-kalto-mobile-platform", "4"}};
    EXPECT_EQ(socketHeaders(), expected);
}

// reply, event and refusal have defaults, so most rows only give the frame and the action.
struct FrameCase {
    const char* name;
    QString frame;
    FrameAction action;
    QString reply = {};
    SocketEvent event = SocketEvent::Other;
    SocketRefusal refusal = {};
};

std::ostream& operator<<(std::ostream& out, const FrameCase& c) {
    return out << c.name;
}

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, Decide) {
    const FrameCase& c = GetParam();
    // The session text contains a quote, so kNamespace can show that it is JSON-escaped inside the
    // connect packet rather than pasted in as is.
    const FrameDecision decision = decideFrame(c.frame, QStringLiteral("se\"ss"));
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.reply, c.reply);
    EXPECT_EQ(decision.event, c.event);
    EXPECT_EQ(decision.refusal.connectError, c.refusal.connectError);
    EXPECT_EQ(decision.refusal.stage, c.refusal.stage);
    EXPECT_EQ(decision.refusal.missingCookie, c.refusal.missingCookie);
}

// This is the namespace connect packet "40" followed by a JSON object. The session se"ss appears
// in it as se\"ss.
const QString kNamespace = QStringLiteral("40{\"tovusessionid\":\"se\\\"ss\",\"client\":\"kalto_softphone_"
                                          "linux\",\"platform\":4,\"mobile_platform\":4}");

// A bare "2" is a ping and is answered with "3", but "20" is not a ping. An open packet "0" is
// answered with the namespace connect. "40", with or without a body, means authenticated. "41" and
// "44" are refusals, and only "44" sets connectError. A stage is read from "N - Invalid session":
// 2 and 5 are read, while 6 gives 0. "Missing cookies." sets missingCookie, and an unparsable "44"
// body is still a refusal. An event "42" needs an array holding a name and data; a name alone, an
// object, or broken JSON is ignored. Event names are matched case-sensitively, and the data may be
// a string. "43" and "6" are ignored.
INSTANTIATE_TEST_SUITE_P(
    Socket, Frames,
    testing::Values(
        FrameCase{"Ping", QStringLiteral("2"), FrameAction::Pong, QStringLiteral("3")},
        FrameCase{"TwentyIsNoPing", QStringLiteral("20"), FrameAction::Ignore},
        FrameCase{"Pong", QStringLiteral("3"), FrameAction::Ignore},
        FrameCase{"Empty", QString(), FrameAction::Ignore},
        FrameCase{"Open", QStringLiteral("0{\"sid\":\"x\",\"pingInterval\":25000}"), FrameAction::Namespace,
                  kNamespace},
        FrameCase{"Connected", QStringLiteral("40{\"sid\":\"abc\"}"), FrameAction::Authenticated},
        FrameCase{"ConnectedBare", QStringLiteral("40"), FrameAction::Authenticated},
        FrameCase{"DisconnectBare",
                  QStringLiteral("41"),
                  FrameAction::Refused,
                  {},
                  SocketEvent::Other,
                  SocketRefusal{false, 0, false}},
        FrameCase{"InvalidSessionStage2",
                  QStringLiteral("44{\"message\":\"2 - Invalid session: expired\"}"),
                  FrameAction::Refused,
                  {},
                  SocketEvent::Other,
                  SocketRefusal{true, 2, false}},
        FrameCase{"InvalidSessionStage5",
                  QStringLiteral("41{\"message\":\"5 - Invalid session:\"}"),
                  FrameAction::Refused,
                  {},
                  SocketEvent::Other,
                  SocketRefusal{false, 5, false}},
        FrameCase{"StageSixIsNoStage",
                  QStringLiteral("44{\"message\":\"6 - Invalid session: x\"}"),
                  FrameAction::Refused,
                  {},
                  SocketEvent::Other,
                  SocketRefusal{true, 0, false}},
        FrameCase{"MissingCookies",
                  QStringLiteral("44{\"message\":\"Missing cookies.\"}"),
                  FrameAction::Refused,
                  {},
                  SocketEvent::Other,
                  SocketRefusal{true, 0, true}},
        FrameCase{"MalformedRefusal",
                  QStringLiteral("44{not json"),
                  FrameAction::Refused,
                  {},
                  SocketEvent::Other,
                  SocketRefusal{true, 0, false}},
        FrameCase{"NameOnly", QStringLiteral("42[\"chat_message_input\"]"), FrameAction::Ignore},
        FrameCase{"NewMessage",
                  QStringLiteral("42[\"chat_message_input\",{}]"),
                  FrameAction::Event,
                  {},
                  SocketEvent::NewMessage},
        FrameCase{"SupportWatchingWithText",
                  QStringLiteral("42[\"support_message_watching\",\"x\"]"),
                  FrameAction::Event,
                  {},
                  SocketEvent::NewMessage},
        FrameCase{"Attendant",
                  QStringLiteral("42[\"attendant_status_change\",{\"status\":1}]"),
                  FrameAction::Event,
                  {},
                  SocketEvent::AttendantStatus},
        FrameCase{"Confirmation",
                  QStringLiteral("42[\"chat_delivery_confirmation\",{\"id\":3}]"),
                  FrameAction::Event,
                  {},
                  SocketEvent::DeliveryConfirmation},
        FrameCase{"OtherEvent", QStringLiteral("42[\"typing\",{}]"), FrameAction::Event},
        FrameCase{"NameCaseMatters", QStringLiteral("42[\"Chat_Message_Input\",{}]"), FrameAction::Event},
        FrameCase{"EventNotArray", QStringLiteral("42{\"a\":1}"), FrameAction::Ignore},
        FrameCase{"EventGarbage", QStringLiteral("42[\"chat_message_input\",{"), FrameAction::Ignore},
        FrameCase{"Ack", QStringLiteral("43[\"x\",{}]"), FrameAction::Ignore},
        FrameCase{"Noop", QStringLiteral("6"), FrameAction::Ignore}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(SocketFrames, EventCarriesNameAndData) {
    // An event frame needs no session, so an empty QString is passed. The name and data object
    // come back whether or not the name is one of the known events.
    const FrameDecision decision = decideFrame(QStringLiteral("42[\"typing\",{\"who\":7}]"), QString());
    EXPECT_EQ(decision.eventName, QStringLiteral("typing"));
    EXPECT_EQ(decision.eventData, (QJsonObject{{QStringLiteral("who"), 7}}));
}

struct ConfirmationCase {
    const char* name;
    QJsonObject data;
    int clientId;
    int serverId;
    QString status;
};

std::ostream& operator<<(std::ostream& out, const ConfirmationCase& c) {
    return out << c.name;
}

class Confirmations : public testing::TestWithParam<ConfirmationCase> {};

// The client id comes from client_id or clientId, and the server id from server_id, serverId or
// message_id. id fills whichever of the two is still missing. Text is parsed as a number, and an
// empty text or a boolean is passed over to the next key. A present value that is out of int
// range, fractional, or text that is not digits gives 0 without falling back to id. A numeric
// status is turned into text; a missing status gives a null QString.
TEST_P(Confirmations, Read) {
    const ConfirmationCase& c = GetParam();
    const DeliveryConfirmation confirmation = readDeliveryConfirmation(c.data);
    EXPECT_EQ(confirmation.clientId, c.clientId);
    EXPECT_EQ(confirmation.serverId, c.serverId);
    EXPECT_EQ(confirmation.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Socket, Confirmations,
    testing::Values(
        ConfirmationCase{"Texts", {{"client_id", "17"}, {"server_id", "5"}}, 17, 5, QString()},
        ConfirmationCase{"OnlyIdServesBoth", {{"id", 9}}, 9, 9, QString()},
        ConfirmationCase{"Aliases", {{"clientId", 17}, {"message_id", 3}, {"status", 1}}, 17, 3, "1"},
        ConfirmationCase{
            "EmptyTextPassedOver", {{"client_id", ""}, {"serverId", 4}, {"id", 8}}, 8, 4, QString()},
        ConfirmationCase{"TooLargeForInt", {{"client_id", "99999999999"}, {"server_id", 1}}, 0, 1, QString()},
        ConfirmationCase{"FractionIsZero", {{"client_id", 17.5}, {"server_id", 2}}, 0, 2, QString()},
        ConfirmationCase{
            "NotANumber", {{"client_id", "17a"}, {"server_id", true}, {"id", 6}}, 0, 6, QString()}),
    [](const testing::TestParamInfo<ConfirmationCase>& info) { return std::string(info.param.name); });

// The log line writes connectError and missingCookie as 0 or 1, with the stage number between
// them.
TEST(SocketRefusalLog, NamesKindStageAndCookie) {
    EXPECT_EQ(
        refusalLogLine(decideFrame(QStringLiteral("44{\"message\":\"2 - Invalid session: x\"}"), {}).refusal),
        QStringLiteral("Kalto Chat socket: rejected=1 stage=2 missing_cookie=0"));
    EXPECT_EQ(refusalLogLine(decideFrame(QStringLiteral("41"), {}).refusal),
              QStringLiteral("Kalto Chat socket: rejected=0 stage=0 missing_cookie=0"));
    EXPECT_EQ(refusalLogLine(decideFrame(QStringLiteral("44{\"message\":\"Missing cookies.\"}"), {}).refusal),
              QStringLiteral("Kalto Chat socket: rejected=1 stage=0 missing_cookie=1"));
}

struct ErrorCase {
    const char* name;
    int socketError;
    QString errorString;
    int status;
    bool reject;
    QString log;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
    return out << c.name;
}

class SocketErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SocketErrors, Judge) {
    const ErrorCase& c = GetParam();
    // An HTTP status is taken only from the handshake's "Unhandled http status code: N" text. 401
    // and 403 set reject, while 429 and other statuses do not. The log line gives the socket error
    // code after "transport=", then one 0/1 flag each for 401, 403 and 429.
    const SocketErrorDecision decision = decideSocketError(c.socketError, c.errorString);
    EXPECT_EQ(decision.httpStatus, c.status);
    EXPECT_EQ(decision.reject, c.reject);
    EXPECT_EQ(decision.logLine, QStringLiteral("Kalto Chat socket: transport=") + c.log);
}

// Builds a handshake failure text in the form decideSocketError parses its status from.
QString refusedUpgrade(int status, const char* reason) {
    return QStringLiteral("QWebSocketPrivate::processHandshake: Unhandled http status code: %1 (%2).")
        .arg(status)
        .arg(QLatin1String(reason));
}

INSTANTIATE_TEST_SUITE_P(
    Socket, SocketErrors,
    testing::Values(ErrorCase{"Unauthorized", 0, refusedUpgrade(401, "Unauthorized"), 401, true,
                              "0 http401=1 http403=0 http429=0"},
                    ErrorCase{"Forbidden", 0, refusedUpgrade(403, "Forbidden"), 403, true,
                              "0 http401=0 http403=1 http429=0"},
                    ErrorCase{"TooManyRequests", 0, refusedUpgrade(429, "Too Many Requests"), 429, false,
                              "0 http401=0 http403=0 http429=1"},
                    ErrorCase{"ServerError", 0, refusedUpgrade(502, "Bad Gateway"), 502, false,
                              "0 http401=0 http403=0 http429=0"},
                    // Digits in a host name, a port or a TLS message are no HTTP status.
                    ErrorCase{"HostWithDigits", 2, QStringLiteral("Host chat401.example.test not found"), 0,
                              false, "2 http401=0 http403=0 http429=0"},
                    ErrorCase{"PortWithDigits", 0, QStringLiteral("Connection refused (port 4031)"), 0, false,
                              "0 http401=0 http403=0 http429=0"},
                    ErrorCase{"TlsText", 13, QStringLiteral("The certificate has expired (error 403)"), 0,
                              false, "13 http401=0 http403=0 http429=0"},
                    ErrorCase{"RemoteClosed", 1, QStringLiteral("The remote host closed the connection"), 0,
                              false, "1 http401=0 http403=0 http429=0"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The delay starts at kFirstReconnectDelayMs, 5000 here, and doubles after each loss until it
// reaches 60000. So 40000 is followed by 60000 rather than 80000, and the delay stays at 60000
// after that.
TEST(SocketBackoff, DoublesUpToTheLongestDelay) {
    int delay = kFirstReconnectDelayMs;
    std::vector<int> armed;
    for (int loss = 0; loss < 7; ++loss) {
        armed.push_back(delay);
        delay = nextReconnectDelay(delay);
    }
    EXPECT_EQ(armed, (std::vector<int>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
}

// With two arguments, a connection that never authenticated (-1), dropped at once (0), or lasted
// less than kStableConnectionMs keeps the current delay, while exactly kStableConnectionMs resets
// it to the first delay. The last row passes 200 as a third argument, and with it a connection of
// only 500 ms already resets the delay.
TEST(SocketBackoff, StartsAgainOnlyAfterAStableConnection) {
    EXPECT_EQ(reconnectDelayAfterLoss(40000, -1), 40000); // never authenticated
    EXPECT_EQ(reconnectDelayAfterLoss(40000, 0), 40000);  // accepted and dropped at once
    EXPECT_EQ(reconnectDelayAfterLoss(40000, kStableConnectionMs - 1), 40000);
    EXPECT_EQ(reconnectDelayAfterLoss(40000, kStableConnectionMs), kFirstReconnectDelayMs);
    EXPECT_EQ(reconnectDelayAfterLoss(60000, 500, 200), kFirstReconnectDelayMs);
}

} // namespace
} // namespace kalto::linux_app
