// The conversations screen against the chat platform of the local HTTPS fake of the provider
// (tests/peers/provider/lib/chat.js) on port 443 of the private network namespace, where the
// provider's host names map to loopback and the test's own CA is trusted inside this process only.
// The tests arrange conversations, contacts, tickets and refusals on the platform, hand the screen
// a session payload and read what it shows and what the platform received.

#include "CommunicationsView.h"

#include "ChatPlatformFake.h"
#include "ProviderEnvironment.h"
#include "ProviderFake.h"
#include "kalto_build_config.h"
#include "qt_print.h"
#include "visible_text.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace kalto::linux_app {

// Reaches what the screen keeps private where no control shows it: its state flags, its request
// builder and its GET for paths no list uses.
struct CommunicationsViewInspector {
    CommunicationsView& v;

    // Keys are type-prefixed ids such as "direct:3", "group:8" or "support:20", and QMap keeps
    // them in string order. That is why the expected key lists put "support:30" before
    // "support:4".
    QMap<QString, windows_chat_payload::RecentConversation>& conversations() { return v.conversations; }
    const QString& chatUserId() const { return v.chatUserId; }
    const QString& route() const { return v.route; }
    bool listLoading() const { return v.listLoading; }
    bool socketRejected() const { return v.socketRejected; }
    int queueWaiting() const { return v.queueWaiting; }
    int hiddenQueueCount() const { return v.hiddenQueueCount; }
    const QSet<int>& lockedSupportIds() const { return v.lockedSupportIds; }
    // Counts replies the view still waits for. waitLoaded treats zero here, together with
    // listLoading being false, as the end of a load.
    qsizetype pending() const { return v.pendingReplies.size(); }
    QLabel* headerLabel() { return v.headerLabel; }
    QLabel* statusLabel() { return v.statusLabel; }
    QPushButton* refreshButton() { return v.refreshButton; }
    QListWidget* conversationList() { return v.conversationList; }
    QTimer* refreshTimer() { return v.refreshTimer; }
    const QString& selectedKey() const { return v.selectedKey; }
    void select(const QString& key) { v.select(key); }
    // Builds the request without sending it, so a test can check which headers and attributes a
    // given URL would get.
    QNetworkRequest request(const QUrl& url) const { return v.request(url); }
    // Callers pass an empty std::function as `wanted` when every answer should reach its
    // callbacks. A `wanted` that returns false makes the view drop the answer.
    void get(const QString& path, std::function<void(QByteArray)> onSuccess, std::function<void()> onFailure,
             std::function<bool()> wanted) {
        v.get(path, std::move(onSuccess), std::move(onFailure), std::move(wanted));
    }
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::CommunicationsView;
using kalto::linux_app::CommunicationsViewInspector;
using kalto::test::ChatPlatformFake;
using kalto::test::ProviderFake;

// Both hosts come from the build configuration. Tests use them to build URLs and to compare with
// the host the fake recorded.
const QString kChatHost = QString::fromUtf8(kalto::build::kChatHost);
const QString kApiHost = QString::fromUtf8(kalto::build::kApiHost);
// The view's user-facing texts, compared verbatim with the header and status labels, so any change
// to the view's wording must be repeated here.
const QString kSignIn = QStringLiteral("Entre na sua conta para acessar Conversas e Atendimento.");
const QString kUnusable = QStringLiteral("Conta sem sessão válida para Conversas. Use Reconectar.");
const QString kExpired = QStringLiteral("Sessão do Chat expirada. Use Atualizar para renovar.");
const QString kForbidden =
    QStringLiteral("O servidor recusou o acesso ao Chat. A sessão e as permissões precisam ser verificadas.");
const QString kGeneric =
    QStringLiteral("Não foi possível carregar os dados do Chat. Clique em Atualizar para tentar novamente.");
const QString kInvalidList = QStringLiteral("O Chat retornou uma lista inválida. Use Atualizar.");
// Sent after "connect.sid=" exactly as written, with no decoding. SetUp registers this value with
// the fake, so payloads that carry it are accepted.
const QString kCookie = QStringLiteral("s%3Aone.sig");

// Filled in by the global environment through the pointer handed to it. SetUp asserts it is set
// before any test touches it.
ProviderFake* provider = nullptr;
// Filled by the message handler installed in main. Tests clear it and then filter it for the
// view's warnings.
QStringList logLines;

// Registered during static initialisation, so the environment is in place before the first test.
// gtest takes ownership of the object.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider));

// A SessionPayload as the account session publishes it, the chat identity inside the preferences.
QJsonObject payload(const QJsonValue& userId, const QString& sessionId, const QString& cookie) {
    QJsonObject chat;
    chat.insert(QStringLiteral("chatUserId"), userId);
    chat.insert(QStringLiteral("tovuSessionId"), sessionId);
    chat.insert(QStringLiteral("tovuSessionCookie"),
                QString(QStringLiteral("connect.sid=") + cookie + QStringLiteral("; Path=/; HttpOnly")));
    // Only the chat part of the preferences drives the view in these tests. These token and SIP
    // fields just give the payload its usual shape.
    QJsonObject result{{"access_token", "at-1"},
                       {"refresh_token", "rt-1"},
                       {"linuxSipUser", "1001"},
                       {"linuxSipPassword", "sip-secret"}};
    result.insert(QStringLiteral("preferences"), QJsonObject{{"chat", chat}});
    return result;
}

QJsonObject defaultPayload() {
    // Matches the session SetUp registers (user "7", "sid-1", kCookie), so the platform accepts
    // it.
    return payload(7, QStringLiteral("sid-1"), kCookie);
}

QJsonObject answer(int status, const QJsonValue& json) {
    // The scripted-answer shape that answerNext expects: an HTTP status plus a JSON body.
    return QJsonObject{{"status", status}, {"json", json}};
}

QString rowText(const kalto::windows_chat_payload::RecentConversation& row) {
    // The row's fields are std::string, so they are joined before conversion. The result reads
    // "name|phone|last message".
    return QString::fromStdString(row.name + "|" + row.phone + "|" + row.lastMessage);
}

class CommunicationsViewRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(provider, nullptr);
        // The reset clears whatever an earlier test scripted. Each test then starts with just the
        // accepted session and the silent socket set below.
        ASSERT_TRUE(provider->reset());
        ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
        // A socket that opens and stays silent: the reloads that an authenticated socket starts
        // would mix with the loads these tests count.
        ASSERT_TRUE(chat.socket("config", {{"mode", "raw"}}));
        // Each test sees only the log lines written during its own run.
        logLines.clear();
    }

    void TearDown() override {
        // The view is destroyed before the fake and before printing diagnostics. Its replies and
        // timers end while the platform fake still exists.
        view.reset();
        if (HasFailure())
            std::cerr << provider->diagnostics().toStdString();
    }

    // Every request of the load has been answered (or the load was dropped).
    bool waitLoaded() {
        // qWaitFor keeps the event loop running for up to 15 s and returns false on timeout, so
        // callers wrap it in ASSERT_TRUE.
        return QTest::qWaitFor([&] { return !in.listLoading() && in.pending() == 0; }, 15000);
    }

    // The default payload is rebuilt on each call. Only payloads whose user is 7 pass the
    // assertion, so tests for other users call setSession directly.
    void signIn(const QJsonObject& session = defaultPayload()) {
        view->setSession(session);
        ASSERT_EQ(in.chatUserId(), QStringLiteral("7"));
        ASSERT_TRUE(waitLoaded());
    }

    QStringList keys() { return in.conversations().keys(); }

    // Counts the requests the fake logged under the given route name.
    qsizetype requestCount(const char* route) { return chat.requests(QString::fromUtf8(route)).size(); }

    // A conversation 3 with a message, its contact entry with the phone, another contact and a group.
    void addConversations() {
        // Conversation 3 and contact 3 must merge into one row that carries the message from the
        // first and the phone from the second. With contact 5 and group 8 this gives three rows.
        ASSERT_TRUE(chat.addConversation(
            {{"id", 3}, {"name", "Ana"}, {"content", "oi"}, {"datetime", "2026-12-01 10:00"}}));
        ASSERT_TRUE(chat.addContact({{"id", 3}, {"name", "Ana"}, {"phone", "2001"}}));
        ASSERT_TRUE(chat.addContact({{"id", 5}, {"name", "Bruno"}, {"department", "Vendas"}}));
        ASSERT_TRUE(chat.addGroup({{"id", 8}, {"name", "Equipe"}}));
    }

    // Declaration order matters: `chat` needs the provider, and `in` binds to *view, so view must
    // be built before `in`.
    ChatPlatformFake chat{*provider};
    std::unique_ptr<CommunicationsView> view = std::make_unique<CommunicationsView>();
    CommunicationsViewInspector in{*view};
};

// --- Sign-in and the conversations route ------------------------------------------------------------

TEST_F(CommunicationsViewRestTest, SignInListsTheConversationsContactsAndGroups) {
    addConversations();
    // The user's own contact entry and a ticket among the recent chats stay out of this list.
    ASSERT_TRUE(chat.addContact({{"id", 7}, {"name", "Eu mesmo"}}));
    ASSERT_TRUE(chat.addGroup({{"id", 7}, {"name", "Grupo sete"}}));
    // A type 3 entry is a ticket, so this conversation must not show up on the conversations
    // route.
    ASSERT_TRUE(chat.addConversation({{"id", 40}, {"name", "Ticket"}, {"type", 3}}));

    signIn();

    // Four rows: contact 3 merged with conversation 3, contact 5, and groups 7 and 8.
    EXPECT_EQ(keys(), (QStringList{"direct:3", "direct:5", "group:7", "group:8"}));
    EXPECT_EQ(rowText(in.conversations().value("direct:3")), QStringLiteral("Ana|2001|oi"));
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("4 itens · atualizado agora"));
    EXPECT_EQ(in.conversationList()->count(), 4);
    // After a successful load the view refreshes itself every 20 s.
    EXPECT_TRUE(in.refreshTimer()->isActive());
    EXPECT_EQ(in.refreshTimer()->interval(), 20000);

    // Each catalogue once, with the chat identity and the fixed headers.
    for (const char* route : {"chat-recent", "chat-contacts", "chat-groups"}) {
        const QJsonArray requests = chat.requests(QString::fromUtf8(route));
        ASSERT_EQ(requests.size(), 1) << route;
        const QJsonObject headers = requests[0].toObject().value("headers").toObject();
        EXPECT_EQ(requests[0].toObject().value("host").toString(), kChatHost);
        // Only name=value of the payload's cookie is sent; the Path and HttpOnly attributes from
        // the payload are not.
        EXPECT_EQ(headers.value("cookie").toString(), QStringLiteral("connect.sid=") + kCookie) << route;
        EXPECT_EQ(headers.value("tovusessionid").toString(), QStringLiteral("sid-1"));
        EXPECT_EQ(headers.value("origin").toString(), QStringLiteral("https://") + kChatHost);
        EXPECT_EQ(headers.value("accept").toString(), QStringLiteral("application/json"));
        EXPECT_EQ(headers.value("user-agent").toString(), QStringLiteral("Kalto-Linux/0.2.8"));
    }
}

TEST_F(CommunicationsViewRestTest, EmptyListsSayThereIsNothing) {
    signIn();
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("Nenhum item encontrado para sua conta."));
}

TEST_F(CommunicationsViewRestTest, MergedRowsDoNotDependOnTheArrivalOrder) {
    // Each pass delays one of the two routes by 400 ms so the other answers first. The merged row
    // must come out the same either way.
    for (const char* later : {"chat-contacts", "chat-recent"}) {
        SCOPED_TRACE(later);
        // Each pass starts from a cleared view and a reset fake. The reset drops the accepted
        // session, so it is registered again below.
        view->clear();
        ASSERT_TRUE(provider->reset());
        ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
        addConversations();
        ASSERT_TRUE(chat.delay(QString::fromUtf8(later), 400));
        signIn();
        EXPECT_EQ(rowText(in.conversations().value("direct:3")), QStringLiteral("Ana|2001|oi"));
    }
}

TEST_F(CommunicationsViewRestTest, AGroupsUnreadMarkDoesNotDependOnTheArrivalOrder) {
    for (const char* later : {"chat-groups", "chat-recent"}) {
        SCOPED_TRACE(later);
        view->clear();
        ASSERT_TRUE(provider->reset());
        ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
        // The same last message in both answers; only the recent chats count what is unread.
        ASSERT_TRUE(chat.addConversation({{"id", 8},
                                          {"name", "Vendas"},
                                          {"type", 1},
                                          {"content", "oi"},
                                          {"datetime", "2026-12-01 10:00"},
                                          {"unread", 1}}));
        ASSERT_TRUE(chat.addGroup(
            {{"id", 8}, {"name", "Vendas"}, {"content", "oi"}, {"datetime", "2026-12-01 10:00"}}));
        ASSERT_TRUE(chat.delay(QString::fromUtf8(later), 700));
        signIn();
        ASSERT_EQ(in.conversationList()->count(), 1);
        // The name's invisible isolate marks aside, the first line as the user reads it.
        EXPECT_EQ(kalto::test::visible(in.conversationList()->item(0)->text().section(u'\n', 0, 0)),
                  QStringLiteral("Vendas (1)"));
    }
}

// --- The chat identity goes to the chat host only ----------------------------------------------------

TEST_F(CommunicationsViewRestTest, IdentityHeadersOnlyForTheChatHostOverTls) {
    signIn();
    // The identity (cookie and session id) goes only to the chat host over https or wss on the
    // default port and with no user info. An explicit ":443" counts as the default. Origin is set
    // for every https URL and for no wss or http URL.
    const struct {
        QString url;
        bool identity;
        bool origin;
    } cases[] = {
        {QStringLiteral("https://") + kChatHost + QStringLiteral("/chat/recent-chats"), true, true},
        {QStringLiteral("https://") + kChatHost + QStringLiteral(":443/x"), true, true},
        {QStringLiteral("wss://") + kChatHost + QStringLiteral("/socket.io/?EIO=4"), true, false},
        {QStringLiteral("http://") + kChatHost + QStringLiteral("/x"), false, false},
        {QStringLiteral("https://") + kChatHost + QStringLiteral(":8443/x"), false, true},
        {QStringLiteral("https://user@") + kChatHost + QStringLiteral("/x"), false, true},
        {QStringLiteral("https://") + kApiHost + QStringLiteral("/x"), false, true},
        {QStringLiteral("https://evil.example/x"), false, true},
    };
    for (const auto& c : cases) {
        const QNetworkRequest request = in.request(QUrl(c.url));
        EXPECT_EQ(request.hasRawHeader("Cookie"), c.identity) << c.url.toStdString();
        EXPECT_EQ(request.hasRawHeader("tovusessionid"), c.identity) << c.url.toStdString();
        EXPECT_EQ(request.hasRawHeader("Origin"), c.origin) << c.url.toStdString();
        // Every built request accepts JSON, times out after 20000 ms and leaves redirects to the
        // caller.
        EXPECT_EQ(request.rawHeader("Accept"), QByteArray("application/json"));
        EXPECT_EQ(request.transferTimeout(), 20000);
        EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  int(QNetworkRequest::ManualRedirectPolicy));
    }

    // What another of the provider's hosts actually receives.
    QNetworkAccessManager network;
    // A real round trip to the API host through the local fake. It checks what was actually sent,
    // not just what the request object holds.
    QNetworkReply* reply = network.get(
        in.request(QUrl(QStringLiteral("https://") + kApiHost + QStringLiteral("/v3/preferences"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    ASSERT_TRUE(finished.wait(10000));
    const QJsonArray received = provider->requests(QStringLiteral("preferences"));
    ASSERT_EQ(received.size(), 1);
    const QJsonObject headers = received[0].toObject().value("headers").toObject();
    EXPECT_FALSE(headers.contains("cookie"));
    EXPECT_FALSE(headers.contains("tovusessionid"));
    // The reply is deleted before the stack-allocated manager goes out of scope.
    delete reply;
}

TEST_F(CommunicationsViewRestTest, CookiesThePlatformSetsNeverReplaceTheSessionCookie) {
    // The platform tries to set a different connect.sid and a tracker cookie. The next request
    // must still carry the payload's cookie.
    ASSERT_TRUE(chat.answerNext(
        QStringLiteral("chat-recent"),
        QJsonObject{{"status", 200},
                    {"json", QJsonObject{{"status", 0}, {"data", QJsonArray()}}},
                    {"headers",
                     QJsonObject{{"Set-Cookie", QJsonArray{"connect.sid=s%3Aplatform.sig; Path=/",
                                                           "tracker=1; Domain=.kalto.com.br; Path=/"}}}}}));
    signIn();
    in.refreshButton()->click();
    ASSERT_TRUE(waitLoaded());
    const QJsonArray requests = chat.requests(QStringLiteral("chat-recent"));
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].toObject().value("headers").toObject().value("cookie").toString(),
              QStringLiteral("connect.sid=") + kCookie);
    // The scripted answer had an empty list, so the screen shows the empty-list text, not a
    // failure.
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("Nenhum item encontrado para sua conta."));
}

// --- Session binding ----------------------------------------------------------------------------------

TEST_F(CommunicationsViewRestTest, UnusablePayloadsClearTheScreenAndSendNothing) {
    // In each case the screen is first filled from a valid session. The invalid payload must then
    // empty it, stop the timer and send nothing.
    addConversations();
    const struct {
        const char* name;
        QJsonObject session;
    } cases[] = {
        {"user 0", payload(QStringLiteral("0"), QStringLiteral("sid-1"), kCookie)},
        {"user 012", payload(QStringLiteral("012"), QStringLiteral("sid-1"), kCookie)},
        {"user -5", payload(-5, QStringLiteral("sid-1"), kCookie)},
        {"user with line feed", payload(QStringLiteral("7\n"), QStringLiteral("sid-1"), kCookie)},
        // Message frames carry the user as a 32-bit number: this one would go out as nobody.
        {"user beyond 32 bits", payload(QStringLiteral("2147483648"), QStringLiteral("sid-1"), kCookie)},
        {"no session id", payload(7, QString(), kCookie)},
        {"session id with a header", payload(7, QStringLiteral("sid-1\r\nX-Injected: 1"), kCookie)},
        {"session id with a NUL",
         payload(7, QStringLiteral("sid") + QChar(0) + QStringLiteral("1"), kCookie)},
        {"unsigned cookie", payload(7, QStringLiteral("sid-1"), QStringLiteral("plain"))},
        {"cookie with a header",
         payload(7, QStringLiteral("sid-1"), kCookie + QStringLiteral("\r\nX-Injected: 1"))},
        {"cookie with a quote", payload(7, QStringLiteral("sid-1"), QStringLiteral("s:a\"b"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signIn();
        // Makes sure there is a list for the invalid payload to clear, so the emptiness checks
        // below mean something.
        ASSERT_FALSE(in.conversations().isEmpty());
        const qsizetype sent = provider->requests().size();
        view->setSession(c.session);
        EXPECT_TRUE(in.chatUserId().isEmpty());
        EXPECT_TRUE(in.conversations().isEmpty());
        EXPECT_EQ(in.headerLabel()->text(), kUnusable);
        EXPECT_EQ(in.statusLabel()->text(), kUnusable);
        EXPECT_FALSE(in.refreshTimer()->isActive());
        // Gives any request the view might have started time to reach the fake before the count is
        // compared.
        QTest::qWait(100);
        EXPECT_EQ(provider->requests().size(), sent);
    }
}

TEST_F(CommunicationsViewRestTest, ASessionIdWithBlanksOrLettersBeyondAsciiIsUsed) {
    addConversations();
    const QString sessionId = QStringLiteral("sid 1 sessão");
    // Node reads header values as Latin-1: the platform knows this session by its UTF-8 bytes.
    ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QString::fromLatin1(sessionId.toUtf8()), kCookie));
    signIn(payload(7, sessionId, kCookie));
    // Three rows: the usual ones from addConversations.
    EXPECT_EQ(keys().size(), 3);
    const QJsonObject headers =
        chat.requests(QStringLiteral("chat-recent")).last().toObject().value("headers").toObject();
    EXPECT_EQ(headers.value("tovusessionid").toString().toLatin1(), sessionId.toUtf8());
}

TEST_F(CommunicationsViewRestTest, TheSamePayloadTwiceChangesNothing) {
    addConversations();
    signIn();
    const qsizetype sent = provider->requests().size();
    // An identical payload changes nothing: no load starts, no request follows and the list stays.
    view->setSession(defaultPayload());
    EXPECT_FALSE(in.listLoading());
    QTest::qWait(200);
    EXPECT_EQ(provider->requests().size(), sent);
    EXPECT_EQ(keys().size(), 3);
}

TEST_F(CommunicationsViewRestTest, ARenewedSessionDropsWhatWasInFlightAndKeepsTheList) {
    addConversations();
    signIn();
    in.select(QStringLiteral("direct:3"));
    ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-2"), kCookie));
    // A reload of the old session, answered only after the renewal.
    ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-groups"),
                                {{"status", 200}, {"delayMs", 300}, {"json", QJsonObject{{"status", "1"}}}}));
    in.refreshButton()->click();
    // Waits until the old session's reload has been sent, so it is in flight when the new session
    // arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestCount("chat-groups") == 2; }, 10000));

    view->setSession(payload(7, QStringLiteral("sid-2"), kCookie));
    // The list, the selection and the route stay while the new session loads.
    EXPECT_EQ(keys().size(), 3);
    EXPECT_EQ(in.selectedKey(), QStringLiteral("direct:3"));
    ASSERT_TRUE(waitLoaded());
    // Waits past the 300 ms delay so the stale answer has come and been ignored before the header
    // is checked.
    QTest::qWait(400);
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("3 itens · atualizado agora"));
    // The renewed session's socket is connecting; no failure was shown.
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Conectando ao Chat…"));
    const QJsonArray groups = chat.requests(QStringLiteral("chat-groups"));
    // Three groups requests: the first sign-in, the stale reload and the renewed session's load,
    // which carries sid-2.
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[2].toObject().value("headers").toObject().value("tovusessionid").toString(),
              QStringLiteral("sid-2"));
}

TEST_F(CommunicationsViewRestTest, AnotherUserStartsFromAnEmptyScreen) {
    addConversations();
    signIn();
    view->navigate(QStringLiteral("/contacts"));
    ASSERT_TRUE(waitLoaded());
    in.select(QStringLiteral("direct:3"));
    ASSERT_TRUE(chat.addContact({{"id", 8}, {"name", "Oito"}}));
    ASSERT_TRUE(
        chat.acceptSession(QStringLiteral("8"), QStringLiteral("sid-8"), QStringLiteral("s:eight.sig")));
    // The delay keeps the new user's contacts from arriving before the empty-screen checks just
    // after setSession.
    ASSERT_TRUE(chat.delay(QStringLiteral("chat-contacts"), 300));

    // A different user clears the rows and the selection at once but keeps the route, so the
    // reload stays on contacts.
    view->setSession(payload(8, QStringLiteral("sid-8"), QStringLiteral("s:eight.sig")));
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_TRUE(in.selectedKey().isEmpty());
    EXPECT_EQ(in.route(), QStringLiteral("/contacts"));
    ASSERT_TRUE(waitLoaded());
    // User 8 is not among their own contacts.
    EXPECT_EQ(keys(), (QStringList{"direct:3", "direct:5"}));
    EXPECT_EQ(chat.requests(QStringLiteral("chat-contacts"))
                  .last()
                  .toObject()
                  .value("headers")
                  .toObject()
                  .value("cookie")
                  .toString(),
              QStringLiteral("connect.sid=s:eight.sig"));
}

// --- Answers: refused, failed, stale, unwanted ----------------------------------------------------------

TEST_F(CommunicationsViewRestTest, ARefusedSessionStopsEveryRequestUntilANewSession) {
    addConversations();
    signIn();
    // From here on the platform refuses the session. The refresh below gets a refusal, which marks
    // the socket as rejected and stops the timer.
    ASSERT_TRUE(chat.refuseSessions());
    in.refreshButton()->click();
    ASSERT_TRUE(waitLoaded());
    EXPECT_TRUE(in.socketRejected());
    EXPECT_EQ(in.headerLabel()->text(), kExpired);
    EXPECT_EQ(in.statusLabel()->text(), kExpired);
    // A refusal keeps the rows already loaded; only the texts change.
    EXPECT_EQ(keys().size(), 3);
    EXPECT_FALSE(in.refreshTimer()->isActive());

    // "Atualizar" now asks the account session for new tokens and sends nothing.
    QSignalSpy expired(view.get(), &CommunicationsView::sessionExpired);
    const qsizetype sent = provider->requests().size();
    // After a refusal the refresh button emits sessionExpired and sends nothing. Navigating does
    // not send anything either.
    in.refreshButton()->click();
    EXPECT_EQ(expired.size(), 1);
    view->navigate(QStringLiteral("/conversations"));
    QTest::qWait(100);
    EXPECT_EQ(provider->requests().size(), sent);

    // The same identity handed again after the refusal starts over.
    ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
    // Unlike TheSamePayloadTwiceChangesNothing, the same payload after a refusal is not ignored:
    // it clears the rejection and loads again.
    view->setSession(defaultPayload());
    ASSERT_TRUE(waitLoaded());
    EXPECT_FALSE(in.socketRejected());
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("3 itens · atualizado agora"));
}

TEST_F(CommunicationsViewRestTest, FailedAnswersKeepThePreviousList) {
    addConversations();
    signIn();
    // The text shown, and the warning logged, for each answer that is not accepted.
    const struct {
        const char* name;
        QJsonObject answer;
        QString text;
        const char* log; // empty: nothing logged
    } cases[] = {
        {"403", answer(403, QJsonObject{{"status", 0}}), kForbidden, "http=403 json=1 success=1"},
        {"status 1", answer(200, QJsonObject{{"status", "1"}}), kGeneric, "http=200 json=1 success=0"},
        {"status false", answer(200, QJsonObject{{"status", false}}), kGeneric, "http=200 json=1 success=0"},
        // Read as a success; the catalogue's own rule then wants "0" when a status is present.
        {"status null", answer(200, QJsonObject{{"status", QJsonValue()}, {"data", QJsonArray()}}),
         kInvalidList, ""},
        {"status fraction", answer(200, QJsonObject{{"status", 0.5}}), kGeneric, "http=200 json=1 success=0"},
        {"array body", answer(200, QJsonArray{1}), kGeneric, "http=200 json=0 success=1"},
        {"empty body", QJsonObject{{"status", 200}}, kGeneric, "http=200 json=0 success=1"},
        {"server error", answer(500, QJsonObject{{"status", 0}}), kGeneric, "http=500 json=1 success=1"},
        {"redirect",
         QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", "https://evil.example/"}}}},
         kGeneric, "http=302 json=0 success=1"},
        // Sticky: the access manager resends a request that got no answer at all.
        {"no answer", QJsonObject{{"garbage", true}, {"sticky", true}}, kGeneric, "http=0 json=0 success=1"},
        {"over the size limit",
         QJsonObject{{"status", 200},
                     {"json", QJsonObject{{"status", 0}, {"data", QJsonArray()}}},
                     {"padding", 9 * 1024 * 1024}},
         kGeneric, "http=0 json=0 success=1"},
        {"catalogue status empty", answer(200, QJsonObject{{"status", ""}, {"data", QJsonArray()}}),
         kInvalidList, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        // Clearing the label first means a text left over from the previous case cannot satisfy
        // the check.
        in.statusLabel()->clear();
        ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-groups"), c.answer));
        in.refreshButton()->click();
        ASSERT_TRUE(waitLoaded());
        // Removes the scripted answer so that sticky scripts do not leak into the next case or
        // into teardown.
        ASSERT_TRUE(provider->unscript(QStringLiteral("chat-groups")));
        EXPECT_EQ(in.headerLabel()->text(), c.text);
        EXPECT_EQ(in.statusLabel()->text(), c.text);
        EXPECT_FALSE(in.socketRejected());
        EXPECT_EQ(keys().size(), 3);
        // Joining with '|' makes two warnings fail the comparison instead of matching one of them.
        const QString logged = logLines.filter(QStringLiteral("Kalto Chat API:")).join(u'|');
        EXPECT_EQ(logged, *c.log ? QStringLiteral("Kalto Chat API: ") + QLatin1String(c.log) : QString());
    }
}

TEST_F(CommunicationsViewRestTest, ReadsOutsideTheChatHostOrSignedOutFailAtOnce) {
    bool failed = false;
    // Before sign-in there is no chat identity, so the failure callback runs synchronously:
    // `failed` is checked without waiting.
    in.get(
        QStringLiteral("/chat/recent-chats"), [](QByteArray) {}, [&] { failed = true; }, {});
    EXPECT_TRUE(failed);
    signIn();
    const qsizetype sent = provider->requests().size();
    // Each path would change the host or port once appended to the chat host, so the read must
    // fail at once and send nothing.
    for (const char* path :
         {"@evil.example/chat/recent-chats", ":8443/chat/recent-chats", ".evil.example/x"}) {
        failed = false;
        in.get(
            QString::fromUtf8(path), [](QByteArray) {}, [&] { failed = true; }, {});
        EXPECT_TRUE(failed) << path;
    }
    QTest::qWait(100);
    EXPECT_EQ(provider->requests().size(), sent);
    // Failed reads leave the shown list alone; the signed-in empty text is still there.
    EXPECT_TRUE(in.headerLabel()->text().startsWith(QStringLiteral("Nenhum")));
}

TEST_F(CommunicationsViewRestTest, UnwantedAnswersAreDroppedButARefusalStillCounts) {
    signIn();
    int calls = 0;
    // With `wanted` returning false, neither callback runs once the answer arrives, and the header
    // keeps its text.
    in.get(
        QStringLiteral("/chat/recent-chats"), [&](QByteArray) { ++calls; }, [&] { ++calls; },
        [] { return false; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.pending() == 0; }, 10000));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(in.headerLabel()->text().isEmpty());

    // A 401 still counts as a refusal even when the answer itself is unwanted: the rejection and
    // the expired text appear anyway.
    ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-recent"), answer(401, QJsonObject())));
    in.get(
        QStringLiteral("/chat/recent-chats"), [&](QByteArray) { ++calls; }, [&] { ++calls; },
        [] { return false; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.pending() == 0; }, 10000));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(in.socketRejected());
    EXPECT_EQ(in.headerLabel()->text(), kExpired);
}

TEST_F(CommunicationsViewRestTest, ClearDropsEverythingInFlight) {
    addConversations();
    signIn();
    // Delaying groups keeps its requests in flight when clear runs.
    ASSERT_TRUE(chat.delay(QStringLiteral("chat-groups"), 300));
    int calls = 0;
    in.get(
        QStringLiteral("/chat/groups/list"), [&](QByteArray) { ++calls; }, [&] { ++calls; }, {});
    in.refreshButton()->click();
    // Three groups requests: sign-in, the direct get and the refresh. All three are still pending
    // when the view is cleared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestCount("chat-groups") == 3; }, 10000));

    // clear empties pending replies and the list at once. The answers that arrive in the following
    // 500 ms must change nothing and call no callback.
    view->clear();
    EXPECT_EQ(in.pending(), 0);
    EXPECT_FALSE(in.listLoading());
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_EQ(in.headerLabel()->text(), kSignIn);
    QTest::qWait(500);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_EQ(in.headerLabel()->text(), kSignIn);
    EXPECT_TRUE(in.statusLabel()->text().isEmpty());
}

TEST_F(CommunicationsViewRestTest, ARouteChangeDiscardsTheLoadInFlight) {
    addConversations();
    ASSERT_TRUE(chat.delay(QStringLiteral("chat-groups"), 400));
    // setSession without signIn, so the load is still running when the route changes.
    view->setSession(defaultPayload());
    ASSERT_TRUE(in.listLoading());
    view->navigate(QStringLiteral("/contacts"));
    // Also waits for the delayed groups answer of the dropped load.
    ASSERT_TRUE(waitLoaded());
    // Only the dropped load asked for groups; the contacts route does not request them.
    EXPECT_EQ(requestCount("chat-groups"), 1);
    EXPECT_EQ(keys(), (QStringList{"direct:3", "direct:5"}));
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("2 itens · atualizado agora"));
}

// --- The support route ---------------------------------------------------------------------------------

class SupportRouteTest : public CommunicationsViewRestTest {
protected:
    // Ticket 4 cannot be chosen, so it ends up locked. Ticket 22 has no name, so the view fills
    // one in. setQueue sets what the fake reports for the queue.
    void addTickets() {
        ASSERT_TRUE(chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "Em curso"}, {"state", 1}}));
        ASSERT_TRUE(
            chat.addTicket({{"list", "awaiting"}, {"id", 4}, {"name", "Fila A"}, {"canChoose", false}}));
        ASSERT_TRUE(chat.addTicket({{"list", "awaiting"}, {"id", 5}, {"name", "Fila B"}}));
        ASSERT_TRUE(chat.addTicket({{"list", "visitors"}, {"id", 21}, {"name", "Visitante"}, {"state", 5}}));
        ASSERT_TRUE(chat.addTicket({{"list", "offline"}, {"id", 22}, {"state", 8}}));
        ASSERT_TRUE(chat.addTicket({{"list", "finished"}, {"id", 30}, {"name", "Fim"}, {"state", 2}}));
        ASSERT_TRUE(chat.setQueue(1, 3));
    }

    void openSupport() {
        // Signs in on the conversations route first, then switches to support and waits for that
        // second load.
        signIn();
        view->navigate(QStringLiteral("/support/list"));
        ASSERT_TRUE(waitLoaded());
    }
};

TEST_F(SupportRouteTest, ListsEveryTicketListWithTheQueue) {
    addTickets();
    openSupport();
    // The keys are in string order, so "support:30" comes before "support:4".
    EXPECT_EQ(keys(), (QStringList{"support:20", "support:21", "support:22", "support:30", "support:4",
                                   "support:5"}));
    EXPECT_EQ(in.conversations().value("support:22").name, "Atendimento 22");
    EXPECT_EQ(in.queueWaiting(), 5);
    EXPECT_EQ(in.hiddenQueueCount(), 3);
    EXPECT_EQ(in.lockedSupportIds(), QSet<int>{4});
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("6 itens · atualizado agora"));
    const QJsonArray finished = chat.requests(QStringLiteral("supports-finished"));
    ASSERT_EQ(finished.size(), 1);
    // The finished list is requested with limit 200 and the awaiting list with limit 100, both
    // starting from page 0.
    EXPECT_EQ(finished[0].toObject().value("query").toObject(),
              (QJsonObject{{"page", "0"}, {"limit", "200"}}));
    EXPECT_EQ(chat.requests(QStringLiteral("supports-awaiting"))[0].toObject().value("query").toObject(),
              (QJsonObject{{"page", "0"}, {"limit", "100"}}));
}

TEST_F(SupportRouteTest, AFailedListStillUpdatesTheQueueFromTheWaitingList) {
    addTickets();
    openSupport();
    // Ticket 5 was taken meanwhile; the finished tickets fail to load.
    ASSERT_TRUE(chat.answerNext(
        QStringLiteral("supports-awaiting"),
        answer(200, QJsonObject{
                        {"status", 0},
                        {"data", QJsonObject{{"total", 1}, {"list", QJsonArray{QJsonObject{{"id", 4}}}}}}})));
    ASSERT_TRUE(chat.answerNext(QStringLiteral("supports-finished"), answer(500, QJsonObject())));
    in.refreshButton()->click();
    ASSERT_TRUE(waitLoaded());
    // Ticket 5 leaves with the new waiting list. The finished ticket 30 stays from the earlier
    // load, and the other lists still apply.
    EXPECT_EQ(keys(), (QStringList{"support:20", "support:21", "support:22", "support:30", "support:4"}));
    // The queue follows the waiting list's total of 1 even though the load as a whole failed.
    EXPECT_EQ(in.queueWaiting(), 1);
    EXPECT_EQ(in.hiddenQueueCount(), 0);
    EXPECT_TRUE(in.lockedSupportIds().isEmpty());
    EXPECT_EQ(in.headerLabel()->text(), kGeneric);
}

TEST_F(SupportRouteTest, AWaitingListThatDoesNotDecodeChangesNothing) {
    addTickets();
    openSupport();
    // Its queue parts read, its rows do not: none of it may be used.
    ASSERT_TRUE(chat.answerNext(
        QStringLiteral("supports-awaiting"),
        answer(200,
               QJsonObject{{"status", ""}, {"data", QJsonObject{{"total", 0}, {"list", QJsonArray()}}}})));
    in.refreshButton()->click();
    ASSERT_TRUE(waitLoaded());
    EXPECT_EQ(in.headerLabel()->text(), kInvalidList);
    EXPECT_EQ(keys().size(), 6);
    EXPECT_TRUE(in.conversations().contains(QStringLiteral("support:5")));
    EXPECT_EQ(in.queueWaiting(), 5);
    EXPECT_EQ(in.hiddenQueueCount(), 3);
    EXPECT_EQ(in.lockedSupportIds(), QSet<int>{4});
}

TEST_F(SupportRouteTest, HiddenTicketsAloneStillCountAsItems) {
    // No tickets are listed, only the queue set here. The header shows "0 itens" rather than the
    // empty-list text.
    ASSERT_TRUE(chat.setQueue(0, 2));
    openSupport();
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("0 itens · atualizado agora"));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before QApplication is constructed, so the widgets run with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application exists, so every Qt message goes into logLines and is also
    // echoed to stderr.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        logLines.append(message);
        fprintf(stderr, "%s\n", qPrintable(message));
    });
    // The application must stay alive while the tests run, since the view's widgets and network
    // replies need it.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
