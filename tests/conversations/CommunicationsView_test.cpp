/*
 * Exercises the conversations screen directly, without a chat platform: an inspector that reaches
 * the screen's private members lets each test set state, call one step such as navigate, select,
 * renderList, renderMessages, updateComposer or clear, and then check widgets, members and emitted
 * signals. Each fixture builds a new screen per test and binds the inspector to it, so no state
 * passes from one test to the next. Small helpers build conversation rows and messages, read a row
 * as the list's delegate paints it, and check that a laid-out string reads left to right.
 * Parameterised suites cover dialling, the ticket buttons and the chatText and chatKey free
 * functions. The clear test compares a cleared screen with a newly built one twice: through the
 * inspector's members() text and through a dump of every readable property of the screen's child
 * objects.
 */
#include "ChatSocket.h"
#include "CommunicationsView.h"
#include "PreviewPlayback.h"
#include "VoiceRecorder.h"
#include "qt_print.h"
#include "visible_text.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QAudioOutput>
#include <QClipboard>
#include <QComboBox>
#include <QDebug>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMediaPlayer>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

namespace kalto::linux_app {

// The socket's timers and back-off, which the screen hands over to its ChatSocket.
struct ChatSocketProbe {
    // Held by reference: the inspector makes a new probe on each call of socket() instead of
    // keeping one, so the probe only lives as long as the expression that uses it.
    ChatSocket& s;
    QTimer* watchdog() { return s.watchdogTimer; }
    QTimer* reconnect() { return s.reconnectTimer; }
    // Returned by reference so that a test can set the back-off (the clear test sets 40000) and
    // then see it return to the 5000 a new screen starts with.
    int& reconnectDelay() { return s.reconnectDelay; }
    // Tells only whether a socket object exists, not whether it is connected or authenticated;
    // those come from the socket's own getters in members().
    bool hasSocket() const { return s.socket != nullptr; }
};

// The screen keeps its state private; the tests read and set it here instead of through a chat
// platform.
struct CommunicationsViewInspector {
    // A reference, not ownership: the screen must outlive the inspector, which the fixtures ensure
    // by declaring the screen first.
    CommunicationsView& v;

    // Every accessor returns a reference, so a test can write state directly (route() =
    // "/support/list") without the side effects that navigate or a reply would also cause.
    QString& route() { return v.route; }
    QString& selectedKey() { return v.selectedKey; }
    QString& chatUserId() { return v.chatUserId; }
    QString& recordingKey() { return v.recordingKey; }
    // Tests treat a nonzero deliveryId as a message on its way: the composer then keeps the stored
    // draft and the send controls are disabled.
    int& deliveryId() { return v.deliveryId; }
    int& queueWaiting() { return v.queueWaiting; }
    int& hiddenQueueCount() { return v.hiddenQueueCount; }
    // The navigate tests count its increments: one for each load dropped or started, so a route
    // change adds two and a reload adds one.
    int& listGeneration() { return v.listGeneration; }
    int& messagesGeneration() { return v.messagesGeneration; }
    int& generation() { return v.generation; }
    int& attendantStatus() { return v.attendantStatus; }
    // The screen's chatSocket is dereferenced without a check; every use here assumes the screen
    // always owns one.
    ChatSocketProbe socket() { return ChatSocketProbe{*v.chatSocket}; }
    // The probe is a temporary, but the reference it returns points into the socket, so it stays
    // valid after the probe is gone.
    int& reconnectDelay() { return socket().reconnectDelay(); }
    bool& listLoading() { return v.listLoading; }
    bool& socketRejected() { return v.socketRejected; }
    bool& socketAuthenticated() { return v.socketAuthenticated; }
    bool& isAttendant() { return v.isAttendant; }
    bool& actionBusy() { return v.actionBusy; }
    bool& attachmentConfirmed() { return v.attachmentConfirmed; }
    bool& textConfirmed() { return v.textConfirmed; }
    // Support ticket ids whose claim button the ticket test expects disabled, with the tool tip
    // about automatic distribution.
    QSet<int>& lockedSupportIds() { return v.lockedSupportIds; }
    // Keyed by chatKey of each row, for example "direct:3" or "support:15", the same keys select()
    // and the list items' UserRole data use.
    QMap<QString, windows_chat_payload::RecentConversation>& conversations() { return v.conversations; }
    QMap<QString, QString>& textDrafts() { return v.textDrafts; }
    QMap<QString, CommunicationsView::AttachmentDraft>& attachmentDrafts() { return v.attachmentDrafts; }
    // Read-only here: the tests only check that the screen's temporary directory was created.
    const QTemporaryDir& tempDir() { return v.tempDir; }

    QLabel* headerLabel() { return v.headerLabel; }
    QLabel* titleLabel() { return v.titleLabel; }
    QLabel* statusLabel() { return v.statusLabel; }
    QLabel* queueLabel() { return v.queueLabel; }
    QLabel* draftLabel() { return v.draftLabel; }
    QComboBox* presenceCombo() { return v.presenceCombo; }
    QPushButton* refreshButton() { return v.refreshButton; }
    QPushButton* sendButton() { return v.sendButton; }
    QPushButton* olderButton() { return v.olderButton; }
    QPushButton* callButton() { return v.callButton; }
    QPushButton* claimNextButton() { return v.claimNextButton; }
    QPushButton* attachButton() { return v.attachButton; }
    QPushButton* recordButton() { return v.recordButton; }
    QPushButton* discardButton() { return v.discardButton; }
    QPushButton* previewButton() { return v.previewButton; }
    QPushButton* claimButton() { return v.claimButton; }
    QPushButton* finishButton() { return v.finishButton; }
    QPushButton* transferButton() { return v.transferButton; }
    QListWidget* conversationList() { return v.conversationList; }
    QLineEdit* searchEdit() { return v.searchEdit; }
    QPlainTextEdit* composer() { return v.composer; }
    QTextBrowser* history() { return v.history; }
    QTimer* refreshTimer() { return v.refreshTimer; }
    QTimer* deliveryTimer() { return v.deliveryTimer; }
    QTimer* watchdogTimer() { return socket().watchdog(); }
    QTimer* reconnectTimer() { return socket().reconnect(); }
    // True once either media object exists; a new screen is expected to have neither until first
    // use.
    bool mediaCreated() { return v.recorder || v.player; }
    PreviewPlayback* player() { return v.player; }
    VoiceRecorder* recorder() { return v.recorder; }
    // Unlike player(), which reads the raw pointer, these call the screen's getters, which create
    // the object on first call and return the same one afterwards.
    PreviewPlayback* previewPlayer() { return v.previewPlayer(); }
    VoiceRecorder* audioRecorder() { return v.audioRecorder(); }
    std::vector<windows_chat_payload::Message>& messages() { return v.messages; }
    QMap<QString, windows_chat_payload::Message::Attachment>& attachmentLinks() { return v.attachmentLinks; }
    QString& sessionId() { return v.sessionId; }
    QByteArray& sessionCookie() { return v.sessionCookie; }
    QString& deliveryKey() { return v.deliveryKey; }
    bool& presenceLoading() { return v.presenceLoading; }
    bool& messagesLoading() { return v.messagesLoading; }
    int& recordingGeneration() { return v.recordingGeneration; }

    // Every member that is not a widget, a counter that only grows, or a resource of its own
    // (network managers, the temporary directory), as text. A member added to the screen belongs
    // here, so that the clear test sees it.
    QString members() {
        QString out;
        // Containers go in by keys or by size, so payloads and pointers never make two equal
        // screens differ, while a key that survives a clear still shows.
        QDebug(&out) << v.attachmentDrafts.keys() << v.attachmentLinks.keys() << v.recordingKey
                     << v.recordingGeneration << v.actionBusy << v.attachmentConfirmed << v.textConfirmed
                     << v.isAttendant << v.presenceLoading << v.attendantStatus << v.lockedSupportIds
                     << v.queueWaiting << v.pendingReplies.size() << socket().hasSocket() << reconnectDelay()
                     << v.chatSocket->isAuthenticated() << v.chatSocket->isRejected() << v.listLoading
                     << v.messagesLoading << v.socketAuthenticated << v.socketRejected << v.chatUserId
                     << v.sessionId << v.route << v.selectedKey << v.deliveryKey << v.sessionCookie
                     << v.deliveryId << v.hiddenQueueCount << v.conversations.keys() << v.textDrafts
                     << v.messages.size() << v.downloads.size()
                     << (v.recordingTimer && v.recordingTimer->isActive());
        return out;
    }

    // The screen's private steps, passed through unchanged so that tests can call them in the
    // order the screen itself would.
    void fail(const QString& text) { v.fail(text); }
    void renderList() { v.renderList(); }
    void select(const QString& key) { v.select(key); }
    void updateComposer() { v.updateComposer(); }
    void renderMessages() { v.renderMessages(); }
};

namespace {

using windows_chat_payload::RecentConversation;

// State 0 is the waiting state in the ticket cases; isGroup is left at its default, so chatKey
// gives "direct:<id>" unless support is set.
RecentConversation row(int id, const std::string& name, const std::string& phone = {}, bool support = false,
                       int state = 0) {
    RecentConversation r;
    r.id = id;
    r.name = name;
    r.phone = phone;
    r.isSupport = support;
    r.state = state;
    return r;
}

using kalto::test::visible;

// Whether `needle` reads left to right where `layout` shows `text`: each of its characters starts
// to the right of the one before, on the same line.
bool readsLeftToRight(const QTextLayout& layout, const QString& text, const QString& needle) {
    // Only the first occurrence is checked; a needle that appears twice is judged where it first
    // appears.
    const qsizetype at = text.indexOf(needle);
    // A layout that was never laid out has no lines; returning false makes such a check fail
    // rather than pass by default.
    if (at < 0 || layout.lineCount() == 0)
        return false;
    // Each character is compared with the one before, so a one-character needle passes once it is
    // found and laid out.
    for (qsizetype i = at + 1; i < at + needle.size(); ++i) {
        const QTextLine before = layout.lineForTextPosition(int(i - 1));
        const QTextLine line = layout.lineForTextPosition(int(i));
        // A reordered run places later characters further left, so cursorToX falls: "gnp.exe"
        // drawn as "exe.png" fails at its second character. Equal x also fails, which catches
        // characters stacked on one spot, and a different line number catches a run split by a
        // line break.
        if (!line.isValid() || !before.isValid() || line.lineNumber() != before.lineNumber() ||
            line.cursorToX(int(i)) <= before.cursorToX(int(i - 1)))
            return false;
    }
    return true;
}

// The text of a list row as the list's delegate paints it.
QString paintedText(const QListWidget& list, int row) {
    // initStyleOption is protected in QStyledItemDelegate; the local subclass only re-exports it,
    // so a member pointer to it can be taken and called on the list's real delegate, which is not
    // an Open.
    struct Open : QStyledItemDelegate {
        using QStyledItemDelegate::initStyleOption;
    };
    // A list whose delegate is not a styled one yields a marker text that fails any equality check
    // instead of dereferencing null.
    const auto* delegate = qobject_cast<const QStyledItemDelegate*>(list.itemDelegate());
    if (!delegate)
        return QStringLiteral("<no styled delegate>");
    // The delegate fills the option from the model index, so option.text is the text it will draw,
    // including any marks or separators it puts in.
    QStyleOptionViewItem option;
    (delegate->*(&Open::initStyleOption))(&option, list.model()->index(row, 0));
    return option.text;
}

// Each test gets a new screen. view is declared before in, and members are initialised in
// declaration order, so the inspector's reference binds to an already constructed screen.
class CommunicationsViewTest : public ::testing::Test {
protected:
    // Held by pointer so the test can pass view.get() as the object root and as the expected
    // parent of timers and media objects.
    std::unique_ptr<CommunicationsView> view = std::make_unique<CommunicationsView>();
    CommunicationsViewInspector in{*view};

    // The key comes from chatKey, the same function the screen uses, so tests can select rows by
    // "direct:<id>" or "support:<id>".
    void add(const RecentConversation& r) { in.conversations().insert(chatKey(r), r); }

    // A signed-in screen with a live socket, as the session and socket code leave it.
    void signIn() {
        // Sets only the two fields the controls depend on, not a session id or cookie;
        // updateComposer then applies them to the buttons and composer.
        in.chatUserId() = QStringLiteral("7");
        in.socketAuthenticated() = true;
        in.updateComposer();
    }

    // visible() removes the screen's own drawing marks, so expectations can be written as plain
    // text.
    QStringList itemTexts() {
        QStringList texts;
        for (int i = 0; i < in.conversationList()->count(); ++i)
            texts << visible(in.conversationList()->item(i)->text());
        return texts;
    }
};

// A new screen must show the signed-out texts, keep every session control disabled and hide the
// attendant-only controls.
TEST_F(CommunicationsViewTest, ConstructionShowsTheSignedOutScreen) {
    EXPECT_EQ(in.headerLabel()->text(),
              QStringLiteral("Entre na sua conta para acessar Conversas e Atendimento."));
    EXPECT_EQ(in.titleLabel()->text(), QStringLiteral("Selecione uma conversa"));
    EXPECT_TRUE(in.statusLabel()->text().isEmpty());
    for (QLabel* label :
         {in.headerLabel(), in.titleLabel(), in.statusLabel(), in.queueLabel(), in.draftLabel()}) {
        // Every label is plain text, so a server-supplied name is never read as markup.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // The title is one line: a long name is elided, not wrapped.
        EXPECT_EQ(label->wordWrap(), label != in.titleLabel());
    }
    // The screen starts on the conversations route; navigate compares against this exact text.
    EXPECT_EQ(in.route(), QStringLiteral("/conversations"));
    // -1 matches the UserRole data of the placeholder item in the presence combo, so no
    // availability is chosen yet.
    EXPECT_EQ(in.attendantStatus(), -1);
    // 5000 ms is the starting reconnect back-off that the clear test expects to return after it
    // was raised.
    EXPECT_EQ(in.reconnectDelay(), 5000);
    // The two flags start opposite, and the clear test expects both restored after it flips them.
    EXPECT_TRUE(in.attachmentConfirmed());
    EXPECT_FALSE(in.textConfirmed());
    EXPECT_TRUE(in.tempDir().isValid());
    EXPECT_FALSE(in.mediaCreated()); // made at first use, not at every start of the program
    EXPECT_EQ(in.conversationList()->count(), 0);

    // Nothing that needs a session can be pressed.
    for (QWidget* w : std::initializer_list<QWidget*>{
             in.refreshButton(), in.sendButton(), in.callButton(), in.claimNextButton(), in.attachButton(),
             in.recordButton(), in.discardButton(), in.previewButton(), in.claimButton(), in.finishButton(),
             in.transferButton(), in.composer(), in.presenceCombo()})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className() << " "
                                     << w->property("text").toString().toStdString();

    EXPECT_TRUE(in.presenceCombo()->isHidden());
    EXPECT_TRUE(in.olderButton()->isHidden());
    EXPECT_TRUE(in.queueLabel()->isHidden());
    EXPECT_TRUE(in.claimNextButton()->isHidden());
    for (QPushButton* b : {in.claimButton(), in.finishButton(), in.transferButton()})
        EXPECT_TRUE(b->isHidden());
    // The claim button's caption changes with the ticket state, so its starting caption is checked
    // here as well.
    EXPECT_EQ(in.claimButton()->text(), QStringLiteral("Assumir"));
    EXPECT_TRUE(in.draftLabel()->text().isEmpty());
}

// Captions, object names, placeholders and accessible names are checked exactly, since the window
// style sheet and assistive technology find the widgets by them.
TEST_F(CommunicationsViewTest, WidgetsCarryTheirTextsAndNames) {
    const QList<std::pair<QPushButton*, const char*>> captions = {
        {in.refreshButton(), "Atualizar"}, {in.claimNextButton(), "Assumir próximo"},
        {in.callButton(), "Ligar"},        {in.olderButton(), "Carregar mensagens anteriores"},
        {in.sendButton(), "Enviar"},       {in.claimButton(), "Assumir"},
        {in.finishButton(), "Finalizar"},  {in.transferButton(), "Transferir atendimento"},
        {in.attachButton(), "Anexar"},     {in.recordButton(), "Gravar áudio"},
        {in.discardButton(), "Descartar"}, {in.previewButton(), "Ouvir"},
    };
    // Captions are compared through fromUtf8 because several hold accented characters.
    for (const auto& [button, caption] : captions)
        EXPECT_EQ(button->text(), QString::fromUtf8(caption));

    // The window's style sheet gives the send button its look by this name; no other widget has one.
    EXPECT_EQ(in.sendButton()->objectName(), QStringLiteral("primary"));
    // findChildren is recursive, so buttons nested in row layouts and inside the splitter are
    // checked too.
    for (QPushButton* b : view->findChildren<QPushButton*>()) {
        if (b != in.sendButton()) {
            EXPECT_TRUE(b->objectName().isEmpty()) << b->text().toStdString();
        }
    }

    // The placeholder and the accessible name differ on purpose: one hints what to type, the other
    // names the field.
    EXPECT_EQ(in.searchEdit()->placeholderText(), QStringLiteral("Buscar por nome ou ramal"));
    EXPECT_EQ(in.searchEdit()->accessibleName(), QStringLiteral("Buscar conversas"));
    EXPECT_EQ(in.conversationList()->accessibleName(), QStringLiteral("Conversas e contatos"));
    EXPECT_EQ(in.composer()->placeholderText(), QStringLiteral("Escreva uma mensagem…"));
    EXPECT_EQ(in.composer()->accessibleName(), QStringLiteral("Mensagem"));
    // A fixed maximum height keeps a long draft from pushing the history out of view; the composer
    // scrolls instead.
    EXPECT_EQ(in.composer()->maximumHeight(), 100);
    EXPECT_EQ(in.history()->accessibleName(), QStringLiteral("Histórico da conversa"));
    // Both off, so a click on an attachment link reaches the screen's own handler and is never
    // followed by the browser itself.
    EXPECT_FALSE(in.history()->openLinks());
    EXPECT_FALSE(in.history()->openExternalLinks());
    EXPECT_EQ(in.presenceCombo()->accessibleName(), QStringLiteral("Disponibilidade para atendimento"));

    // The UserRole data the screen reads for each availability choice; the placeholder carries -1,
    // the same value attendantStatus holds before any choice.
    const QList<std::pair<const char*, int>> items = {
        {"Disponibilidade…", -1}, {"Disponível", 0}, {"Em pausa", 1}, {"Indisponível", 2}};
    ASSERT_EQ(in.presenceCombo()->count(), items.size());
    for (int i = 0; i < items.size(); ++i) {
        EXPECT_EQ(in.presenceCombo()->itemText(i), QString::fromUtf8(items[i].first));
        EXPECT_EQ(in.presenceCombo()->itemData(i, Qt::UserRole).toInt(), items[i].second);
    }

    // One splitter with two panes, the list and the conversation column; with childrenCollapsible
    // off, dragging the handle cannot hide either pane.
    auto* splitter = view->findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    EXPECT_FALSE(splitter->childrenCollapsible());
    EXPECT_EQ(splitter->count(), 2);
}

TEST_F(CommunicationsViewTest, ConversationColumnReadsTopToBottom) {
    // Title row, older messages, history, status line, ticket row, attachment row, draft line,
    // composer row.
    auto* column = qobject_cast<QVBoxLayout*>(in.history()->parentWidget()->layout());
    // Eight items in the order given above; adding or moving a row breaks the index checks that
    // follow.
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(column->count(), 8);
    // indexOf only looks at the row layout's direct items, so the widget must sit in that row
    // itself, not in a nested layout.
    auto rowHolds = [&](int index, QWidget* w) {
        QLayout* row = column->itemAt(index)->layout();
        return row && row->indexOf(w) >= 0;
    };
    EXPECT_TRUE(rowHolds(0, in.titleLabel()));
    EXPECT_TRUE(rowHolds(0, in.callButton()));
    EXPECT_EQ(column->itemAt(1)->widget(), in.olderButton());
    EXPECT_EQ(column->itemAt(2)->widget(), in.history());
    // Only the history has stretch, so it alone takes the height left over by the fixed rows.
    EXPECT_EQ(column->stretch(2), 1);
    EXPECT_EQ(column->itemAt(3)->widget(), in.statusLabel());
    EXPECT_TRUE(rowHolds(4, in.claimButton()));
    EXPECT_TRUE(rowHolds(5, in.attachButton()));
    EXPECT_EQ(column->itemAt(6)->widget(), in.draftLabel());
    EXPECT_TRUE(rowHolds(7, in.composer()));
    EXPECT_TRUE(rowHolds(7, in.sendButton()));
}

TEST_F(CommunicationsViewTest, TimersAreConfiguredAndStopped) {
    // The 20 s refresh interval that the stall test waits on; the timer repeats.
    EXPECT_EQ(in.refreshTimer()->interval(), 20000);
    EXPECT_FALSE(in.refreshTimer()->isSingleShot());
    // A delivery waits 15 s once; it does not repeat.
    EXPECT_EQ(in.deliveryTimer()->interval(), 15000);
    EXPECT_TRUE(in.deliveryTimer()->isSingleShot());
    EXPECT_TRUE(in.watchdogTimer()->isSingleShot());
    EXPECT_TRUE(in.reconnectTimer()->isSingleShot());
    // No timer runs on a signed-out screen; each one is started later by the session or by a
    // delivery.
    for (QTimer* t : {in.refreshTimer(), in.deliveryTimer(), in.watchdogTimer(), in.reconnectTimer()}) {
        EXPECT_FALSE(t->isActive());
        // The socket's own timers belong to the screen's socket.
        const QObject* owner = t->parent();
        // The socket's timers are parented to the socket, which is a child of the screen, hence
        // the second alternative.
        EXPECT_TRUE(owner == view.get() || owner->parent() == view.get());
    }
}

TEST_F(CommunicationsViewTest, SignalsAreTheThreeOfTheScreenAndNoSlots) {
    const QMetaObject* meta = view->metaObject();
    // methodCount minus methodOffset counts only methods declared in CommunicationsView itself, so
    // any added slot or invokable method fails this count.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 3);
    // The expected order is the order of declaration, since the meta-object indexes methods that
    // way.
    const char* expected[] = {"notification(QString,QString)", "sessionExpired()", "dialRequested(QString)"};
    for (int i = 0; i < 3; ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
        EXPECT_EQ(method.methodSignature(), QByteArray(expected[i]));
    }
}

// ---- navigate ----

TEST_F(CommunicationsViewTest, NavigateIgnoresUnknownRoutes) {
    // A selected conversation and the current generation are recorded, so any clearing or reload
    // caused by a bad route would show.
    add(row(3, "Ana", "2001"));
    in.select(QStringLiteral("direct:3"));
    const int listGeneration = in.listGeneration();

    // Near misses of real routes: wrong case, missing or trailing slash, a trailing space, the
    // empty route and an unsupported one.
    for (const char* bad :
         {"/support", "/Contacts", "", "conversations", "/conversations/", "/support/list "}) {
        view->navigate(QString::fromUtf8(bad));
        EXPECT_EQ(in.route(), QStringLiteral("/conversations")) << bad;
        EXPECT_EQ(in.selectedKey(), QStringLiteral("direct:3")) << bad;
        EXPECT_EQ(in.conversations().size(), 1) << bad;
        EXPECT_EQ(in.listGeneration(), listGeneration) << bad;
    }
}

TEST_F(CommunicationsViewTest, NavigateToAnotherRouteEmptiesTheScreenAndKeepsTheDraft) {
    // Signed in, because the call button and a reload both need a session.
    signIn();
    add(row(3, "Ana", "(11) 4000-1234"));
    add(row(4, "Bruno"));
    in.renderList();
    // setCurrentRow goes through the list's current-item change, as a click would, so the
    // selection is made by the screen's own handler.
    in.conversationList()->setCurrentRow(0);
    ASSERT_EQ(in.selectedKey(), QStringLiteral("direct:3"));
    ASSERT_TRUE(in.callButton()->isEnabled());
    // With a selection and no delivery pending, this text is stored as the draft of direct:3,
    // which must survive the route change.
    in.composer()->setPlainText(QStringLiteral("olá"));
    in.history()->setPlainText(QStringLiteral("mensagens"));
    in.queueWaiting() = 3;
    in.hiddenQueueCount() = 2;
    in.lockedSupportIds() = {9};
    in.listLoading() = true;
    // Saved before navigate so the count of dropped and started loads can be checked.
    const int listGeneration = in.listGeneration();

    view->navigate(QStringLiteral("/contacts"));

    EXPECT_EQ(in.route(), QStringLiteral("/contacts"));
    EXPECT_TRUE(in.selectedKey().isEmpty());
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_EQ(in.conversationList()->count(), 0);
    EXPECT_TRUE(in.history()->toPlainText().isEmpty());
    EXPECT_EQ(in.titleLabel()->text(), QStringLiteral("Selecione uma conversa"));
    EXPECT_FALSE(in.callButton()->isEnabled());
    // The draft stays in textDrafts while the composer itself is emptied for the new route.
    EXPECT_EQ(in.textDrafts().value(QStringLiteral("direct:3")), QStringLiteral("olá"));
    EXPECT_TRUE(in.composer()->toPlainText().isEmpty());
    EXPECT_EQ(in.queueWaiting(), 0);
    EXPECT_EQ(in.hiddenQueueCount(), 0);
    EXPECT_TRUE(in.lockedSupportIds().isEmpty());
    // The load in flight for "/conversations" is dropped and one for "/contacts" starts at once.
    EXPECT_EQ(in.listGeneration(), listGeneration + 2);
    EXPECT_TRUE(in.listLoading());
}

TEST_F(CommunicationsViewTest, NavigateToTheCurrentRouteKeepsTheList) {
    // Same route again: the test expects a reload only, with selection, list and queue count
    // untouched.
    signIn();
    add(row(3, "Ana", "2001"));
    in.select(QStringLiteral("direct:3"));
    in.queueWaiting() = 2;
    const int listGeneration = in.listGeneration();

    view->navigate(QStringLiteral("/conversations"));

    EXPECT_EQ(in.selectedKey(), QStringLiteral("direct:3"));
    EXPECT_EQ(in.conversations().size(), 1);
    EXPECT_EQ(in.queueWaiting(), 2);
    // Only a reload.
    EXPECT_EQ(in.listGeneration(), listGeneration + 1);
    EXPECT_TRUE(in.listLoading());
}

TEST_F(CommunicationsViewTest, SupportRouteShowsTheQueueRowEvenSignedOut) {
    // Even signed out, the support route shows the queue row with a count of zero and a disabled
    // claim-next button.
    view->navigate(QStringLiteral("/support/list"));
    EXPECT_EQ(in.route(), QStringLiteral("/support/list"));
    EXPECT_FALSE(in.queueLabel()->isHidden());
    EXPECT_FALSE(in.claimNextButton()->isHidden());
    EXPECT_FALSE(in.claimNextButton()->isEnabled());
    EXPECT_EQ(in.queueLabel()->text(), QStringLiteral("0 atendimento(s) aguardando"));
    EXPECT_TRUE(in.presenceCombo()->isHidden()); // not an attendant

    // Leaving the support route hides both again.
    view->navigate(QStringLiteral("/conversations"));
    EXPECT_TRUE(in.queueLabel()->isHidden());
    EXPECT_TRUE(in.claimNextButton()->isHidden());
}

// ---- the call and refresh buttons ----

struct CallCase {
    // One dialling case: the stored phone text and the number the screen is expected to emit.
    const char* name;
    const char* phone;
    const char* dialled; // nullptr: nothing emitted
};

// Makes the test output print the case name instead of the struct's bytes.
void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

// Combines the fixture with a parameter, so each dialling case gets its own screen.
class CallButtonTest : public CommunicationsViewTest, public ::testing::WithParamInterface<CallCase> {};

// The expected normalisation drops brackets, spaces, hyphens, dots and a "tel:" prefix and keeps a
// leading plus; letters, a line break or an empty phone leave nothing to dial.
TEST_P(CallButtonTest, EmitsTheNormalisedNumber) {
    add(row(3, "Ana", GetParam().phone));
    in.select(QStringLiteral("direct:3"));
    QSignalSpy spy(view.get(), &CommunicationsView::dialRequested);

    // The button's enabled state must agree with whether a click dials.
    EXPECT_EQ(in.callButton()->isEnabled(), GetParam().dialled != nullptr);
    in.callButton()->click();

    if (GetParam().dialled) {
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toString(), QString::fromUtf8(GetParam().dialled));
    } else {
        EXPECT_EQ(spy.count(), 0);
    }
}

// Each case name is its printed name and the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Phones, CallButtonTest,
    ::testing::Values(CallCase{"brackets_spaces_hyphen", "(11) 4000-1234", "1140001234"},
                      CallCase{"tel_uri_with_plus", "tel:+55 11 4000.1234", "+551140001234"},
                      CallCase{"extension", "2001", "2001"}, CallCase{"letters", "ramal 20", nullptr},
                      CallCase{"no_phone", "", nullptr}, CallCase{"line_break", "2001\n", nullptr}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// A click on a button enabled by hand still emits clicked, so the handler itself must find that
// nothing is selected.
TEST_F(CommunicationsViewTest, CallButtonWithoutSelectionEmitsNothing) {
    QSignalSpy spy(view.get(), &CommunicationsView::dialRequested);
    in.callButton()->setEnabled(true); // even if something enabled it
    in.callButton()->click();
    EXPECT_EQ(spy.count(), 0);
}

// While the socket is refused, refresh asks for a new session on every press, not once; the two
// presses must give two signals.
TEST_F(CommunicationsViewTest, RefreshWhileTheSessionIsRefusedAsksForANewSession) {
    signIn();
    in.socketRejected() = true;
    in.updateComposer();
    ASSERT_TRUE(in.refreshButton()->isEnabled());
    QSignalSpy spy(view.get(), &CommunicationsView::sessionExpired);

    in.refreshButton()->click();
    in.refreshButton()->click();
    EXPECT_EQ(spy.count(), 2);

    // With the refusal gone, the same press is an ordinary refresh and emits nothing.
    in.socketRejected() = false;
    in.refreshButton()->click();
    EXPECT_EQ(spy.count(), 2);
}

// ---- composer drafts ----

TEST_F(CommunicationsViewTest, ComposerStoresDraftsOnlyForASelectionWithoutPendingDelivery) {
    signIn();
    // Without a selection, composer changes have no key to be stored under.
    in.composer()->setPlainText(QStringLiteral("sem conversa"));
    EXPECT_TRUE(in.textDrafts().isEmpty());

    add(row(3, "Ana"));
    add(row(4, "Bruno"));
    in.select(QStringLiteral("direct:3"));
    // With a selection, each composer change is stored at once under its key.
    in.composer()->setPlainText(QStringLiteral("para Ana"));
    EXPECT_EQ(in.textDrafts().value(QStringLiteral("direct:3")), QStringLiteral("para Ana"));

    in.deliveryId() = 17; // "para Ana" is on its way
    in.composer()->setPlainText(QStringLiteral("outra coisa"));
    EXPECT_EQ(in.textDrafts().value(QStringLiteral("direct:3")), QStringLiteral("para Ana"));
    // Switching away while the delivery is pending must not overwrite the draft of direct:3 with
    // the new text.
    in.select(QStringLiteral("direct:4"));
    EXPECT_EQ(in.textDrafts().value(QStringLiteral("direct:3")), QStringLiteral("para Ana"));

    // Once the delivery is cleared, edits are stored again for the current selection (direct:4),
    // and switching back and forth restores each draft.
    in.deliveryId() = 0;
    in.composer()->setPlainText(QStringLiteral("para Bruno"));
    in.select(QStringLiteral("direct:3"));
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("para Ana"));
    in.select(QStringLiteral("direct:4"));
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("para Bruno"));
}

TEST_F(CommunicationsViewTest, SelectingTheSameKeyChangesNothing) {
    // Selecting the same key again must not start a new history load or redraw the history.
    add(row(3, "Ana"));
    in.select(QStringLiteral("direct:3"));
    const int messagesGeneration = in.messagesGeneration();
    in.history()->setPlainText(QStringLiteral("histórico"));
    in.select(QStringLiteral("direct:3"));
    EXPECT_EQ(in.messagesGeneration(), messagesGeneration);
    EXPECT_EQ(in.history()->toPlainText(), QStringLiteral("histórico"));
}

// ---- list rendering ----

TEST_F(CommunicationsViewTest, ListIsNewestFirstAndByNameOnContacts) {
    // Two dated rows and one without a date, to check ordering and how each row's second line is
    // chosen.
    RecentConversation older = row(1, "Zé", "2001");
    older.datetime = "2026-12-01T10:00:00Z";
    RecentConversation newer = row(2, "Bia", "2002");
    newer.datetime = "2026-12-02T09:00:00Z";
    newer.unreadCount = 3;
    // 200 characters of preview; the expected row shows 90, so the preview is cut at that length.
    newer.lastMessage = std::string(200, 'x');
    RecentConversation undated = row(3, "Ana");
    add(older);
    add(newer);
    add(undated);

    in.renderList();
    // The unread count follows the name in brackets; a row without a message shows its phone; an
    // undated row comes last and keeps an empty second line.
    EXPECT_EQ(itemTexts(), (QStringList{QStringLiteral("Bia (3)\n") + QString(90, QLatin1Char('x')),
                                        QStringLiteral("Zé\n2001"), QStringLiteral("Ana\n")}));
    EXPECT_EQ(in.conversationList()->item(0)->data(Qt::UserRole).toString(), QStringLiteral("direct:2"));

    // On contacts the order is by name: Ana, Bia, Zé, whatever their dates.
    in.route() = QStringLiteral("/contacts");
    in.renderList();
    EXPECT_EQ(visible(in.conversationList()->item(0)->text()), QStringLiteral("Ana\n"));
    EXPECT_EQ(visible(in.conversationList()->item(2)->text()), QStringLiteral("Zé\n2001"));
}

TEST_F(CommunicationsViewTest, SearchMatchesNamesIgnoringCaseAndPhonesExactly) {
    // Each setText re-renders the list, so the count is read straight after.
    add(row(1, "Maria Souza", "4000-1234"));
    add(row(2, "João", "2001"));
    // "souza" matches "Maria Souza" regardless of case.
    in.searchEdit()->setText(QStringLiteral("souza")); // re-renders through textChanged
    EXPECT_EQ(in.conversationList()->count(), 1);
    // "00-12" matches the phone as written, a substring of "4000-1234", without removing the
    // hyphen.
    in.searchEdit()->setText(QStringLiteral("00-12"));
    EXPECT_EQ(in.conversationList()->count(), 1);
    // Whitespace alone counts as no filter: both rows return.
    in.searchEdit()->setText(QStringLiteral("   "));
    EXPECT_EQ(in.conversationList()->count(), 2);
}

TEST_F(CommunicationsViewTest, HiddenQueueRowLeadsTheSupportListAndCannotBeSelected) {
    // The queue row appears only on the support route and only when tickets are hidden.
    in.route() = QStringLiteral("/support/list");
    add(row(15, "Atendimento 15", "", true));
    in.hiddenQueueCount() = 4;
    in.renderList();
    ASSERT_EQ(in.conversationList()->count(), 2);
    QListWidgetItem* queue = in.conversationList()->item(0);
    EXPECT_EQ(queue->text(), QStringLiteral("Fila de espera: 4 atendimentos aguardando distribuição"));
    // Enabled but not selectable, and without a key, so selecting it can never open a
    // conversation.
    EXPECT_EQ(queue->flags(), Qt::ItemIsEnabled);
    EXPECT_FALSE(queue->data(Qt::UserRole).isValid());
    EXPECT_EQ(in.conversationList()->item(1)->data(Qt::UserRole).toString(), QStringLiteral("support:15"));

    // The same data on the conversations route shows only the ticket.
    in.route() = QStringLiteral("/conversations");
    in.renderList();
    EXPECT_EQ(in.conversationList()->count(), 1);
}

TEST_F(CommunicationsViewTest, RebuildingTheListKeepsTheOpenConversation) {
    add(row(1, "Ana"));
    add(row(2, "Bia"));
    // The second row is made current through the list, so the key comes from the screen's own
    // handling.
    in.renderList();
    in.conversationList()->setCurrentRow(1);
    const QString open = in.selectedKey();
    ASSERT_FALSE(open.isEmpty());
    const int messagesGeneration = in.messagesGeneration();

    // Rebuilding recreates the items; the current item must be set back to the same key without
    // counting as a new selection.
    in.renderList();
    ASSERT_NE(in.conversationList()->currentItem(), nullptr);
    EXPECT_EQ(in.conversationList()->currentItem()->data(Qt::UserRole).toString(), open);
    EXPECT_EQ(in.selectedKey(), open);
    EXPECT_EQ(in.messagesGeneration(), messagesGeneration); // no new selection, no new history request
}

// The waiting-queue row is enabled so that it can be read, and so it can become the current item:
// by a click, the arrow keys, or focus arriving in a list without a current item.
TEST_F(CommunicationsViewTest, WaitingQueueRowNeverClosesTheOpenConversation) {
    signIn();
    // On the support route with tickets hidden, the queue row leads the list.
    view->navigate(QStringLiteral("/support/list"));
    add(row(15, "Cliente", "", true));
    add(row(16, "Outro cliente", "", true));
    in.hiddenQueueCount() = 4;
    in.renderList();
    // Shown at a real size so that mouse clicks, key presses and focus reach real item geometry.
    view->resize(900, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QListWidget* list = in.conversationList();
    ASSERT_EQ(list->count(), 3);
    list->setCurrentRow(1);
    const QString open = in.selectedKey();
    ASSERT_TRUE(open.startsWith(QStringLiteral("support:")));
    in.composer()->setPlainText(QStringLiteral("rascunho"));
    const QString title = in.titleLabel()->text();
    const int messagesGeneration = in.messagesGeneration();
    auto stillOpen = [&](const char* how) {
        EXPECT_EQ(in.selectedKey(), open) << how;
        EXPECT_EQ(in.titleLabel()->text(), title) << how;
        EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("rascunho")) << how;
        EXPECT_EQ(in.messagesGeneration(), messagesGeneration) << how;
    };

    // A click at the centre of the queue row's rectangle, the way a user would press it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    ASSERT_EQ(list->currentRow(), 0); // the click did reach the queue row
    stillOpen("click");

    list->setCurrentRow(1);
    // Up from the first ticket lands on the queue row.
    QTest::keyClick(list, Qt::Key_Up);
    ASSERT_EQ(list->currentRow(), 0);
    stillOpen("arrow key");

    // The open ticket filtered out: the list has no current item, and focus moving into it (Tab)
    // makes the first row current.
    in.searchEdit()->setText(QStringLiteral("zzz"));
    ASSERT_EQ(list->count(), 1);
    ASSERT_EQ(list->currentItem(), nullptr);
    in.searchEdit()->setFocus();
    // Focus-in, which makes the first row current, reaches a widget only in the active window, so
    // the window is activated first.
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    list->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(list->currentRow(), 0);
    stillOpen("focus");
}

TEST_F(CommunicationsViewTest, ServerSuppliedNamesStayPlainText) {
    // Markup in a name must show as its characters, in the title and in the list alike.
    add(row(3, "<b>Ana</b> <img src=x>", "2001"));
    in.renderList();
    in.select(QStringLiteral("direct:3"));
    EXPECT_EQ(in.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(in.titleLabel()->text(), QStringLiteral("<b>Ana</b> <img src=x>"));
    EXPECT_EQ(visible(in.conversationList()->item(0)->text()),
              QStringLiteral("<b>Ana</b> <img src=x>\n2001"));
}

TEST_F(CommunicationsViewTest, ALongNameIsElidedAndNeverSqueezesTheList) {
    // A name of 100 000 characters, far wider than any screen, so its full width would push the
    // list if the title's hint followed it.
    const std::string name(100000, 'N');
    add(row(3, name, "2001"));
    add(row(4, "Bia", "2002"));
    in.renderList();
    view->resize(900, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // The list's width before the long title appears, compared after layout settles.
    const int listWidth = in.conversationList()->width();
    in.select(QStringLiteral("direct:3"));
    // A size change climbs one widget per round of posted layout requests.
    for (int round = 0; round < 10; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(in.titleLabel()->text(), QString::fromStdString(name));
    // The title must be elided inside its column: the list keeps its width and a usable minimum of
    // 200.
    EXPECT_EQ(in.conversationList()->width(), listWidth);
    EXPECT_GE(in.conversationList()->width(), 200);
    EXPECT_LE(in.titleLabel()->geometry().right(), in.titleLabel()->parentWidget()->width());
    // The window's minimum width must not grow past its actual width because of the title.
    EXPECT_LE(view->minimumSizeHint().width(), 900);
}

// A right-to-left override inside one server text must not turn another one around on screen:
// "gnp.exe" must not read as "exe.png".
TEST_F(CommunicationsViewTest, AnOverrideInOneServerTextNeverReordersAnother) {
    signIn();
    // An unterminated right-to-left override at the end of a name; without isolation it would
    // reverse the text that follows it.
    RecentConversation ana = row(3, "Ana\u202E", "2001");
    ana.lastMessage = "gnp.exe";
    add(ana);
    in.renderList();
    // The list's item delegate lays the two lines out as one paragraph.
    const QString item = paintedText(*in.conversationList(), 0);
    // Laid out with the list's font, as the delegate would draw it.
    QTextLayout listLayout(item, in.conversationList()->font());
    listLayout.beginLayout();
    // Very wide lines, so nothing wraps and only the delegate's own separator breaks the text.
    for (QTextLine line = listLayout.createLine(); line.isValid(); line = listLayout.createLine())
        line.setLineWidth(100000);
    listLayout.endLayout();
    EXPECT_TRUE(readsLeftToRight(listLayout, item, QStringLiteral("gnp.exe"))) << "list";

    windows_chat_payload::Message m;
    // Sender 8 is not the signed-in user 7, so the message is drawn as the other person's, with
    // the sender's name.
    m.senderId = 8;
    m.senderName = "Ana\u202E";
    m.content = "veja";
    m.datetime = "hoje";
    windows_chat_payload::Message::Attachment a;
    a.id = 5;
    a.name = "gnp.exe";
    m.attachments.push_back(a);
    in.messages() = {m};
    view->resize(900, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    in.renderMessages();
    QTextDocument* document = in.history()->document();
    // The block that holds the attachment name, after the name that carries the override.
    const QTextBlock block = document->find(QStringLiteral("gnp.exe")).block();
    ASSERT_TRUE(block.isValid());
    document->documentLayout()->blockBoundingRect(block); // lays the block out
    ASSERT_NE(block.layout(), nullptr);
    EXPECT_TRUE(readsLeftToRight(*block.layout(), block.text(), QStringLiteral("gnp.exe"))) << "history";
}

// ---- what leaves the screen ----

// The isolate marks around each server text are the screen's own drawing: keyboard search and
// assistive technology read the rows as shown, without them.
TEST_F(CommunicationsViewTest, RowsAreSearchedAndReadWithoutTheMarksOfTheirIsolates) {
    add(row(1, "Ana", "2001"));
    add(row(2, "Bruno", "2002"));
    add(row(3, "Carla", "2003"));
    in.route() = QStringLiteral("/contacts");
    in.renderList();
    QListWidget* list = in.conversationList();
    ASSERT_EQ(list->count(), 3);
    // First strong isolate and pop directional isolate, the marks the screen puts around each
    // server text.
    const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
    // The delegate shows the line break as a line separator.
    EXPECT_EQ(paintedText(*list, 2),
              QString(fsi + "Carla" + pdi + QChar::LineSeparator + fsi + "2003" + pdi));

    // Keyboard search by "C" must find "Carla" even though the displayed text starts with an
    // isolate mark.
    QTest::keyClick(list, Qt::Key_C);
    ASSERT_NE(list->currentItem(), nullptr);
    EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("direct:3"));

    // Assistive technology reads each row with a plain line break and no marks.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(accessible, nullptr);
    QStringList names;
    for (int i = 0; i < accessible->childCount(); ++i)
        names << accessible->child(i)->text(QAccessible::Name);
    EXPECT_EQ(names, (QStringList{"Ana\n2001", "Bruno\n2002", "Carla\n2003"}));
}

// A copied selection and the text read by assistive technology are the history as shown: without
// the marks the screen put around each server text, with the marks a message holds of its own.
TEST_F(CommunicationsViewTest, TheHistoryIsCopiedAndReadWithoutTheMarksOfItsIsolates) {
    signIn();
    add(row(8, "Ana"));
    // A selection is needed because the composer only takes text once a conversation is open.
    in.select(QStringLiteral("direct:8")); // the composer takes text
    windows_chat_payload::Message first;
    first.senderId = 8;
    first.senderName = "Ana";
    first.datetime = "2026-12-14T10:00:00Z";
    first.content = "bom dia";
    windows_chat_payload::Message second = first;
    // The message holds its own right-to-left isolate, which must stay in the copy.
    second.content = "a\u2067b\u2069c";
    // A paragraph separator of its own breaks the document's paragraph inside the screen's isolate.
    windows_chat_payload::Message third = first;
    // A paragraph separator of its own followed by a left-to-right isolate; the expected copy
    // shows the separator as a line break.
    third.content = "a\u2029\u2066b\u2069c";
    in.messages() = {first, second, third};
    in.renderMessages();
    QTextBrowser* history = in.history();
    // The expected copy: sender line and content line per message, the screen's marks removed,
    // each message's own marks kept.
    const QString whole = QStringLiteral("Ana 2026-12-14T10:00:00Z\nbom dia\nAna 2026-12-14T10:00:00Z\na") +
                          QChar(0x2067) + QStringLiteral("b") + QChar(0x2069) +
                          QStringLiteral("c\nAna 2026-12-14T10:00:00Z\na\n") + QChar(0x2066) +
                          QStringLiteral("b") + QChar(0x2069) + QStringLiteral("c");

    QClipboard* clipboard = QGuiApplication::clipboard();
    // Cleared first, so an old clipboard value cannot satisfy the check.
    clipboard->clear();
    history->selectAll();
    QTest::keyClick(history, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), whole);

    // A selection that starts and ends inside server texts.
    QTextCursor part = history->document()->find(QStringLiteral("na"));
    // From "na" inside the first "Ana" to the end of "bom": both ends fall inside texts that the
    // screen isolated.
    part.setPosition(history->document()->find(QStringLiteral("bom")).selectionEnd(),
                     QTextCursor::KeepAnchor);
    history->setTextCursor(part);
    QTest::keyClick(history, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("na 2026-12-14T10:00:00Z\nbom"));

    // Pasted into the composer, it is what goes out.
    in.composer()->clear();
    // Pasting what was copied gives the same text, so nothing hidden is sent along with a reply.
    QTest::keyClick(in.composer(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(in.composer()->toPlainText(), QStringLiteral("na 2026-12-14T10:00:00Z\nbom"));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(history);
    ASSERT_NE(accessible, nullptr);
    // The Value the accessibility interface reports equals the copied text.
    EXPECT_EQ(accessible->text(QAccessible::Value), whole);
    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->characterCount(), whole.size());
    EXPECT_EQ(text->text(0, text->characterCount()), whole);
    // Offsets count what is read: "bom" starts after "Ana <time>\n".
    text->setSelection(0, 25, 28);
    // setSelection(0, 25, 28) uses read offsets: "Ana " is 4, the timestamp 20 and the line break
    // 1, so 25, and "bom" adds 3; the cursor must map them past the hidden marks onto document
    // positions.
    EXPECT_EQ(history->textCursor().selectedText(), QStringLiteral("bom"));
    int start = -1, end = -1;
    // Reading the selection back must give the same read offsets, not document positions.
    text->selection(0, &start, &end);
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(25, 28));
}

// ---- history ----

windows_chat_payload::Message message(int sender, const std::string& content,
                                      std::vector<std::string> attachmentNames = {}) {
    // One message from the given sender with a fixed name and time, as the history renders it.
    windows_chat_payload::Message m;
    m.senderId = sender;
    m.senderName = "Ana";
    m.content = content;
    m.datetime = "2026-12-14T10:00:00Z";
    for (const std::string& name : attachmentNames) {
        windows_chat_payload::Message::Attachment a;
        // Ids are 100 times the sender plus the position, so sender 8 gives 800, 801, and
        // attachments in one test do not share ids.
        a.id = int(m.attachments.size()) + 100 * sender;
        a.name = name;
        m.attachments.push_back(a);
    }
    return m;
}

TEST_F(CommunicationsViewTest, HistoryShowsMessagesAndNumbersTheirAttachments) {
    signIn(); // chat user 7
    in.messages() = {message(7, "bom dia"), message(8, "segue <anexo>", {"a.pdf", "b.ogg"}),
                     message(8, "e mais um", {"c.png"})};
    in.renderMessages();
    const QString text = visible(in.history()->toPlainText());
    // The signed-in user's messages (sender 7) are shown as "Você".
    EXPECT_TRUE(text.contains(QStringLiteral("Você"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("segue <anexo>"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("📎 c.png — Baixar"))) << text.toStdString();
    // Link keys number attachments across the whole history, 0, 1, 2, not per message.
    EXPECT_EQ(in.attachmentLinks().keys(), (QStringList{"0", "1", "2"}));
    EXPECT_EQ(in.attachmentLinks().value(QStringLiteral("2")).name, "c.png");
    // The anchor of each attachment holds its key, which the screen maps back through
    // attachmentLinks.
    EXPECT_TRUE(in.history()->toHtml().contains(QStringLiteral("kalto-attachment:2")));

    // Links belong to the last rendering only.
    in.messages() = {message(8, "só um", {"d.txt"})};
    in.renderMessages();
    EXPECT_EQ(in.attachmentLinks().keys(), (QStringList{"0"}));
    EXPECT_EQ(in.attachmentLinks().value(QStringLiteral("0")).name, "d.txt");

    in.messages().clear();
    in.renderMessages();
    // An empty history shows a notice instead of a blank view, and no links remain.
    EXPECT_EQ(in.history()->toPlainText(), QStringLiteral("Esta conversa ainda não tem mensagens."));
    EXPECT_TRUE(in.attachmentLinks().isEmpty());
}

TEST_F(CommunicationsViewTest, RenderingKeepsTheScrollPosition) {
    signIn();
    view->resize(900, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Long enough that the view lays it out in steps: each step covers at most 200 000 characters.
    const std::string text(100, 'x');
    // 4000 messages of about 104 characters give more than 400 000 characters, enough for several
    // layout steps.
    for (int i = 0; i < 4000; ++i)
        in.messages().push_back(message(8, std::to_string(i) + text));
    in.renderMessages();
    ASSERT_GT(in.history()->document()->characterCount(), 400000);
    QScrollBar* bar = in.history()->verticalScrollBar();
    // pageCount forces the whole document to be laid out, so the scroll range reflects its full
    // height.
    in.history()->document()->pageCount(); // the whole document laid out
    // QTRY_VERIFY keeps processing events, since the scroll range is updated by the layout after
    // the fact.
    QTRY_VERIFY(bar->maximum() > 100000);

    // 0.6 is mid-history and 0.99 near the bottom; in both cases a new message must leave the
    // reader where they were rather than jump to the end.
    for (const double share : {0.6, 0.99}) {
        bar->setValue(int(bar->maximum() * share));
        const int position = bar->value();
        in.messages().push_back(message(8, "nova"));
        in.renderMessages();
        EXPECT_EQ(bar->value(), position) << share;
    }
    // At the top, a re-render must also keep the value 0.
    bar->setValue(0);
    in.renderMessages();
    EXPECT_EQ(bar->value(), 0);
}

// ---- media ----

TEST_F(CommunicationsViewTest, PlayerAndRecorderAreMadeAtFirstUse) {
    add(row(3, "Ana"));
    add(row(4, "Bia"));
    in.select(QStringLiteral("direct:3")); // stops a preview that does not exist
    in.select(QStringLiteral("direct:4"));
    // A clear before any use must not create the objects either.
    view->clear();
    EXPECT_FALSE(in.mediaCreated());

    // The first call creates the player as a child of the screen, and a second call returns the
    // same object.
    PreviewPlayback* player = in.previewPlayer();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->parent(), view.get());
    EXPECT_EQ(in.previewPlayer(), player);
    // Creating the player does not create the recorder; each is made on its own first use.
    EXPECT_EQ(in.recorder(), nullptr);

    VoiceRecorder* recorder = in.audioRecorder();
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(recorder->parent(), view.get());
    EXPECT_EQ(in.audioRecorder(), recorder);

    // A sign-out keeps them for the next account.
    view->clear();
    EXPECT_EQ(in.player(), player);
    EXPECT_EQ(in.recorder(), recorder);
}

// ---- clear ----

// Every readable property of the screen's widgets and timers and of anything else parented to the
// screen itself (a leftover reply, socket or media object), one line each, in tree order. The
// text documents' own internals and object addresses differ between any two screens and are left
// out, as are layout hints; an icon counts by its sizes.
QStringList objectState(QObject* root) {
    // One line per property, each prefixed by the object's position in the list, so a missing or
    // extra object shifts the lines and shows in the difference.
    QStringList state;
    QList<QObject*> objects;
    // findChildren is recursive; the filter keeps widgets, timers and direct children of the root,
    // which leaves out objects owned by other children.
    for (QObject* object : root->findChildren<QObject*>()) {
        if (object->isWidgetType() || qobject_cast<QTimer*>(object) || object->parent() == root)
            objects << object;
    }
    for (qsizetype n = 0; n < objects.size(); ++n) {
        const QMetaObject* meta = objects[n]->metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // Addresses, and hints that layout passes derive from the content compared here.
            if (property.metaType().flags() & QMetaType::PointerToQObject ||
                QByteArrayList{"sizeHint", "minimumSizeHint", "pageStep"}.contains(property.name()))
                continue;
            // Read through the meta-object, so a property added to any widget class is compared
            // without changes here.
            const QVariant value = property.read(objects[n]);
            QString line;
            QDebug d(&line);
            // nospace keeps the prefix compact, and the class name tells which object a differing
            // line belongs to.
            d.nospace() << n << ' ' << meta->className() << '.' << property.name() << " = ";
            if (value.metaType() == QMetaType::fromType<QIcon>())
                d << value.value<QIcon>().availableSizes();
            else
                d << value;
            state << line;
        }
    }
    return state;
}

// The lines that differ, for a readable failure.
std::string difference(const QStringList& cleared, const QStringList& fresh) {
    std::string out;
    // Runs to the longer list; value(i) gives an empty string past the end, so an extra line shows
    // against an empty partner.
    for (qsizetype i = 0; i < std::max(cleared.size(), fresh.size()); ++i) {
        const QString a = cleared.value(i), b = fresh.value(i);
        if (a != b)
            out += "cleared: " + a.toStdString() + "\n  fresh: " + b.toStdString() + "\n";
    }
    return out;
}

TEST_F(CommunicationsViewTest, ClearedScreenEqualsAFreshOne) {
    // An account that used everything the screen keeps per account.
    signIn();
    view->navigate(QStringLiteral("/support/list"));
    in.sessionId() = QStringLiteral("sessao");
    in.sessionCookie() = "s:cookie";
    in.isAttendant() = true;
    in.attendantStatus() = 0;
    in.presenceLoading() = true;
    in.queueWaiting() = 3;
    in.hiddenQueueCount() = 2;
    in.lockedSupportIds() = {15};
    add(row(15, "Cliente", "2001", true));
    add(row(3, "Ana", "2002"));
    in.renderList();
    in.select(QStringLiteral("direct:3"));
    in.composer()->setPlainText(QStringLiteral("rascunho de Ana"));
    in.select(QStringLiteral("support:15"));
    // Typed with keyClicks rather than set, so the composer gets undo steps that the clear must
    // also drop.
    QTest::keyClicks(in.composer(), QStringLiteral("rascunho do ticket"));
    in.attachmentDrafts().insert(
        QStringLiteral("support:15"),
        {QStringLiteral("nota.ogg"), QStringLiteral("audio/ogg"), QByteArray(10, 'a')});
    in.messages() = {message(8, "olá", {"a.pdf"})};
    in.renderMessages();
    in.olderButton()->show();
    // Typing into the search box also leaves undo steps and filters the list.
    QTest::keyClicks(in.searchEdit(), QStringLiteral("cli"));
    in.presenceCombo()->setCurrentIndex(2);
    in.deliveryId() = 9;
    in.deliveryKey() = QStringLiteral("support:15");
    in.actionBusy() = true;
    in.attachmentConfirmed() = false;
    in.textConfirmed() = true;
    in.listLoading() = true;
    in.messagesLoading() = true;
    in.socketRejected() = true;
    in.reconnectDelay() = 40000;
    // All four timers running, so the clear must stop each.
    for (QTimer* t : {in.refreshTimer(), in.deliveryTimer(), in.watchdogTimer(), in.reconnectTimer()})
        t->start();
    // fail writes both status lines, which a fresh screen leaves at their signed-out texts.
    in.fail(QStringLiteral("falhou"));
    in.updateComposer();

    view->clear();

    // A screen built in place, with the same route set, to compare against.
    CommunicationsView fresh;
    CommunicationsViewInspector f{fresh};
    fresh.navigate(QStringLiteral("/support/list")); // the route outlives a sign-out

    // Members first, then widgets; either failure prints the differing text.
    EXPECT_EQ(in.members().toStdString(), f.members().toStdString());
    EXPECT_EQ(difference(objectState(view.get()), objectState(&fresh)), "");
    // Not properties, and each would hand the last account's text back.
    EXPECT_FALSE(in.composer()->document()->isUndoAvailable());
    EXPECT_FALSE(in.searchEdit()->isUndoAvailable());

    // The next account opens the same conversations and sees nothing of the last one.
    for (CommunicationsViewInspector* screen : {&in, &f}) {
        screen->chatUserId() = QStringLiteral("8");
        screen->socketAuthenticated() = true;
        screen->conversations().insert(QStringLiteral("support:15"), row(15, "Cliente", "2001", true));
        screen->conversations().insert(QStringLiteral("direct:3"), row(3, "Ana", "2002"));
        screen->renderList();
        screen->select(QStringLiteral("direct:3"));
        screen->select(QStringLiteral("support:15"));
        screen->renderMessages();
    }
    EXPECT_EQ(in.members().toStdString(), f.members().toStdString());
    EXPECT_EQ(difference(objectState(view.get()), objectState(&fresh)), "");
    // Neither the composer nor the draft line may bring back the last account's text.
    EXPECT_TRUE(in.composer()->toPlainText().isEmpty());
    EXPECT_TRUE(in.draftLabel()->text().isEmpty());
}

// ---- control state ----

TEST_F(CommunicationsViewTest, SendFollowsTextLengthAndDraft) {
    signIn();
    add(row(3, "Ana"));
    in.select(QStringLiteral("direct:3"));
    // An open conversation enables the composer, but sending needs text or a draft.
    EXPECT_TRUE(in.composer()->isEnabled());
    EXPECT_FALSE(in.sendButton()->isEnabled());

    // Text made only of spaces and line breaks is not sendable.
    in.composer()->setPlainText(QStringLiteral("  \n "));
    EXPECT_FALSE(in.sendButton()->isEnabled());
    in.attachmentDrafts().insert(
        QStringLiteral("direct:3"),
        {QStringLiteral("nota.ogg"), QStringLiteral("audio/ogg"), QByteArray(1500, 'a')});
    in.updateComposer();
    EXPECT_TRUE(in.sendButton()->isEnabled());
    // 1500 bytes reads as 2 KB, so the size is not truncated down to 1.
    EXPECT_EQ(in.draftLabel()->text(), QStringLiteral("nota.ogg · 2 KB"));
    EXPECT_TRUE(in.previewButton()->isEnabled());
    in.attachmentDrafts().clear();

    // 16 000 characters are the most that can be sent: one more disables sending.
    in.composer()->setPlainText(QString(16001, QLatin1Char('a')));
    EXPECT_FALSE(in.sendButton()->isEnabled());
    in.composer()->setPlainText(QString(16000, QLatin1Char('a')));
    EXPECT_TRUE(in.sendButton()->isEnabled());

    // A recording in progress for the open conversation: only the record button, to stop it, and
    // discard stay enabled.
    in.recordingKey() = QStringLiteral("direct:3");
    in.updateComposer();
    EXPECT_FALSE(in.sendButton()->isEnabled());
    EXPECT_FALSE(in.attachButton()->isEnabled());
    EXPECT_TRUE(in.recordButton()->isEnabled());
    EXPECT_TRUE(in.discardButton()->isEnabled());
    in.recordingKey().clear();

    // A pending delivery disables editing and every way of sending more.
    in.deliveryId() = 5;
    in.updateComposer();
    for (QWidget* w : std::initializer_list<QWidget*>{in.composer(), in.sendButton(), in.attachButton(),
                                                      in.recordButton()})
        EXPECT_FALSE(w->isEnabled());
}

// One ticket case: the state, whether the queue locks it, the expected caption and which buttons
// are enabled.
struct TicketCase {
    const char* name;
    int state;
    bool locked;
    const char* caption;
    bool claimable;
    bool finishable;
};

void PrintTo(const TicketCase& c, std::ostream* os) {
    *os << c.name;
}

class TicketButtonsTest : public CommunicationsViewTest, public ::testing::WithParamInterface<TicketCase> {};

// Each ticket state decides the claim caption, the enabled buttons, the composer and the tool tip.
TEST_P(TicketButtonsTest, FollowTheTicketState) {
    const TicketCase& c = GetParam();
    signIn();
    in.route() = QStringLiteral("/support/list");
    add(row(345, "Cliente", "", true, c.state));
    if (c.locked)
        in.lockedSupportIds() = {345};
    in.select(QStringLiteral("support:345"));

    EXPECT_FALSE(in.claimButton()->isHidden());
    EXPECT_EQ(in.claimButton()->text(), QString::fromUtf8(c.caption));
    EXPECT_EQ(in.claimButton()->isEnabled(), c.claimable);
    EXPECT_EQ(in.finishButton()->isEnabled(), c.finishable);
    EXPECT_EQ(in.transferButton()->isEnabled(), c.finishable);
    // Only a finished ticket, state 2, disables the composer.
    EXPECT_EQ(in.composer()->isEnabled(), c.state != 2);
    // The tool tip explains a disabled claim: the lock takes precedence over the finished state,
    // and a claimable ticket has none.
    if (c.locked)
        EXPECT_EQ(in.claimButton()->toolTip(),
                  QStringLiteral("A fila usa distribuição automática. Use Assumir próximo."));
    else if (c.state == 2)
        EXPECT_TRUE(
            in.claimButton()->toolTip().startsWith(QStringLiteral("Este atendimento foi encerrado.")));
    else
        EXPECT_TRUE(in.claimButton()->toolTip().isEmpty());
}

// States 0 waiting, 1 in attendance, 2 finished and 8 resumable, plus a waiting ticket locked by
// the queue.
INSTANTIATE_TEST_SUITE_P(States, TicketButtonsTest,
                         ::testing::Values(TicketCase{"waiting", 0, false, "Assumir", true, true},
                                           TicketCase{"in_attendance", 1, false, "Assumir", false, true},
                                           TicketCase{"finished", 2, false, "Finalizado", false, false},
                                           TicketCase{"resumable", 8, false, "Retomar", true, true},
                                           TicketCase{"locked_by_queue", 0, true, "Assumir", false, true}),
                         [](const ::testing::TestParamInfo<TicketCase>& info) {
                             return std::string(info.param.name);
                         });

// An attendant with a waiting queue, an open ticket and text ready, so every control starts
// enabled.
TEST_F(CommunicationsViewTest, RefusedSessionLeavesOnlyRefreshEnabled) {
    signIn();
    in.isAttendant() = true;
    in.attendantStatus() = 0;
    in.queueWaiting() = 3;
    in.route() = QStringLiteral("/support/list");
    add(row(5, "Cliente", "", true, 0));
    in.select(QStringLiteral("support:5"));
    in.composer()->setPlainText(QStringLiteral("oi"));
    ASSERT_TRUE(in.claimNextButton()->isEnabled());
    ASSERT_TRUE(in.sendButton()->isEnabled());

    // A refused session leaves refresh enabled, the only way to ask for a new session.
    in.socketRejected() = true;
    in.updateComposer();
    EXPECT_TRUE(in.refreshButton()->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{
             in.sendButton(), in.claimNextButton(), in.attachButton(), in.recordButton(), in.discardButton(),
             in.previewButton(), in.claimButton(), in.finishButton(), in.transferButton(),
             in.presenceCombo()})
        EXPECT_FALSE(w->isEnabled()) << w->property("text").toString().toStdString();
}

TEST_F(CommunicationsViewTest, FailWritesBothStatusLines) {
    // The failure text goes to the header and to the status line alike.
    in.fail(QStringLiteral("Não foi possível carregar os dados do Chat."));
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("Não foi possível carregar os dados do Chat."));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Não foi possível carregar os dados do Chat."));
}

TEST_F(CommunicationsViewTest, ClearReturnsToSignedOutButKeepsTheRoute) {
    signIn();
    view->navigate(QStringLiteral("/support/list"));
    add(row(3, "Ana", "2001"));
    in.renderList();
    in.select(QStringLiteral("direct:3"));
    in.composer()->setPlainText(QStringLiteral("rascunho"));
    in.fail(QStringLiteral("falhou"));
    in.refreshTimer()->start();
    // clear must advance the generation by exactly one.
    const int generation = in.generation();

    view->clear();

    // The route stays, so the next sign-in opens on the same screen; everything else tied to the
    // account goes.
    EXPECT_EQ(in.route(), QStringLiteral("/support/list"));
    EXPECT_EQ(in.generation(), generation + 1);
    EXPECT_TRUE(in.chatUserId().isEmpty());
    EXPECT_TRUE(in.selectedKey().isEmpty());
    EXPECT_TRUE(in.conversations().isEmpty());
    EXPECT_TRUE(in.textDrafts().isEmpty());
    EXPECT_EQ(in.conversationList()->count(), 0);
    EXPECT_TRUE(in.composer()->toPlainText().isEmpty());
    EXPECT_FALSE(in.refreshTimer()->isActive());
    EXPECT_FALSE(in.callButton()->isEnabled());
    EXPECT_FALSE(in.refreshButton()->isEnabled());
    EXPECT_TRUE(in.statusLabel()->text().isEmpty());
    EXPECT_EQ(in.titleLabel()->text(), QStringLiteral("Selecione uma conversa"));
    EXPECT_EQ(in.headerLabel()->text(),
              QStringLiteral("Entre na sua conta para acessar Conversas e Atendimento."));
}

// ---- chatText ----

struct ChatTextCase {
    // One case for chatText: the JSON, the keys tried in order and the expected text.
    const char* name;
    const char* json;
    QList<QString> keys;
    const char* expected; // nullptr: a null string
};

void PrintTo(const ChatTextCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatTextTest : public ::testing::TestWithParam<ChatTextCase> {};

// chatText reads only top-level members, in key order, and returns a null string when none
// qualifies.
TEST_P(ChatTextTest, ReadsTheFirstUsableTopLevelMember) {
    const ChatTextCase& c = GetParam();
    const QJsonObject object = QJsonDocument::fromJson(QByteArray(c.json)).object();
    const QString text = chatText(object, c.keys);
    if (c.expected) {
        // A found text must be non-null even when it is empty, so null and empty are told apart.
        EXPECT_FALSE(text.isNull());
        EXPECT_EQ(text, QString::fromUtf8(c.expected));
    } else {
        EXPECT_TRUE(text.isNull()) << text.toStdString();
    }
}

// The order matters: "id" is tried before "supportId".
const QList<QString> kIdKeys = {QStringLiteral("id"), QStringLiteral("supportId")};

// An empty string passes to the next key, but any number ends the search: zero reads "0", a
// fraction or a value beyond 64 bits reads "0", and a whole number above the double range is
// printed exactly.
INSTANTIATE_TEST_SUITE_P(
    Aliases, ChatTextTest,
    ::testing::Values(
        ChatTextCase{"string_first_key", R"({"id":"12","supportId":"99"})", kIdKeys, "12"},
        ChatTextCase{"empty_string_passes_to_next", R"({"id":"","supportId":7})", kIdKeys, "7"},
        ChatTextCase{"fraction_reads_zero", R"({"id":2.5,"supportId":7})", kIdKeys, "0"},
        ChatTextCase{"zero_number_ends_search", R"({"id":0,"supportId":"7"})", kIdKeys, "0"},
        ChatTextCase{"negative_number", R"({"id":-42})", kIdKeys, "-42"},
        ChatTextCase{"large_whole_number", R"({"id":9007199254740993})", kIdKeys, "9007199254740993"},
        ChatTextCase{"beyond_64_bits_reads_zero", R"({"id":1e30})", kIdKeys, "0"},
        ChatTextCase{"bool_null_array_object_skipped",
                     R"({"a":true,"b":null,"c":[1],"d":{"id":"x"},"e":"ok"})",
                     {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                      QStringLiteral("e")},
                     "ok"},
        ChatTextCase{"nested_key_not_searched", R"({"data":{"id":"5"}})", kIdKeys, nullptr},
        ChatTextCase{"keys_are_case_sensitive", R"({"ID":"5"})", kIdKeys, nullptr},
        ChatTextCase{"blank_text_is_kept", R"({"id":"  "})", kIdKeys, "  "},
        ChatTextCase{"status_false_is_no_text", R"({"status":false})", {QStringLiteral("status")}, nullptr},
        ChatTextCase{"no_keys", R"({"id":"5"})", {}, nullptr}),
    [](const ::testing::TestParamInfo<ChatTextCase>& info) { return std::string(info.param.name); });

// The support flag decides the key over the group flag, and a row with neither flag is direct.
TEST(ChatKey, SupportFlagWinsOverGroup) {
    RecentConversation r = row(15, "x");
    EXPECT_EQ(chatKey(r), QStringLiteral("direct:15"));
    r.isGroup = true;
    EXPECT_EQ(chatKey(r), QStringLiteral("group:15"));
    r.isSupport = true;
    EXPECT_EQ(chatKey(r), QStringLiteral("support:15"));
}

} // namespace
} // namespace kalto::linux_app
