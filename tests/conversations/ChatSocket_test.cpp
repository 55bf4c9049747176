// ChatSocket against real peers (tests/peers/chatsocket): the stock Socket.IO 4 server, a raw
// WebSocket peer and an upgrade refuser, on port 443 of the chat host inside the private network
// namespace of run-isolated.sh, with the test's own CA trusted only in this process. Long timers
// are checked through their intervals and then fired early instead of waited for.

#include "ChatSocket.h"

#include "ChatSocketPeer.h"
#include "DeliveryRules.h"
#include "QtTranslations.h"
#include "kalto_build_config.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <optional>
#include <ostream>

namespace kalto::linux_app {

// The timers and the stable-connection threshold of the socket, which a test cannot reach from
// the outside without waiting minutes.
struct ChatSocketProbe {
    ChatSocket& s;
    QTimer& watchdog() { return *s.watchdogTimer; }
    QTimer& reconnect() { return *s.reconnectTimer; }
    void setStableMs(qint64 ms) { s.stableMs = ms; }
    QWebSocket* socket() { return s.socket; }
};

} // namespace kalto::linux_app

void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using kalto::linux_app::ChatSocket;
using kalto::linux_app::ChatSocketProbe;
using kalto::test::ChatSocketPeer;

QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&logMutex);
        logLines.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

bool logged(const QString& line) {
    QMutexLocker lock(&logMutex);
    return logLines.contains(line);
}

const QString kHost = QString::fromUtf8(kalto::build::kChatHost);
const QString kRefused = QStringLiteral("Sessão do Chat recusada. Use Atualizar para renovar.");
const QString kRetrying = QStringLiteral("Chat desconectado. Tentando reconectar…");

// What the screen's request builder gives every chat request.
QNetworkRequest chatRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(20000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cookie", "connect.sid=s%3Asigned.cookie");
    request.setRawHeader("tovusessionid", "sess-1");
    request.setRawHeader("User-Agent", "Kalto-Linux/0.2.8");
    return request;
}

// QSignalSpy::wait waits for one more emission; this also counts those already caught.
bool caught(QSignalSpy& spy, int timeoutMs = 5000) {
    return QTest::qWaitFor([&spy] { return !spy.isEmpty(); }, timeoutMs);
}

class ChatSocketTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new ChatSocketPeer;
        QString error;
        // Short pings, so that a test sees several within a second.
        started = peer->start(&error, 300);
        startError = error;
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(started) << startError.toStdString();
        ASSERT_TRUE(peer->reset()) << peer->diagnostics().toStdString();
        // The peer serves every test; what it reported for earlier ones is not looked at.
        ASSERT_TRUE(peer->settle()) << peer->diagnostics().toStdString();
        base = peer->eventCount();
        socket = std::make_unique<ChatSocket>(kHost, chatRequest);
        socket->setIdentity(QStringLiteral("42"), QStringLiteral("sess-1"));
        statuses = std::make_unique<QSignalSpy>(socket.get(), &ChatSocket::statusChanged);
    }
    void TearDown() override { socket.reset(); }

    ChatSocketProbe probe() { return ChatSocketProbe{*socket}; }

    // Connects and waits for the namespace to accept the session.
    bool connectAndAuthenticate() {
        QSignalSpy authenticated(socket.get(), &ChatSocket::authenticated);
        socket->connectSocket();
        return caught(authenticated, 10000) && socket->isAuthenticated();
    }

    // Fires the armed reconnect now instead of after its delay, and waits for the next upgrade.
    bool fireReconnect() {
        const qsizetype before = peer->eventCount();
        probe().reconnect().start(0);
        return peer->waitForEvent(QStringLiteral("upgrade"), before).has_value();
    }

    QList<QJsonObject> seen(const QString& type) const { return peer->events(type, base); }
    std::optional<QJsonObject> waitFor(const QString& type) { return peer->waitForEvent(type, base); }

    QString lastStatus() const { return statuses->isEmpty() ? QString() : statuses->last().at(0).toString(); }

    static inline ChatSocketPeer* peer = nullptr;
    static inline bool started = false;
    static inline QString startError;
    qsizetype base = 0;
    std::unique_ptr<ChatSocket> socket;
    std::unique_ptr<QSignalSpy> statuses;
};

TEST_F(ChatSocketTest, HandshakeCarriesQueryHeadersOriginAndSession) {
    ASSERT_TRUE(connectAndAuthenticate()) << peer->diagnostics().toStdString();

    const QJsonObject upgrade = seen(QStringLiteral("upgrade")).value(0);
    EXPECT_EQ(upgrade.value("url").toString(),
              QStringLiteral("/socket.io/?EIO=4&transport=websocket&client=kalto_softphone_linux&platform=4"
                             "&mobile_platform=4"));
    const QJsonObject headers = upgrade.value("headers").toObject();
    EXPECT_EQ(headers.value("host").toString(), kHost);
    EXPECT_EQ(headers.value("origin").toString(), QStringLiteral("https://") + kHost);
    EXPECT_EQ(headers.value("sec-websocket-version").toString(), QStringLiteral("13"));
    EXPECT_EQ(headers.value("client").toString(), QStringLiteral("kalto_softphone_linux"));
    EXPECT_EQ(headers.value("platform").toString(), QStringLiteral("4"));
    EXPECT_EQ(headers.value("mobile_platform").toString(), QStringLiteral("4"));
    EXPECT_EQ(headers.value("x-kalto-mobile-platform").toString(), QStringLiteral("4"));
    EXPECT_EQ(headers.value("cookie").toString(), QStringLiteral("connect.sid=s%3Asigned.cookie"));
    EXPECT_EQ(headers.value("tovusessionid").toString(), QStringLiteral("sess-1"));
    EXPECT_EQ(headers.value("user-agent").toString(), QStringLiteral("Kalto-Linux/0.2.8"));

    const QJsonObject auth = seen(QStringLiteral("namespace")).value(0).value("auth").toObject();
    EXPECT_EQ(auth, (QJsonObject{{"tovusessionid", "sess-1"},
                                 {"client", "kalto_softphone_linux"},
                                 {"platform", 4},
                                 {"mobile_platform", 4}}));

    ASSERT_EQ(statuses->size(), 2);
    EXPECT_EQ(statuses->at(0).at(0).toString(), QStringLiteral("Conectando ao Chat…"));
    EXPECT_EQ(statuses->at(1).at(0).toString(), QStringLiteral("Chat conectado"));
    EXPECT_TRUE(logged(QStringLiteral("Kalto Chat socket: authenticated=1")));
    EXPECT_TRUE(probe().watchdog().isActive());
    EXPECT_EQ(probe().watchdog().interval(), 70000);
    EXPECT_EQ(probe().socket()->maxAllowedIncomingMessageSize(), 8388608);
}

TEST_F(ChatSocketTest, WatchdogStartsAt20SecondsWhenOpening) {
    socket->connectSocket();
    EXPECT_TRUE(probe().watchdog().isActive());
    EXPECT_EQ(probe().watchdog().interval(), 20000);
    EXPECT_EQ(lastStatus(), QStringLiteral("Conectando ao Chat…"));
}

TEST_F(ChatSocketTest, AnswersEveryPingAndStaysConnected) {
    ASSERT_TRUE(connectAndAuthenticate());
    const qsizetype from = peer->eventCount();
    ASSERT_TRUE(peer->waitForEvent(QStringLiteral("pong"), from));
    const auto second = peer->waitForEvent(QStringLiteral("pong"), peer->eventCount());
    ASSERT_TRUE(second);
    EXPECT_TRUE(socket->isAuthenticated());
    const QString id = seen(QStringLiteral("connected")).value(0).value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    for (const QJsonObject& gone : seen(QStringLiteral("disconnected")))
        EXPECT_NE(gone.value("id").toString(), id);
}

TEST_F(ChatSocketTest, EventsBecomeSignals) {
    ASSERT_TRUE(connectAndAuthenticate());
    QSignalSpy presence(socket.get(), &ChatSocket::attendantStatusChanged);
    QSignalSpy messages(socket.get(), &ChatSocket::messageArrived);
    QSignalSpy confirmations(socket.get(), &ChatSocket::deliveryConfirmation);

    ASSERT_TRUE(peer->emitEvent(QStringLiteral("typing"), QJsonObject{{"who", 7}}));
    ASSERT_TRUE(peer->emitEvent(QStringLiteral("attendant_status_change"), QJsonObject{{"status", 1}}));
    ASSERT_TRUE(peer->emitEvent(QStringLiteral("chat_message_input"), QJsonObject{}));
    ASSERT_TRUE(peer->emitEvent(QStringLiteral("support_message_watching"), QJsonObject{{"support_id", 3}}));
    ASSERT_TRUE(peer->emitEvent(QStringLiteral("chat_delivery_confirmation"),
                                QJsonObject{{"client_id", "17"}, {"server_id", "5"}}));
    ASSERT_TRUE(caught(confirmations));
    // Socket.IO keeps the order of one connection's events.
    EXPECT_EQ(presence.size(), 1);
    EXPECT_EQ(messages.size(), 2);
    EXPECT_EQ(confirmations.first(), (QList<QVariant>{17, 5, QString()}));
}

TEST_F(ChatSocketTest, SentMessageIsConfirmedByThePlatform) {
    ASSERT_TRUE(connectAndAuthenticate());
    QSignalSpy confirmations(socket.get(), &ChatSocket::deliveryConfirmation);

    kalto::linux_app::OutgoingMessage message;
    message.clientId = kalto::linux_app::drawDeliveryId();
    message.text = QStringLiteral("Olá, \"tudo\" bem?\nSim");
    message.row.id = 12;
    message.userId = 42;
    message.datetime = kalto::linux_app::deliveryDatetime(QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(socket->send(kalto::linux_app::deliveryFrame(message)));

    const auto received = waitFor(QStringLiteral("event"));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->value("name").toString(), QStringLiteral("chat_message_output"));
    const QJsonObject data = received->value("data").toObject();
    EXPECT_EQ(data.value("content").toString(), message.text);
    EXPECT_EQ(data.value("user_id").toInt(), 42);
    EXPECT_EQ(data.value("entity").toObject(), (QJsonObject{{"type", 0}, {"id", 12}}));

    ASSERT_TRUE(caught(confirmations));
    const QList<QVariant> confirmation = confirmations.first();
    EXPECT_TRUE(kalto::linux_app::confirmsDelivery(
        {confirmation.at(0).toInt(), confirmation.at(1).toInt(), confirmation.at(2).toString()},
        message.clientId));
    EXPECT_FALSE(kalto::linux_app::confirmsDelivery(
        {confirmation.at(0).toInt(), confirmation.at(1).toInt(), confirmation.at(2).toString()},
        message.clientId == 1 ? 2 : message.clientId - 1));
}

TEST_F(ChatSocketTest, AFrameTheSocketDidNotTakeIsAFailedSend) {
    const QString frame = QStringLiteral("42[\"chat_message_output\",{}]");
    EXPECT_FALSE(socket->send(frame)) << "no socket yet";
    socket->connectSocket();
    EXPECT_FALSE(socket->send(frame)) << "still connecting";
    ASSERT_TRUE(QSignalSpy(socket.get(), &ChatSocket::authenticated).wait(10000));
    EXPECT_TRUE(socket->send(frame));

    QSignalSpy state(socket.get(), &ChatSocket::stateChanged);
    ASSERT_TRUE(peer->drop(QStringLiteral("destroy")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !socket->isAuthenticated(); }, 10000));
    EXPECT_FALSE(socket->send(frame)) << "connection lost";
}

TEST_F(ChatSocketTest, UntrustedServerNeverSeesTheSession) {
    // Without the test CA the chat host's certificate does not verify: the handshake, with its
    // cookie and session id, is never sent, and a TLS failure is no refusal of the session.
    const QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    QSslConfiguration untrusted = trusted;
    untrusted.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(untrusted);
    socket->connectSocket();
    const bool retrying = QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000);
    QSslConfiguration::setDefaultConfiguration(trusted);
    ASSERT_TRUE(retrying);
    EXPECT_FALSE(socket->isRejected());
    EXPECT_TRUE(logged(QStringLiteral("Kalto Chat socket: transport=%1 http401=0 http403=0 http429=0")
                           .arg(int(QAbstractSocket::SslHandshakeFailedError))));
    ASSERT_TRUE(peer->settle());
    EXPECT_TRUE(seen(QStringLiteral("upgrade")).isEmpty());
}

struct RefusalCase {
    const char* name;
    const char* message;
    const char* log;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

class ChatSocketRefusal : public ChatSocketTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ChatSocketRefusal, NamespaceConnectErrorRejectsTheSession) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"refuse", QString::fromUtf8(GetParam().message)}}));
    QSignalSpy rejected(socket.get(), &ChatSocket::rejected);
    socket->connectSocket();
    ASSERT_TRUE(caught(rejected, 10000));
    EXPECT_TRUE(socket->isRejected());
    EXPECT_FALSE(socket->isAuthenticated());
    EXPECT_TRUE(logged(QString::fromUtf8(GetParam().log)));
    EXPECT_EQ(lastStatus(), kRefused);
    EXPECT_FALSE(socket->reconnectPending());
    EXPECT_FALSE(probe().watchdog().isActive());

    // Refused: neither the reconnect nor "Atualizar" opens a socket until a new session.
    const qsizetype before = peer->eventCount();
    socket->connectSocket();
    EXPECT_FALSE(peer->waitForEvent(QStringLiteral("upgrade"), before, 500));

    ASSERT_TRUE(peer->configure(QJsonObject{{"refuse", QJsonValue()}}));
    socket->setIdentity(QStringLiteral("42"), QStringLiteral("sess-2"));
    EXPECT_TRUE(connectAndAuthenticate());
}

INSTANTIATE_TEST_SUITE_P(
    Chat, ChatSocketRefusal,
    testing::Values(RefusalCase{"InvalidSession", "2 - Invalid session: expired",
                                "Kalto Chat socket: rejected=1 stage=2 missing_cookie=0"},
                    RefusalCase{"MissingCookies", "Missing cookies.",
                                "Kalto Chat socket: rejected=1 stage=0 missing_cookie=1"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ChatSocketTest, UnknownSessionIsRefusedByThePlatform) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"session", "sess-ok"}}));
    QSignalSpy rejected(socket.get(), &ChatSocket::rejected);
    socket->connectSocket();
    ASSERT_TRUE(caught(rejected, 10000));
    EXPECT_TRUE(logged(QStringLiteral("Kalto Chat socket: rejected=1 stage=1 missing_cookie=0")));

    socket->setIdentity(QStringLiteral("42"), QStringLiteral("sess-ok"));
    EXPECT_TRUE(connectAndAuthenticate());
}

TEST_F(ChatSocketTest, NamespaceDisconnectRejectsTheSession) {
    ASSERT_TRUE(connectAndAuthenticate());
    QSignalSpy rejected(socket.get(), &ChatSocket::rejected);
    ASSERT_TRUE(peer->drop(QStringLiteral("namespace")));
    ASSERT_TRUE(caught(rejected, 10000));
    EXPECT_TRUE(logged(QStringLiteral("Kalto Chat socket: rejected=0 stage=0 missing_cookie=0")));
    EXPECT_FALSE(socket->isAuthenticated());
    EXPECT_FALSE(socket->reconnectPending());
    EXPECT_EQ(lastStatus(), kRefused);
}

struct UpgradeCase {
    const char* name;
    int status;
    bool rejects;
    const char* flags;
};

std::ostream& operator<<(std::ostream& out, const UpgradeCase& c) {
    return out << c.name;
}

class ChatSocketUpgrade : public ChatSocketTest, public testing::WithParamInterface<UpgradeCase> {};

TEST_P(ChatSocketUpgrade, RefusedUpgradeIsJudgedByItsStatus) {
    const UpgradeCase& c = GetParam();
    ASSERT_TRUE(peer->configure(QJsonObject{{"mode", "refuse"}, {"status", c.status}}));
    socket->connectSocket();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->isRejected() || socket->reconnectPending(); }, 10000));
    EXPECT_EQ(socket->isRejected(), c.rejects);
    EXPECT_EQ(socket->reconnectPending(), !c.rejects);
    EXPECT_TRUE(logged(QStringLiteral("Kalto Chat socket: transport=%1 %2")
                           .arg(int(QAbstractSocket::ConnectionRefusedError))
                           .arg(QLatin1String(c.flags))));
    if (!c.rejects) {
        EXPECT_EQ(probe().reconnect().interval(), 5000);
        EXPECT_EQ(lastStatus(), kRetrying);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chat, ChatSocketUpgrade,
    testing::Values(UpgradeCase{"Unauthorized", 401, true, "http401=1 http403=0 http429=0"},
                    UpgradeCase{"Forbidden", 403, true, "http401=0 http403=1 http429=0"},
                    UpgradeCase{"TooManyRequests", 429, false, "http401=0 http403=0 http429=1"},
                    UpgradeCase{"BadRequest", 400, false, "http401=0 http403=0 http429=0"}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

TEST_F(ChatSocketTest, FailedAttemptsBackOffUpToAMinute) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"mode", "refuse"}, {"status", 503}}));
    socket->connectSocket();
    for (int expected : {5000, 10000, 20000, 40000, 60000, 60000}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000)) << expected;
        EXPECT_EQ(probe().reconnect().interval(), expected);
        ASSERT_TRUE(fireReconnect()) << expected;
    }
}

TEST_F(ChatSocketTest, DroppedConnectionComesBack) {
    ASSERT_TRUE(connectAndAuthenticate());
    QSignalSpy state(socket.get(), &ChatSocket::stateChanged);
    ASSERT_TRUE(peer->drop(QStringLiteral("close")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000));
    EXPECT_FALSE(socket->isAuthenticated());
    EXPECT_FALSE(probe().watchdog().isActive());
    EXPECT_EQ(probe().reconnect().interval(), 5000);
    EXPECT_EQ(lastStatus(), kRetrying);
    EXPECT_FALSE(state.isEmpty());

    QSignalSpy authenticated(socket.get(), &ChatSocket::authenticated);
    probe().reconnect().start(0);
    ASSERT_TRUE(caught(authenticated, 10000));
    EXPECT_EQ(seen(QStringLiteral("connected")).size(), 2);
}

TEST_F(ChatSocketTest, AcceptedThenDroppedAtOnceKeepsBackingOff) {
    // A platform that says "40" and drops the connection right after must not be retried every 5 s.
    socket->connectSocket();
    for (int expected : {5000, 10000, 20000}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket->isAuthenticated(); }, 10000)) << expected;
        ASSERT_TRUE(peer->drop(QStringLiteral("destroy")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000)) << expected;
        EXPECT_EQ(probe().reconnect().interval(), expected);
        ASSERT_TRUE(fireReconnect());
    }

    // A connection that stayed up (here: past two pings with a 100 ms threshold) starts again at 5 s.
    probe().setStableMs(100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->isAuthenticated(); }, 10000));
    const qsizetype from = peer->eventCount();
    ASSERT_TRUE(peer->waitForEvent(QStringLiteral("pong"), from));
    ASSERT_TRUE(peer->waitForEvent(QStringLiteral("pong"), peer->eventCount()));
    ASSERT_TRUE(peer->drop(QStringLiteral("destroy")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000));
    EXPECT_EQ(probe().reconnect().interval(), 5000);
}

TEST_F(ChatSocketTest, SilentPeerTripsTheWatchdog) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"mode", "raw"}}));
    socket->connectSocket();
    ASSERT_TRUE(waitFor(QStringLiteral("raw-connected")));
    EXPECT_EQ(probe().watchdog().interval(), 20000);

    // An open frame is answered with the namespace frame; the server never says "40".
    const qsizetype from = peer->eventCount();
    ASSERT_TRUE(peer->sendRaw({QStringLiteral("0{\"sid\":\"raw\",\"pingInterval\":25000}")}));
    const auto answer = peer->waitForEvent(QStringLiteral("raw-frame"), from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        answer->value("data").toString(),
        QStringLiteral("40{\"tovusessionid\":\"sess-1\",\"client\":\"kalto_softphone_linux\",\"platform\":4,"
                       "\"mobile_platform\":4}"));
    EXPECT_EQ(probe().watchdog().interval(), 70000);
    ASSERT_TRUE(probe().watchdog().isActive());

    const qsizetype beforeSilence = peer->eventCount();
    probe().watchdog().start(0);
    ASSERT_TRUE(peer->waitForEvent(QStringLiteral("raw-closed"), beforeSilence));
    EXPECT_TRUE(socket->reconnectPending());
    EXPECT_EQ(probe().reconnect().interval(), 5000);
    EXPECT_FALSE(socket->isAuthenticated());
    EXPECT_EQ(lastStatus(), kRetrying);
}

TEST_F(ChatSocketTest, MalformedFramesChangeNothing) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"mode", "raw"}}));
    QSignalSpy messages(socket.get(), &ChatSocket::messageArrived);
    QSignalSpy presence(socket.get(), &ChatSocket::attendantStatusChanged);
    QSignalSpy confirmations(socket.get(), &ChatSocket::deliveryConfirmation);
    socket->connectSocket();
    ASSERT_TRUE(waitFor(QStringLiteral("raw-connected")));

    const qsizetype from = peer->eventCount();
    ASSERT_TRUE(peer->sendRaw({QStringLiteral("42[\"chat_message_input\""), QStringLiteral("42[]"),
                               QStringLiteral("42[\"chat_message_input\"]"), QStringLiteral("42{\"x\":1}"),
                               QStringLiteral("42[\"chat_delivery_confirmation\",{\"client_id\":\"x\"}"),
                               QStringLiteral("20"), QStringLiteral("x"), QString(), QStringLiteral("2")}));
    // The ping comes last: its pong shows every frame before it was read.
    const auto pong = peer->waitForEvent(QStringLiteral("raw-frame"), from);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->value("data").toString(), QStringLiteral("3"));
    EXPECT_EQ(seen(QStringLiteral("raw-frame")).size(), 1) << "only the ping is answered";
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(presence.isEmpty());
    EXPECT_TRUE(confirmations.isEmpty());
    EXPECT_FALSE(socket->isRejected());

    // A refusal that cannot be read still ends the session.
    QSignalSpy rejected(socket.get(), &ChatSocket::rejected);
    ASSERT_TRUE(peer->sendRaw({QStringLiteral("44{not json")}));
    ASSERT_TRUE(caught(rejected));
    EXPECT_TRUE(logged(QStringLiteral("Kalto Chat socket: rejected=1 stage=0 missing_cookie=0")));

    // While refused, frames are ignored and the watchdog stays stopped.
    EXPECT_FALSE(probe().watchdog().isActive());
}

TEST_F(ChatSocketTest, OversizedMessageDropsTheConnection) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"mode", "raw"}}));
    socket->connectSocket();
    ASSERT_TRUE(waitFor(QStringLiteral("raw-connected")));
    QSignalSpy messages(socket.get(), &ChatSocket::messageArrived);
    ASSERT_TRUE(peer->sendRaw({QStringLiteral("42[\"chat_message_input\",{\"pad\":\"") +
                               QString(8388608, QLatin1Char('a')) + QStringLiteral("\"}]")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(ChatSocketTest, ClearStopsEverything) {
    ASSERT_TRUE(peer->configure(QJsonObject{{"mode", "refuse"}, {"status", 503}}));
    socket->connectSocket();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000));
    ASSERT_TRUE(fireReconnect());
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->reconnectPending(); }, 10000));
    EXPECT_EQ(socket->nextReconnectDelay(), 20000);

    socket->clear();
    EXPECT_FALSE(socket->reconnectPending());
    EXPECT_FALSE(probe().watchdog().isActive());
    EXPECT_EQ(probe().socket(), nullptr);
    EXPECT_EQ(socket->nextReconnectDelay(), 5000);
    // Signed out: connecting does nothing.
    socket->connectSocket();
    EXPECT_EQ(probe().socket(), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    previousHandler = qInstallMessageHandler(keepMessage);
    QCoreApplication application(argc, argv);
    // As in the program: its refusals are read with Qt's own texts in Portuguese.
    if (!kalto::linux_app::installQtTranslations()) {
        std::fprintf(stderr, "Qt's Portuguese catalogue is missing (tools/install-deps.sh installs it)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
