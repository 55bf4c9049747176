// The conversations screen's live side against the local HTTPS fake of the provider on port 443
// of the private network namespace: history pages, the availability actions over JSON POST and the
// attendant's profile (tests/peers/provider/lib/chat-live.js), and the chat socket against the
// stock Socket.IO server that the fake serves on the same port (tests/peers/chatsocket/peer.js).
// Long timers are checked through their intervals and then fired early instead of waited for.

#include "CommunicationsView.h"

#include "ChatPlatformFake.h"
#include "ChatSocket.h"
#include "ProviderEnvironment.h"
#include "ProviderFake.h"
#include "kalto_build_config.h"
#include "qt_print.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace kalto::linux_app {

// Gives the inspector the chat socket's reconnect timer, so a test can see whether a reconnect is
// scheduled, read its interval and fire it at once with start(0).
struct ChatSocketProbe {
    ChatSocket& s;
    QTimer* reconnect() { return s.reconnectTimer; }
};

// What no control shows: the screen's flags, its pending send and its socket's reconnect timer.
struct CommunicationsViewInspector {
    // Everything below reads or writes the view's own members through this reference, so the
    // inspector is only usable while the view it was made from exists.
    CommunicationsView& v;

    QMap<QString, windows_chat_payload::RecentConversation>& conversations() { return v.conversations; }
    const std::vector<windows_chat_payload::Message>& messages() const { return v.messages; }
    const QString& chatUserId() const { return v.chatUserId; }
    // True while the list or the open conversation's page is loading or any reply the view keeps
    // is still pending; settled() waits for this to turn false.
    bool busy() const { return v.listLoading || v.messagesLoading || !v.pendingReplies.isEmpty(); }
    // Used only in the timeout message of settled(): the two loading flags, then each pending
    // reply as its URL, a space, 1 or 0 for finished, and a semicolon.
    QString debug() const {
        QString out;
        for (QNetworkReply* r : v.pendingReplies)
            out +=
                r->url().toString() + QLatin1Char(' ') + QString::number(r->isFinished()) + QLatin1Char(';');
        return QStringLiteral("list=%1 messages=%2 %3").arg(v.listLoading).arg(v.messagesLoading).arg(out);
    }
    // Returned by reference so a test can overwrite it, as the frame test does to make the view
    // believe its socket is authenticated.
    bool& socketAuthenticated() { return v.socketAuthenticated; }
    bool socketRejected() const { return v.socketRejected; }
    bool actionBusy() const { return v.actionBusy; }
    bool presenceLoading() const { return v.presenceLoading; }
    bool isAttendant() const { return v.isAttendant; }
    int attendantStatus() const { return v.attendantStatus; }
    int deliveryId() const { return v.deliveryId; }
    // Mutable so a test can place a file draft under a conversation key directly; updateComposer
    // must be called afterwards so the controls reflect it.
    QMap<QString, CommunicationsView::AttachmentDraft>& attachmentDrafts() { return v.attachmentDrafts; }
    void updateComposer() { v.updateComposer(); }
    QLabel* headerLabel() { return v.headerLabel; }
    QLabel* statusLabel() { return v.statusLabel; }
    QPushButton* refreshButton() { return v.refreshButton; }
    QPushButton* sendButton() { return v.sendButton; }
    QPushButton* olderButton() { return v.olderButton; }
    QPlainTextEdit* composer() { return v.composer; }
    QTextBrowser* history() { return v.history; }
    QComboBox* presenceCombo() { return v.presenceCombo; }
    QListWidget* conversationList() { return v.conversationList; }
    QTimer* refreshTimer() { return v.refreshTimer; }
    QTimer* deliveryTimer() { return v.deliveryTimer; }
    // Goes through the probe because the timer belongs to the view's chat socket, not to the view
    // itself.
    QTimer* reconnectTimer() { return ChatSocketProbe{*v.chatSocket}.reconnect(); }
    ChatSocket* chatSocket() { return v.chatSocket; }
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::CommunicationsView;
using kalto::linux_app::CommunicationsViewInspector;
using kalto::test::ChatPlatformFake;
using kalto::test::ProviderFake;

// The cookie value start() tells the fake to accept and payload() sends after the connect.sid=
// prefix; the header check compares the cookie header with the same text.
const QString kCookie = QStringLiteral("s%3Aone.sig");
// Label texts the tests compare with exactly, so a change of wording in the view has to be made
// here as well.
const QString kActionFailed =
    QStringLiteral("A alteração não foi confirmada. Atualize o atendimento antes de tentar novamente.");
const QString kRefused = QStringLiteral("Sessão do Chat recusada. Use Atualizar para renovar.");
const QString kListFailed =
    QStringLiteral("Não foi possível carregar os dados do Chat. Clique em Atualizar para tentar novamente.");
const QString kConnected = QStringLiteral("Chat conectado");

// Filled in through the pointer handed to the global environment below; null until then, which
// start() checks first.
ProviderFake* provider = nullptr;
// Collects every Qt message the handler in main() receives, so a test can clear it and then search
// for a log line.
QStringList logLines;

// Registered during static initialisation, so it is in place before RUN_ALL_TESTS runs; googletest
// owns the environment object and deletes it.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider));

// The sign-in answer given to setSession: the chat user id is a JSON value, so signIn can pass the
// number 7 and expect the text "7", and the session id and cookie match what start() lets the fake
// accept.
QJsonObject payload(const QJsonValue& userId) {
    const QJsonObject chat{{"chatUserId", userId},
                           {"tovuSessionId", "sid-1"},
                           {"tovuSessionCookie", QString(QStringLiteral("connect.sid=") + kCookie)}};
    return QJsonObject{{"access_token", "at-1"},
                       {"linuxSipUser", "1001"},
                       {"linuxSipPassword", "sip-secret"},
                       {"preferences", QJsonObject{{"chat", chat}}}};
}

// Message ids in the view's order, so a whole history can be compared in one expectation.
QStringList ids(const std::vector<kalto::windows_chat_payload::Message>& messages) {
    QStringList out;
    for (const auto& message : messages)
        out << QString::fromStdString(message.id);
    return out;
}

// Inclusive at both ends: range(21, 100) gives the 80 ids "21" to "100", one full page; it is
// empty when from is above to.
QStringList range(int from, int to) {
    QStringList out;
    for (int id = from; id <= to; ++id)
        out << QString::number(id);
    return out;
}

// Fixture for every test: a fresh view with its inspector, the fake's chat side, and helpers that
// sign in, open a conversation, wait for quiet and count what the fake received.
class LiveTest : public ::testing::Test {
protected:
    // `socketMode` "raw": a socket that opens and stays silent, so that no reload of an
    // authenticated socket mixes with the requests a test counts.
    void start(const char* socketMode) {
        // The fake is reset before anything is configured, so no conversation, scripted answer or
        // socket mode of an earlier test carries over; a failed ASSERT here makes googletest skip
        // the test body.
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(provider->reset());
        // Only this user, session id and cookie are accepted, which is what payload(7) carries.
        ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
        ASSERT_TRUE(chat.socket("config", {{"mode", socketMode}}));
        // One direct conversation, one group and one started support ticket, reachable under the
        // keys direct:3, group:8 and support:20 that the tests open.
        ASSERT_TRUE(chat.addConversation({{"id", 3}, {"name", "Ana"}, {"content", "oi"}}));
        ASSERT_TRUE(chat.addGroup({{"id", 8}, {"name", "Equipe"}}));
        ASSERT_TRUE(chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "Cliente"}, {"state", 1}}));
    }

    // The view is destroyed before anything is printed; on failure the fake's diagnostics go to
    // stderr.
    void TearDown() override {
        view.reset();
        if (HasFailure())
            std::cerr << provider->diagnostics().toStdString();
    }

    // Returns false after the timeout, 15 seconds unless a test asks for more, and then prints the
    // view's pending replies and how many profile requests the fake saw.
    bool settled(int timeoutMs = 15000) {
        const bool ok = QTest::qWaitFor([&] { return !in.busy(); }, timeoutMs);
        if (!ok)
            std::cerr << "busy: " << in.debug().toStdString() << " server saw logged-user "
                      << chat.requests(QStringLiteral("logged-user")).size() << std::endl;
        return ok;
    }

    // setSession sets chatUserId at once, before any answer arrives; the loads the session starts
    // are then waited for.
    void signIn() {
        view->setSession(payload(7));
        ASSERT_EQ(in.chatUserId(), QStringLiteral("7"));
        ASSERT_TRUE(settled());
    }

    // Clicks the conversation's row in the list and waits for its history.
    void open(const QString& key) {
        // Rows carry their conversation key in Qt::UserRole; making a row current is what starts
        // its page load, and the first matching row wins.
        for (int i = 0; i < in.conversationList()->count(); ++i) {
            QListWidgetItem* item = in.conversationList()->item(i);
            if (item->data(Qt::UserRole).toString() == key) {
                in.conversationList()->setCurrentItem(item);
                ASSERT_TRUE(settled());
                return;
            }
        }
        // Reached only when no row has the key, as with a support key before the support list is
        // shown.
        FAIL() << "no row " << key.toStdString();
    }

    // Both read the fake's record of one route; last() gives the newest request, whose query,
    // headers and body the tests inspect.
    qsizetype count(const char* route) { return chat.requests(QString::fromUtf8(route)).size(); }
    QJsonObject last(const char* route) { return chat.requests(QString::fromUtf8(route)).last().toObject(); }

    // Built in declaration order: chat needs provider already set, and in keeps a reference to the
    // view made on the line before, so these three must keep this order.
    ChatPlatformFake chat{*provider};
    std::unique_ptr<CommunicationsView> view = std::make_unique<CommunicationsView>();
    CommunicationsViewInspector in{*view};
};

// --- History pages ------------------------------------------------------------------------------

class HistoryTest : public LiveTest {
protected:
    // The raw socket keeps socket-driven reloads out of the request counts that the history tests
    // compare.
    void SetUp() override { start("raw"); }
};

// Each kind of conversation asks first for its newest page: an empty cursor, a count of "80" as
// text, and its id under the parameter its own route uses; with fewer than 80 messages nothing
// older is offered.
TEST_F(HistoryTest, EachKindAsksForItsNewestPage) {
    const struct {
        const char* key;
        const char* route;
        const char* idParameter;
        const char* id;
    } cases[] = {
        {"direct:3", "chat-history", "contact_id", "3"},
        {"group:8", "group-history", "group_id", "8"},
    };
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 2, 3));
    ASSERT_TRUE(chat.addMessages(QStringLiteral("group:8"), 5, 5, 3));
    signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        open(QString::fromUtf8(c.key));
        const QJsonObject query = last(c.route).value("query").toObject();
        EXPECT_EQ(query, (QJsonObject{{"last_message_id", ""}, {"count", "80"}, {c.idParameter, c.id}}));
        EXPECT_FALSE(in.messages().empty());
        EXPECT_TRUE(in.olderButton()->isHidden());
    }

    // Support tickets are listed only in the support view, so the view is moved there before the
    // ticket's row can be opened.
    view->navigate(QStringLiteral("/support/list"));
    ASSERT_TRUE(settled());
    open(QStringLiteral("support:20"));
    EXPECT_EQ(last("support-history").value("query").toObject().value("support_id").toString(),
              QStringLiteral("20"));
}

// 100 messages fill the newest page of 80, ids 21 to 100, so the older button shows; the fake then
// answers any cursor with that same page.
TEST_F(HistoryTest, APlatformThatIgnoresTheCursorIsAskedForOlderMessagesOnlyOnce) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 100, 3));
    ASSERT_TRUE(chat.ignoreCursor(true));
    signIn();
    open(QStringLiteral("direct:3"));
    EXPECT_EQ(ids(in.messages()), range(21, 100));
    ASSERT_FALSE(in.olderButton()->isHidden());

    // The answer is the newest page again: nothing older, so nothing more is offered.
    const qsizetype asked = count("chat-history");
    in.olderButton()->click();
    ASSERT_TRUE(settled());
    // Exactly one more request, with the oldest loaded id 21 as cursor; the answer holds nothing
    // older than 21, so the history is unchanged and the button is hidden, which keeps a second
    // click from repeating the request.
    EXPECT_EQ(count("chat-history"), asked + 1);
    EXPECT_EQ(last("chat-history").value("query").toObject().value("last_message_id").toString(),
              QStringLiteral("21"));
    EXPECT_EQ(ids(in.messages()), range(21, 100));
    EXPECT_TRUE(in.olderButton()->isHidden());
}

// The first page holds 21 to 100; the older page brings 1 to 20 in front, and being shorter than
// 80 it hides the button.
TEST_F(HistoryTest, OlderPagesGoInFrontAndARefreshKeepsThem) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 100, 3));
    signIn();
    open(QStringLiteral("direct:3"));
    EXPECT_EQ(ids(in.messages()), range(21, 100));
    EXPECT_FALSE(in.olderButton()->isHidden());

    in.olderButton()->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(last("chat-history").value("query").toObject().value("last_message_id").toString(),
              QStringLiteral("21"));
    EXPECT_EQ(ids(in.messages()), range(1, 100));
    EXPECT_TRUE(in.olderButton()->isHidden());

    // A new message and a reload of the newest page: the older page the reader loaded stays, and
    // no message is there twice.
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 101, 101, 7));
    // The reload asks for the newest page again, and merging by id gives 1 to 101 with each id
    // once.
    in.refreshButton()->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(ids(in.messages()), range(1, 101));
    EXPECT_TRUE(in.olderButton()->isHidden());
}

TEST_F(HistoryTest, AReaderAtTheBottomFollowsNewMessagesAndOneAboveStays) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 60, 3));
    // Showing the view at a fixed size gives the history a real scroll range; with 60 messages the
    // maximum must exceed 200 pixels for the positions below to differ.
    view->resize(900, 500);
    view->show();
    signIn();
    open(QStringLiteral("direct:3"));
    QScrollBar* bar = in.history()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200);
    EXPECT_EQ(bar->value(), bar->maximum()) << "a newly opened history shows its newest messages";

    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 61, 65, 7));
    const int before = bar->maximum();
    in.refreshButton()->click();
    ASSERT_TRUE(settled());
    // Five more messages grow the range, and a reader at the bottom is moved to the new bottom.
    EXPECT_GT(bar->maximum(), before);
    EXPECT_EQ(bar->value(), bar->maximum());

    // 11 pixels above the bottom is reading, not following.
    bar->setValue(bar->maximum() - 11);
    // The position is kept and must be unchanged after the next reload, although five more
    // messages arrive below it.
    const int reading = bar->value();
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 66, 70, 7));
    in.refreshButton()->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(ids(in.messages()).last(), QStringLiteral("70"));
    EXPECT_EQ(bar->value(), reading);
}

// Each case holds the history's answer for 500 ms and expects the failure text on both labels,
// while the three messages already loaded stay in the model and on screen.
TEST_F(HistoryTest, AFailedOrUndecodablePageKeepsTheHistory) {
    const struct {
        const char* name;
        QJsonObject answer;
        QString text;
    } cases[] = {
        {"refused read", QJsonObject{{"status", 200}, {"json", QJsonObject{{"status", "2"}}}},
         QStringLiteral(
             "Não foi possível carregar os dados do Chat. Clique em Atualizar para tentar novamente.")},
        // A read the REST rule accepts and the page decoder does not.
        {"undecodable page",
         QJsonObject{
             {"status", 200},
             {"json", QJsonObject{{"status", true}, {"data", QJsonObject{{"messages", QJsonArray()}}}}}},
         QStringLiteral("O histórico retornou dados inválidos. Use Atualizar.")},
    };
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 3, 3));
    signIn();
    open(QStringLiteral("direct:3"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atualizar reloads the list too, whose header text would race the history's failure:
        // the history answers last.
        QJsonObject answer = c.answer;
        // The delay goes into a copy because the case table is const.
        answer.insert(QStringLiteral("delayMs"), 500);
        ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-history"), answer));
        in.refreshButton()->click();
        ASSERT_TRUE(settled());
        EXPECT_EQ(in.statusLabel()->text(), c.text);
        EXPECT_EQ(in.headerLabel()->text(), c.text);
        EXPECT_EQ(ids(in.messages()), range(1, 3));
        // Checks the rendered history too, not just the model, through the text the fake gave
        // message 3.
        EXPECT_TRUE(in.history()->toPlainText().contains(QStringLiteral("mensagem 3")));
    }
}

// A page whose status is null, an array or an object still loads; each answer carries one message
// with a new id, 51 to 53, and the history then holds that message alone.
TEST_F(HistoryTest, APageWithoutAStatusTextLoads) {
    const struct {
        const char* name;
        QJsonValue status;
    } cases[] = {{"null", QJsonValue()}, {"array", QJsonArray()}, {"object", QJsonObject()}};
    signIn();
    int id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString messageId = QString::number(++id);
        const QJsonObject page{
            {"status", c.status},
            {"data",
             QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", messageId},
                                                             {"user_id", 3},
                                                             {"content", "sem status"},
                                                             {"datetime", "2026-12-14T10:00:00Z"}}}}}}};
        ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-history"), {{"status", 200}, {"json", page}}));
        // No messages were added, so the history stays empty until the first answer: the first
        // case opens the conversation, later cases reload it.
        if (in.messages().empty())
            open(QStringLiteral("direct:3"));
        else
            in.refreshButton()->click();
        ASSERT_TRUE(settled());
        EXPECT_EQ(ids(in.messages()), QStringList{messageId});
    }
}

// The fake answers one page of 5000 messages where 80 were asked for; the view keeps the newest
// 80, ids 4921 to 5000, since 5000 - 80 + 1 is 4921.
TEST_F(HistoryTest, APageOfFarMoreThanAskedKeepsTheNewestAskedFor) {
    QJsonArray flood;
    for (int id = 1; id <= 5000; ++id)
        flood.append(QJsonObject{{"id", QString::number(id)},
                                 {"user_id", 3},
                                 {"content", "inundação"},
                                 {"datetime", QStringLiteral("2026-12-14T10:00:00Z")}});
    // Scripted before sign-in: signing in loads no history, so this answer goes to the page that
    // open() asks for.
    ASSERT_TRUE(chat.answerNext(
        QStringLiteral("chat-history"),
        {{"status", 200}, {"json", QJsonObject{{"status", 0}, {"data", QJsonObject{{"messages", flood}}}}}}));
    signIn();
    open(QStringLiteral("direct:3"));
    EXPECT_EQ(ids(in.messages()), range(4921, 5000));
    // What was left out is older: the button asks for it.
    EXPECT_FALSE(in.olderButton()->isHidden());
    // Only the kept messages are drawn: the word appears 80 times, not 5000.
    EXPECT_EQ(in.history()->toPlainText().count(QStringLiteral("inundação")), 80);
}

// The 20-second tick reloads the list and the open page only while the view is shown and its
// session not refused.
TEST_F(HistoryTest, TheRefreshTickReloadsOnlyWhileShownAndNotRefused) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 3, 3));
    signIn();
    open(QStringLiteral("direct:3"));
    ASSERT_TRUE(in.refreshTimer()->isActive());
    EXPECT_EQ(in.refreshTimer()->interval(), 20000);
    // Fired early instead of waited for.
    const auto tick = [&] {
        // The timer is turned single-shot at 1 ms so it fires once now, then put back to a
        // repeating 20-second timer and restarted only if it was running, so the view's own state
        // decides whether it keeps ticking.
        QTimer* timer = in.refreshTimer();
        const bool wasActive = timer->isActive();
        QSignalSpy fired(timer, &QTimer::timeout);
        timer->setSingleShot(true);
        timer->start(1);
        const bool ok = fired.wait(5000) && settled();
        timer->setSingleShot(false);
        timer->setInterval(20000);
        if (wasActive)
            timer->start();
        return ok;
    };
    // One count for both routes, so a hidden or refused view is shown to load neither.
    const auto loads = [&] { return count("chat-recent") + count("chat-history"); };

    // The fixture never showed the view, so the first tick finds it hidden.
    ASSERT_FALSE(view->isVisible());
    qsizetype before = loads();
    ASSERT_TRUE(tick());
    // Gives any load the tick might start time to reach the fake before the count is compared.
    QTest::qWait(100);
    EXPECT_EQ(loads(), before) << "hidden";

    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Once the view is shown, a tick sends exactly one list request and one page request.
    before = count("chat-history");
    const qsizetype lists = count("chat-recent");
    ASSERT_TRUE(tick());
    EXPECT_EQ(count("chat-recent"), lists + 1) << "shown";
    EXPECT_EQ(count("chat-history"), before + 1) << "shown";

    // A 401 on the reloaded page marks the session refused and stops the tick timer; a tick fired
    // by hand afterwards must load nothing.
    ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-history"), {{"status", 401}, {"json", QJsonObject()}}));
    in.refreshButton()->click();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(in.socketRejected());
    EXPECT_FALSE(in.refreshTimer()->isActive());
    before = loads();
    ASSERT_TRUE(tick());
    QTest::qWait(100);
    EXPECT_EQ(loads(), before) << "refused";
}

// History answers are held 400 ms, so the direct conversation is selected and the group opened
// before the direct page comes back; only the group's messages 10 and 11 may remain.
TEST_F(HistoryTest, APageForAConversationLeftMeanwhileIsDropped) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 3, 3));
    ASSERT_TRUE(chat.addMessages(QStringLiteral("group:8"), 10, 11, 3));
    signIn();
    ASSERT_TRUE(chat.delay(QStringLiteral("chat-history"), 400));
    // Selecting the row directly, unlike open(), leaves its page in flight instead of waiting for
    // it.
    for (int i = 0; i < in.conversationList()->count(); ++i)
        if (in.conversationList()->item(i)->data(Qt::UserRole).toString() == QStringLiteral("direct:3"))
            in.conversationList()->setCurrentRow(i);
    open(QStringLiteral("group:8"));
    // The group's page was asked at once; the late direct page changes nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count("chat-history") == 1; }, 5000));
    // Waits for the held answer as well.
    ASSERT_TRUE(settled());
    // The direct page that came back later was not taken into the history.
    EXPECT_EQ(ids(in.messages()), (QStringList{"10", "11"}));
}

// --- Availability: the profile and the actions over POST ---------------------------------------------

class PresenceTest : public LiveTest {
protected:
    void SetUp() override { start("raw"); }

    // The profile is set on the fake before sign-in, so the first profile the view reads already
    // carries it; the view then moves to the support list.
    void openSupport(bool attendant, int status) {
        ASSERT_TRUE(chat.setAttendant(attendant, status));
        signIn();
        view->navigate(QStringLiteral("/support/list"));
        ASSERT_TRUE(settled());
    }

    // The user picks an item of the availability box.
    void choose(int status) {
        // setCurrentIndex does not emit activated, the signal a user's pick would emit, so it is
        // emitted by hand; a status the box lacks gives index -1.
        const int index = in.presenceCombo()->findData(status);
        in.presenceCombo()->setCurrentIndex(index);
        emit in.presenceCombo()->activated(index);
    }

    // The fake keeps the request body as text; this parses it into a JSON object for a
    // whole-object comparison.
    QJsonObject body(const QJsonObject& request) {
        return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
    }
};

// The box follows the profile: a paused attendant shows paused, an attendant without a status
// shows available, and a non-attendant with status 2 has the box hidden.
TEST_F(PresenceTest, TheProfileSetsTheBox) {
    const struct {
        const char* name;
        bool attendant;
        int status; // -1: none in the profile
        const char* shown;
    } cases[] = {
        {"paused attendant", true, 1, "Em pausa"},
        {"attendant without a status", true, -1, "Disponível"},
        {"not an attendant", false, 2, "Indisponível"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the view between cases, so each profile is read into a fresh state.
        view->clear();
        openSupport(c.attendant, c.status);
        EXPECT_EQ(in.isAttendant(), c.attendant);
        EXPECT_EQ(in.presenceCombo()->currentText(), QString::fromUtf8(c.shown));
        EXPECT_EQ(in.presenceCombo()->isVisibleTo(view.get()), c.attendant);
        // The profile request carries the session id from the payload as a header.
        const QJsonObject headers = last("logged-user").value("headers").toObject();
        EXPECT_EQ(headers.value("tovusessionid").toString(), QStringLiteral("sid-1"));
    }
}

// The fake's profile names user 70 while the session is user 7; the view asks for the profile but
// stays a non-attendant with status -1.
TEST_F(PresenceTest, AProfileOfAnotherUserChangesNothing) {
    ASSERT_TRUE(
        provider
            ->control("POST", "/control/chat/attendant", {{"isAttendant", true}, {"status", 2}, {"id", 70}})
            .isObject());
    signIn();
    EXPECT_GE(count("logged-user"), 1);
    EXPECT_FALSE(in.isAttendant());
    EXPECT_EQ(in.attendantStatus(), -1);
}

// Going from available to paused sends only the support status, once; while its answer is held 300
// ms the box shows the confirmed value and is disabled.
TEST_F(PresenceTest, PausingIsOneActionAndTheBoxWaitsForTheConfirmation) {
    openSupport(true, 0);
    ASSERT_TRUE(chat.delay(QStringLiteral("supports-set-status"), 300));
    choose(1);
    // Until the platform confirms, the box shows the confirmed value.
    EXPECT_EQ(in.presenceCombo()->currentText(), QStringLiteral("Disponível"));
    EXPECT_TRUE(in.actionBusy());
    EXPECT_FALSE(in.presenceCombo()->isEnabled());
    ASSERT_TRUE(settled());
    EXPECT_EQ(in.presenceCombo()->currentText(), QStringLiteral("Em pausa"));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Disponibilidade confirmada. Atualizando…"));

    EXPECT_EQ(count("user-change-status"), 0);
    ASSERT_EQ(count("supports-set-status"), 1);
    const QJsonObject request = last("supports-set-status");
    // Compared as exact text, so key order and spacing in the body count here.
    EXPECT_EQ(request.value("body").toString(), QStringLiteral("{\"status\":1}"));
    const QJsonObject headers = request.value("headers").toObject();
    EXPECT_EQ(headers.value("content-type").toString(), QStringLiteral("application/json"));
    EXPECT_EQ(headers.value("cookie").toString(), QStringLiteral("connect.sid=") + kCookie);
    // The origin is the build's chat host over https.
    EXPECT_EQ(headers.value("origin").toString(),
              QStringLiteral("https://") + QString::fromUtf8(kalto::build::kChatHost));
}

// From paused to available, the user status goes first and the support status second, both with
// status 0; their order is read from their positions in the fake's log of all requests.
TEST_F(PresenceTest, BecomingAvailableIsTwoActionsInOrder) {
    openSupport(true, 1);
    const qsizetype lists = count("chat-recent") + count("supports-started");
    choose(0);
    ASSERT_TRUE(settled());
    ASSERT_EQ(count("user-change-status"), 1);
    ASSERT_EQ(count("supports-set-status"), 1);
    const QJsonArray all = provider->requests();
    // -1 remains if a route was never seen; each loop keeps the last position of its route.
    qsizetype first = -1, second = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QString route = all[i].toObject().value("route").toString();
        if (route == QStringLiteral("user-change-status"))
            first = i;
        if (route == QStringLiteral("supports-set-status"))
            second = i;
    }
    EXPECT_LT(first, second);
    EXPECT_EQ(body(last("user-change-status")), (QJsonObject{{"status", 0}}));
    EXPECT_EQ(body(last("supports-set-status")), (QJsonObject{{"status", 0}}));
    EXPECT_EQ(in.presenceCombo()->currentText(), QStringLiteral("Disponível"));
    // Each successful action reloads the list.
    EXPECT_GT(count("chat-recent") + count("supports-started"), lists);
}

// Nothing is sent for a pick of the value already confirmed, for a pick of -1, or for any pick by
// a non-attendant; the 200 ms wait lets a stray request reach the fake before the count.
TEST_F(PresenceTest, NothingIsSentForTheSameValueThePlaceholderOrANonAttendant) {
    openSupport(true, 1);
    choose(1);
    choose(-1);
    EXPECT_EQ(in.presenceCombo()->currentText(), QStringLiteral("Em pausa"));
    view->clear();
    openSupport(false, 1);
    choose(0);
    QTest::qWait(200);
    EXPECT_EQ(count("supports-set-status") + count("user-change-status"), 0);
}

// A first action that fails in any of these ways sends no second action and no profile reload; the
// box stays paused and both labels show the failure text.
TEST_F(PresenceTest, FailedActionsAreNotConfirmed) {
    const struct {
        const char* name;
        QJsonObject answer;
    } cases[] = {
        {"empty object", QJsonObject{{"status", 200}, {"json", QJsonObject()}}},
        {"status 1", QJsonObject{{"status", 200}, {"json", QJsonObject{{"status", "1"}}}}},
        {"no content", QJsonObject{{"status", 204}}},
        {"server error", QJsonObject{{"status", 500}, {"json", QJsonObject{{"status", 0}}}}},
        {"not JSON", QJsonObject{{"status", 200}, {"body", "ok"}}},
    };
    openSupport(true, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so a text left over from the previous case cannot pass the check.
        in.statusLabel()->clear();
        ASSERT_TRUE(chat.answerNext(QStringLiteral("user-change-status"), c.answer));
        const qsizetype profiles = count("logged-user");
        choose(0);
        ASSERT_TRUE(settled());
        EXPECT_EQ(in.headerLabel()->text(), kActionFailed);
        EXPECT_EQ(in.statusLabel()->text(), kActionFailed);
        EXPECT_FALSE(in.actionBusy());
        EXPECT_EQ(in.presenceCombo()->currentText(), QStringLiteral("Em pausa"));
        // The second action and the confirmation never come.
        EXPECT_EQ(count("supports-set-status"), 0);
        EXPECT_EQ(count("logged-user"), profiles);
    }
}

// A 401 on the support status stops the session: the status line gets the renewal hint while the
// header keeps the failure text, and the tick stops.
TEST_F(PresenceTest, ARefusedActionLeavesTheRenewalHintOnTheStatusLine) {
    openSupport(true, 1);
    ASSERT_TRUE(chat.answerNext(QStringLiteral("supports-set-status"),
                                {{"status", 401}, {"json", QJsonObject{{"status", 1}}}}));
    choose(2);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(in.socketRejected());
    EXPECT_EQ(in.statusLabel()->text(), kRefused);
    EXPECT_EQ(in.headerLabel()->text(), kActionFailed);
    EXPECT_FALSE(in.refreshTimer()->isActive());
    // Nothing more is sent until a new session.
    const qsizetype sent = provider->requests().size();
    choose(0);
    in.refreshButton()->click();
    QTest::qWait(200);
    EXPECT_EQ(provider->requests().size(), sent);
}

// The second pick, made while the first action is held 300 ms, sends nothing, so the single
// request carries status 1; once that is answered, a new pick sends a second request.
TEST_F(PresenceTest, ASecondActionWhileOneIsInFlightDoesNothing) {
    openSupport(true, 0);
    ASSERT_TRUE(chat.delay(QStringLiteral("supports-set-status"), 300));
    choose(1);
    choose(2);
    ASSERT_TRUE(settled());
    ASSERT_EQ(count("supports-set-status"), 1);
    EXPECT_EQ(body(last("supports-set-status")), (QJsonObject{{"status", 1}}));
    // After the answer the next one goes through.
    choose(2);
    ASSERT_TRUE(settled());
    EXPECT_EQ(count("supports-set-status"), 2);
    EXPECT_EQ(in.presenceCombo()->currentText(), QStringLiteral("Indisponível"));
}

// The action is held 400 ms and the session replaced in the meantime; its late answer must leave
// the view idle, unconfirmed and without a support-action log line.
TEST_F(PresenceTest, AnAnswerForAnEarlierSessionIsIgnored) {
    openSupport(true, 0);
    ASSERT_TRUE(chat.delay(QStringLiteral("supports-set-status"), 400));
    choose(2);
    // Cleared just before the new session, so only lines written from here on are searched.
    logLines.clear();
    view->clear();
    view->setSession(payload(7));
    // Qt 6.4 now and then sends none of the requests that follow an aborted POST until their
    // 20-second transfer time-out; the answers asked for meanwhile then fail. Not what is looked at
    // here, so the wait covers it.
    ASSERT_TRUE(settled(30000));
    EXPECT_FALSE(in.actionBusy());
    EXPECT_NE(in.statusLabel()->text(), QStringLiteral("Disponibilidade confirmada. Atualizando…"));
    // The aborted action's answer reached no handler: nothing judged it, nothing logged it.
    EXPECT_TRUE(logLines.filter(QStringLiteral("Kalto support action:")).isEmpty())
        << logLines.join(u'\n').toStdString();
}

// --- The socket ---------------------------------------------------------------------------------------

class SocketTest : public LiveTest {
protected:
    // Here the fake serves a working Socket.IO endpoint, so the view can authenticate and receive
    // pushed events.
    void SetUp() override { start("socketio"); }

    // Waits up to 10 seconds for the namespace to accept the session, then for the loads that
    // follow.
    bool connected() {
        return QTest::qWaitFor([&] { return in.socketAuthenticated(); }, 10000) && settled();
    }

    qsizetype socketEvents(const QString& type) {
        qsizetype n = 0;
        for (const QJsonValue& event : chat.socketEvents())
            n += event.toObject().value("type").toString() == type;
        return n;
    }
};

// After authentication the status reads connected, refresh is enabled, and the namespace join
// carried the session id.
TEST_F(SocketTest, AcceptedSessionReloadsTheListAndTheOpenConversation) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 2, 3));
    signIn();
    ASSERT_TRUE(connected());
    EXPECT_EQ(in.statusLabel()->text(), kConnected);
    EXPECT_TRUE(in.refreshButton()->isEnabled());
    open(QStringLiteral("direct:3"));
    const QJsonArray namespaces = chat.socketEvents();
    // Only the last namespace event decides, since each one overwrites the flag.
    bool sawSession = false;
    for (const QJsonValue& event : namespaces)
        if (event.toObject().value("type").toString() == QStringLiteral("namespace"))
            sawSession = event.toObject().value("auth").toObject().value("tovusessionid").toString() ==
                         QStringLiteral("sid-1");
    EXPECT_TRUE(sawSession);

    // A new connection authenticates again and reloads both.
    const qsizetype lists = count("chat-recent");
    const qsizetype pages = count("chat-history");
    // Closing the connection schedules a reconnect; firing its timer at once stands in for the
    // wait, and the new authentication reloads both the list and the open page.
    ASSERT_TRUE(chat.socket("drop", {{"how", "close"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.reconnectTimer()->isActive(); }, 10000));
    in.reconnectTimer()->start(0);
    ASSERT_TRUE(connected());
    EXPECT_GT(count("chat-recent"), lists);
    EXPECT_GT(count("chat-history"), pages);
}

TEST_F(SocketTest, APushedMessageAppearsAndNotifiesWhileTheScreenIsHidden) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 2, 3));
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("direct:3"));
    // The fixture never showed the view, so the first push both joins the open history and raises
    // a notification with a fixed title and text.
    QSignalSpy notified(view.get(), &CommunicationsView::notification);

    ASSERT_TRUE(chat.pushMessage(QStringLiteral("direct:3"), 3, QStringLiteral("chegou agora")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.messages().size() == 3; }, 10000));
    EXPECT_TRUE(in.history()->toPlainText().contains(QStringLiteral("chegou agora")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notified.isEmpty(); }, 5000));
    EXPECT_EQ(notified.first().at(0).toString(), QStringLiteral("Nova mensagem"));
    EXPECT_EQ(notified.first().at(1).toString(),
              QStringLiteral("Abra o Kalto para conferir suas conversas."));

    // On screen in the active window the user sees it there; no notification.
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(settled());
    notified.clear();
    ASSERT_TRUE(chat.pushMessage(QStringLiteral("direct:3"), 3, QStringLiteral("mais uma")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.messages().size() == 4; }, 10000));
    // Gives a late notification time to arrive before its absence is checked.
    QTest::qWait(100);
    EXPECT_TRUE(notified.isEmpty());
}

// A message pushed while a failed list load is on show reloads the open conversation, but the list
// waits for the tick or the user: a platform that keeps failing must not hide its failure behind
// "Atualizando…" at every message.
TEST_F(SocketTest, AMessageAfterAFailedListLoadLeavesTheFailureShown) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 2, 3));
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("direct:3"));
    // The next list request fails with 500, so the header shows the list failure before the push.
    ASSERT_TRUE(chat.answerNext(QStringLiteral("chat-recent"),
                                QJsonObject{{"status", 500}, {"json", QJsonObject()}}));
    in.refreshButton()->click();
    ASSERT_TRUE(settled());
    ASSERT_EQ(in.headerLabel()->text(), kListFailed);
    // The push must add no list request, which is how the failure stays on show.
    const qsizetype lists = count("chat-recent");

    ASSERT_TRUE(chat.pushMessage(QStringLiteral("direct:3"), 3, QStringLiteral("chegou agora")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.messages().size() == 3; }, 10000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(in.headerLabel()->text(), kListFailed);
    EXPECT_EQ(count("chat-recent"), lists);
}

// Text is sent trimmed; while waiting, the status says so, the delivery has a nonzero id and a
// 15-second timer, and the composer is disabled; the confirmation clears id, timer and text.
TEST_F(SocketTest, ASentMessageIsConfirmedAndJoinsTheHistory) {
    ASSERT_TRUE(chat.addMessages(QStringLiteral("direct:3"), 1, 2, 3));
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("direct:3"));
    in.composer()->insertPlainText(QStringLiteral("  olá, Ana  "));
    ASSERT_TRUE(in.sendButton()->isEnabled());
    in.sendButton()->click();
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Aguardando confirmação de envio…"));
    EXPECT_NE(in.deliveryId(), 0);
    EXPECT_EQ(in.deliveryTimer()->interval(), 15000);
    EXPECT_FALSE(in.composer()->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 10000));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Mensagem confirmada pelo servidor"));
    EXPECT_TRUE(in.composer()->toPlainText().isEmpty());
    EXPECT_FALSE(in.deliveryTimer()->isActive());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(in.history()->toPlainText().contains(QStringLiteral("olá, Ana")));

    // What the platform received.
    QJsonObject sent;
    // The last outgoing chat_message_output is what the platform got: trimmed text, sender 7, the
    // direct conversation's id as entity, no group, and a UTC time ending in Z.
    for (const QJsonValue& event : chat.socketEvents())
        if (event.toObject().value("name").toString() == QStringLiteral("chat_message_output"))
            sent = event.toObject().value("data").toObject();
    EXPECT_EQ(sent.value("content").toString(), QStringLiteral("olá, Ana"));
    EXPECT_EQ(sent.value("user_id").toInt(), 7);
    EXPECT_EQ(sent.value("entity").toObject().value("id").toInt(), 3);
    EXPECT_TRUE(sent.value("group_id").isNull());
    EXPECT_TRUE(sent.value("datetime").toString().endsWith(u'Z'));
}

// An attachment message waits for two halves, the socket's confirmation and the accepted upload;
// the upload is held 400 ms so the confirmation comes first.
TEST_F(SocketTest, AMessageWithAnAttachmentWaitsForItsUploadToo) {
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("group:8"));
    // The storage answers after the socket confirmed, so that the two halves come in a known order.
    ASSERT_TRUE(
        provider->script(QStringLiteral("upload"), QJsonArray{QJsonObject{{"own", true}, {"delayMs", 400}}}));
    // File name, MIME type and 1500 bytes, put straight into the map; updateComposer then lets the
    // send button count the file.
    in.attachmentDrafts().insert(
        QStringLiteral("group:8"),
        {QStringLiteral("nota.txt"), QStringLiteral("text/plain"), QByteArray(1500, 'a')});
    in.updateComposer();
    QSignalSpy confirmations(in.chatSocket(), &kalto::linux_app::ChatSocket::deliveryConfirmation);
    // White space alone goes as an empty text beside the file.
    in.composer()->insertPlainText(QStringLiteral("  \n "));
    in.sendButton()->click();
    ASSERT_NE(in.deliveryId(), 0);
    // With a file the wait is 75 seconds, against 15 for text alone.
    EXPECT_EQ(in.deliveryTimer()->interval(), 75000);

    QJsonObject sent;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const QJsonValue& event : chat.socketEvents())
                if (event.toObject().value("name").toString() == QStringLiteral("chat_message_output"))
                    sent = event.toObject().value("data").toObject();
            return !sent.isEmpty();
        },
        5000));
    EXPECT_EQ(sent.value("content").toString(), QString());
    EXPECT_EQ(sent.value("group_id").toInt(), 8);
    EXPECT_EQ(sent.value("type").toInt(), 0);
    // The attachment's id is the delivery id, which ties the upload to this message.
    EXPECT_EQ(sent.value("attachments").toArray(),
              (QJsonArray{QJsonObject{{"id", in.deliveryId()}, {"name", "nota.txt"}, {"size", 1500}}}));

    // The platform's confirmation is only the socket's half: the message stays pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !confirmations.isEmpty(); }, 5000));
    const int clientId = in.deliveryId();
    EXPECT_EQ(confirmations.first().at(0).toInt(), clientId);
    EXPECT_NE(clientId, 0);
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Aguardando confirmação de envio…"));
    EXPECT_TRUE(in.attachmentDrafts().contains(QStringLiteral("group:8")));

    // The accepted upload is the second half: the message is delivered and its drafts go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 10000));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Mensagem confirmada pelo servidor"));
    EXPECT_FALSE(in.attachmentDrafts().contains(QStringLiteral("group:8")));
    EXPECT_TRUE(in.composer()->toPlainText().isEmpty());
    EXPECT_FALSE(in.deliveryTimer()->isActive());
    ASSERT_EQ(count("upload"), 1);
    const QJsonArray parts = last("upload").value("multipart").toArray();
    ASSERT_FALSE(parts.isEmpty()) << last("upload").value("multipartError").toString().toStdString();
    // The first multipart part's file name field holds JSON naming the file and the same client
    // id; the part's data is the 1500 bytes.
    const QJsonObject meta =
        QJsonDocument::fromJson(parts[0].toObject().value("filename").toString().toUtf8()).object();
    EXPECT_EQ(meta.value("fileName").toString(), QStringLiteral("nota.txt"));
    EXPECT_EQ(meta.value("fileId").toInt(), clientId);
    EXPECT_EQ(parts[0].toObject().value("data").toString(), QString(1500, u'a'));
}

// Either half of an attachment message failing ends the wait with that half's failure; the
// text and the file stay for another try.
TEST_F(SocketTest, AnAttachmentMessageFailsWhenEitherHalfFails) {
    const QString uploadFailed = QStringLiteral(
        "Anexo sem confirmação. Confira o histórico antes de reenviar; arquivo e texto preservados.");
    const QString timedOut = QStringLiteral(
        "Envio sem confirmação. Confira o histórico antes de reenviar; o texto foi preservado.");
    // socketConfirms sets whether the socket confirms, upload is the fake's scripted answer,
    // fireTimer ends the wait at once through the delivery timer, and uploadsSeen is how many
    // upload requests the fake must log before the outcome is judged.
    struct Case {
        const char* name;
        bool socketConfirms;
        QJsonObject upload;
        bool fireTimer;
        QString status;
        qsizetype uploadsSeen;
    } cases[] = {
        {"upload refused",
         true,
         {{"status", 500}, {"json", QJsonObject{{"status", "1"}}}},
         false,
         uploadFailed,
         1},
        {"upload without file id",
         true,
         {{"json", QJsonObject{{"status", "0"}, {"data", QJsonObject{}}}}},
         false,
         uploadFailed,
         1},
        {"socket silent", false, {{"json", QJsonObject{{"status", "0"}, {"data", "77"}}}}, true, timedOut, 1},
        // The body is read but never answered: the time-out ends the upload as well.
        {"upload unanswered", true, {{"hang", true}}, true, timedOut, 1},
    };
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("group:8"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets the socket's confirming and the upload's answer afresh.
        ASSERT_TRUE(chat.socket("config", {{"confirm", c.socketConfirms}}));
        ASSERT_TRUE(provider->script(QStringLiteral("upload"), QJsonArray{c.upload}));
        const qsizetype uploads = count("upload");
        in.attachmentDrafts().insert(
            QStringLiteral("group:8"),
            {QStringLiteral("nota.txt"), QStringLiteral("text/plain"), QByteArray(1500, 'a')});
        in.updateComposer();
        in.composer()->setPlainText(QStringLiteral("segue o arquivo"));
        QSignalSpy confirmations(in.chatSocket(), &kalto::linux_app::ChatSocket::deliveryConfirmation);
        in.sendButton()->click();
        ASSERT_NE(in.deliveryId(), 0);
        // The upload must have reached the fake, and where the socket confirms, its half must have
        // arrived, before the outcome is judged.
        ASSERT_TRUE(QTest::qWaitFor([&] { return count("upload") == uploads + c.uploadsSeen; }, 5000));
        if (c.socketConfirms) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !confirmations.isEmpty(); }, 5000));
        }
        if (c.fireTimer) {
            ASSERT_NE(in.deliveryId(), 0);
            // start(0) fires the delivery time-out now, for cases whose other half never comes.
            in.deliveryTimer()->start(0);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 5000));
        EXPECT_EQ(in.statusLabel()->text(), c.status);
        EXPECT_TRUE(in.attachmentDrafts().contains(QStringLiteral("group:8")));
        EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("segue o arquivo"));
        EXPECT_TRUE(in.sendButton()->isEnabled());
        // Nothing of this send is left running, the unanswered upload included.
        ASSERT_TRUE(settled());
        // Removes this case's upload script so the next case starts with only its own.
        ASSERT_TRUE(provider->unscript(QStringLiteral("upload")));
    }
}

// A large file on a slow line: the upload outlasts the delivery's wait, but while its bytes move
// the message is not given up, and it completes once the platform took the whole file.
TEST_F(SocketTest, AnUploadThatIsStillMovingIsNotGivenUp) {
    // 6 MiB read at 1.5 MiB a second takes about four seconds, far longer than the 1-second wait
    // set below.
    constexpr int size = 6 << 20;
    constexpr int rate = 3 << 19; // 1.5 MiB a second: four seconds for the file
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("group:8"));
    ASSERT_TRUE(provider->script(QStringLiteral("upload"),
                                 QJsonArray{QJsonObject{{"readBytesPerSecond", rate}, {"own", true}}}));
    in.attachmentDrafts().insert(
        QStringLiteral("group:8"),
        {QStringLiteral("grande.bin"), QStringLiteral("application/octet-stream"), QByteArray(size, 'b')});
    in.updateComposer();
    QElapsedTimer elapsed;
    elapsed.start();
    in.sendButton()->click();
    ASSERT_NE(in.deliveryId(), 0);
    // A wait far shorter than the upload stands for the fixed time-out on a slow line.
    constexpr int waitMs = 1000;
    in.deliveryTimer()->start(waitMs);

    ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 20000));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Mensagem confirmada pelo servidor"));
    // More than two seconds passed, twice the shortened wait, so the delivery was kept beyond its
    // time-out while the bytes moved.
    EXPECT_GT(elapsed.elapsed(), 2 * waitMs);
    EXPECT_FALSE(in.attachmentDrafts().contains(QStringLiteral("group:8")));
    ASSERT_EQ(count("upload"), 1);
    const QJsonArray parts = last("upload").value("multipart").toArray();
    ASSERT_FALSE(parts.isEmpty()) << last("upload").value("multipartError").toString().toStdString();
    // The whole file arrived: the part's data has the full 6 MiB.
    EXPECT_EQ(parts[0].toObject().value("data").toString().size(), size);
}

// Given up while its bytes still move, the upload is ended too: the platform never gets a file
// for a message the user was told is unconfirmed.
TEST_F(SocketTest, AnUploadIsEndedWhenItsDeliveryIsGivenUp) {
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("group:8"));
    // At 1 MiB a second the 6 MiB body would take about six seconds; the time-out below is fired
    // at once, long before that.
    ASSERT_TRUE(provider->script(QStringLiteral("upload"),
                                 QJsonArray{QJsonObject{{"readBytesPerSecond", 1 << 20}, {"own", true}}}));
    in.attachmentDrafts().insert(
        QStringLiteral("group:8"),
        {QStringLiteral("grande.bin"), QStringLiteral("application/octet-stream"), QByteArray(6 << 20, 'b')});
    in.updateComposer();
    in.sendButton()->click();
    ASSERT_NE(in.deliveryId(), 0);
    in.deliveryTimer()->start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 5000));
    EXPECT_EQ(in.statusLabel()->text(),
              QStringLiteral(
                  "Envio sem confirmação. Confira o histórico antes de reenviar; o texto foi preservado."));
    // Once nothing runs any more, the fake has seen no complete upload.
    ASSERT_TRUE(settled());
    // A count of 0 shows that no complete upload reached the fake.
    EXPECT_EQ(count("upload"), 0);
}

// Drafts belong to conversations: the group's draft comes back on switching while the direct
// message is pending, and the late confirmation empties only the direct draft.
TEST_F(SocketTest, AConfirmationAfterSwitchingConversationsClearsOnlyThePendingOnesDraft) {
    ASSERT_TRUE(chat.socket("config", {{"confirm", false}}));
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("group:8"));
    in.composer()->insertPlainText(QStringLiteral("rascunho do grupo"));
    open(QStringLiteral("direct:3"));
    in.composer()->insertPlainText(QStringLiteral("para Ana"));
    in.sendButton()->click();
    const int pending = in.deliveryId();
    ASSERT_NE(pending, 0);
    open(QStringLiteral("group:8"));
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("rascunho do grupo"));

    // Confirmations that are not this send's change nothing.
    QSignalSpy confirmations(in.chatSocket(), &kalto::linux_app::ChatSocket::deliveryConfirmation);
    // Three confirmations that do not match this send, one with status "1", one with server id 0
    // and one with another client id; each reaches the socket's signal, yet the delivery stays
    // pending.
    for (const QJsonObject& other : {QJsonObject{{"client_id", pending}, {"server_id", 5}, {"status", "1"}},
                                     QJsonObject{{"client_id", pending}, {"server_id", 0}},
                                     QJsonObject{{"client_id", pending + 1}, {"server_id", 5}}})
        ASSERT_TRUE(chat.socket("emit", {{"event", "chat_delivery_confirmation"}, {"data", other}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirmations.size() == 3; }, 5000));
    EXPECT_EQ(in.deliveryId(), pending);
    // Ids sent as text still match: a client id string equal to the pending id with a nonzero
    // server id confirms the send.
    ASSERT_TRUE(chat.socket(
        "emit", {{"event", "chat_delivery_confirmation"},
                 {"data", QJsonObject{{"client_id", QString::number(pending)}, {"server_id", "5"}}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 5000));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Mensagem confirmada pelo servidor"));
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("rascunho do grupo"));
    ASSERT_TRUE(settled());
    open(QStringLiteral("direct:3"));
    EXPECT_TRUE(in.composer()->toPlainText().isEmpty());
}

// Without a confirmation, firing the 15-second timer at once ends the wait with the text kept and
// send enabled, and the view then reloads the open page.
TEST_F(SocketTest, WithoutConfirmationTheSendTimesOutAndKeepsTheText) {
    ASSERT_TRUE(chat.socket("config", {{"confirm", false}}));
    signIn();
    ASSERT_TRUE(connected());
    open(QStringLiteral("direct:3"));
    QTest::keyClicks(in.composer(), QStringLiteral("sem resposta"));
    in.sendButton()->click();
    ASSERT_TRUE(in.deliveryTimer()->isActive());
    const qsizetype pages = count("chat-history");
    in.deliveryTimer()->start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.deliveryId() == 0; }, 5000));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Envio sem confirmação. Confira o histórico antes de "
                                                       "reenviar; o texto foi preservado."));
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("sem resposta"));
    EXPECT_TRUE(in.sendButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return count("chat-history") > pages; }, 5000));
}

TEST_F(SocketTest, AFrameTheSocketDidNotTakeFailsAtOnce) {
    // The upgrade is refused: no connection ever takes a frame.
    ASSERT_TRUE(chat.socket("config", {{"mode", "refuse"}, {"status", 429}}));
    signIn();
    open(QStringLiteral("direct:3"));
    // A scheduled reconnect shows the refused upgrade was seen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.reconnectTimer()->isActive(); }, 10000));
    // Even if the screen believed the socket connected, the send must not wait for a confirmation.
    in.socketAuthenticated() = true;
    QTest::keyClicks(in.composer(), QStringLiteral("perdida"));
    in.sendButton()->click();
    // The send fails at once: no delivery id, no timer, and the text kept in the composer.
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Não foi possível enviar. Seu texto foi preservado."));
    EXPECT_EQ(in.deliveryId(), 0);
    EXPECT_FALSE(in.deliveryTimer()->isActive());
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("perdida"));
}

// After a drop the reconnect waits 5 seconds, the socket counts as not authenticated and send is
// disabled; firing the timer reconnects.
TEST_F(SocketTest, ADroppedSocketComesBackWithTheBackOff) {
    signIn();
    ASSERT_TRUE(connected());
    ASSERT_TRUE(chat.socket("drop", {{"how", "destroy"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.reconnectTimer()->isActive(); }, 10000));
    EXPECT_EQ(in.reconnectTimer()->interval(), 5000);
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Chat desconectado. Tentando reconectar…"));
    EXPECT_FALSE(in.socketAuthenticated());
    EXPECT_FALSE(in.sendButton()->isEnabled());
    in.reconnectTimer()->start(0);
    ASSERT_TRUE(connected());
    EXPECT_EQ(in.statusLabel()->text(), kConnected);
}

// A namespace refusal stops the session: refused text, no tick and no reconnect; refresh then
// emits sessionExpired once, during the click itself, since the count is read without waiting.
TEST_F(SocketTest, ARefusedNamespaceStopsTheSession) {
    ASSERT_TRUE(chat.socket("config", {{"refuse", "2 - Invalid session: expired"}}));
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.socketRejected(); }, 10000));
    EXPECT_EQ(in.statusLabel()->text(), kRefused);
    EXPECT_FALSE(in.refreshTimer()->isActive());
    EXPECT_FALSE(in.reconnectTimer()->isActive());
    QSignalSpy expired(view.get(), &CommunicationsView::sessionExpired);
    in.refreshButton()->click();
    EXPECT_EQ(expired.size(), 1);
}

// The status event carries no data; the new status 2 can only come from the profile the view
// reloads on it.
TEST_F(SocketTest, AttendantStatusEventsReloadTheProfile) {
    ASSERT_TRUE(chat.setAttendant(true, 0));
    signIn();
    ASSERT_TRUE(connected());
    ASSERT_EQ(in.attendantStatus(), 0);
    ASSERT_TRUE(chat.setAttendant(true, 2));
    ASSERT_TRUE(chat.socket("emit", {{"event", "attendant_status_change"}, {"data", QJsonObject()}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.attendantStatus() == 2; }, 10000));
}

} // namespace

// InitGoogleTest runs first so googletest removes its own flags from argv before QApplication sees
// them.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before the QApplication is built, so the widgets run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Every Qt message is kept for the log checks and still echoed to stderr.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        logLines.append(message);
        fprintf(stderr, "%s\n", qPrintable(message));
    });
    // The application lives for the whole run; fixtures build their widgets inside RUN_ALL_TESTS,
    // after it exists.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
