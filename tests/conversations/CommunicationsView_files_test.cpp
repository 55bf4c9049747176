// The conversations screen's support-ticket actions, attachment downloads and attachment drafts
// against the chat platform of the local HTTPS fake of the provider (tests/peers/provider: lib/chat.js
// for the lists, lib/support-actions.js for the ticket actions, lib/attachments.js for storage) on
// port 443 of the private network namespace, where the provider's host names map to loopback. The
// tests press the screen's buttons, answer its dialogs as a user would and read what it shows,
// what it saved and what the platform received.

#include "CommunicationsView.h"

#include "ChatPlatformFake.h"
#include "ProviderEnvironment.h"
#include "ProviderFake.h"
#include "kalto_build_config.h"
#include "qt_print.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace kalto::linux_app {

// Reaches what no control shows: the state the attendant's availability and the history would set
// (their loading is not part of these tests), the draft store and the upload of a delivery.
struct CommunicationsViewInspector {
    // Refers to the view the fixture builds and never owns it, so it is only usable while that
    // view lives; TearDown resets the view before the fixture's members go.
    CommunicationsView& v;

    // Returned by reference, so tests can read the loaded rows under keys such as "support:5",
    // "direct:3" or "group:42", which select and the other helpers take.
    QMap<QString, windows_chat_payload::RecentConversation>& conversations() { return v.conversations; }
    const QString& chatUserId() const { return v.chatUserId; }
    bool listLoading() const { return v.listLoading; }
    bool actionBusy() const { return v.actionBusy; }
    // Together with listLoading and downloads this is what FilesTest::idle waits on; a reply still
    // counted here means the view has a request in flight.
    qsizetype pending() const { return v.pendingReplies.size(); }
    qsizetype downloads() const { return v.downloads.size(); }
    const QString& selectedKey() const { return v.selectedKey; }
    void select(const QString& key) { v.select(key); }
    QLabel* headerLabel() { return v.headerLabel; }
    QLabel* statusLabel() { return v.statusLabel; }
    QLabel* draftLabel() { return v.draftLabel; }
    QPushButton* claimButton() { return v.claimButton; }
    QPushButton* finishButton() { return v.finishButton; }
    QPushButton* transferButton() { return v.transferButton; }
    QPushButton* claimNextButton() { return v.claimNextButton; }
    QPushButton* refreshButton() { return v.refreshButton; }
    QPushButton* attachButton() { return v.attachButton; }
    QPushButton* discardButton() { return v.discardButton; }
    QTextBrowser* history() { return v.history; }
    // Runs the action without its button, so it can be checked even where the button is disabled;
    // the tests pass 1 for take or resume and 2 for finish.
    void changeSupportState(int target) { v.changeSupportState(target); }
    // Sets the attendant fields and then calls updateComposer, so the claim-next button reflects
    // them at once; the tests check whether it is enabled right after this call.
    void beAvailableAttendant(int waiting) {
        v.isAttendant = true;
        v.attendantStatus = 0;
        v.queueWaiting = waiting;
        v.updateComposer();
    }
    // The key is what follows "kalto-attachment:" in a history anchor, so a link clicked with that
    // key finds this attachment.
    void addAttachmentLink(const QString& key, const windows_chat_payload::Message::Attachment& attachment) {
        v.attachmentLinks.insert(key, attachment);
    }
    QMap<QString, CommunicationsView::AttachmentDraft>& drafts() { return v.attachmentDrafts; }
    void stageFile(const QString& path) { v.stageFile(path); }
    int& deliveryId() { return v.deliveryId; }
    bool& attachmentConfirmed() { return v.attachmentConfirmed; }
    // Both the row and the draft come through QMap::value, so a missing key gives
    // default-constructed values rather than a failure; clientId is matched against deliveryId by
    // the tests that call this.
    void upload(int clientId, const QString& key) {
        v.uploadAttachment(clientId, v.conversations.value(key), v.attachmentDrafts.value(key));
    }
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::CommunicationsView;
using kalto::linux_app::CommunicationsViewInspector;
using kalto::test::ChatPlatformFake;
using kalto::test::ProviderFake;
using Attachment = kalto::windows_chat_payload::Message::Attachment;

// The chat and content hosts come from the build configuration; the outside host is the one extra
// name given to the provider environment, so redirects to it can reach the fake.
const QString kChatHost = QString::fromUtf8(kalto::build::kChatHost);
const QString kCdnHost = QString::fromUtf8(kalto::build::kCdnHost);
const QString kOutsideHost = QStringLiteral(KALTO_TEST_OUTSIDE_HOST);
// Sent inside the session payload's cookie and registered with acceptSession in resetPlatform, so
// both must carry the same value for the platform to accept the session.
const QString kCookie = QStringLiteral("s%3Aone.sig");
// The view's user-facing texts are compared exactly, so any change of wording in the view has to
// be copied here.
const QString kNotConfirmed =
    QStringLiteral("A alteração não foi confirmada. Atualize o atendimento antes de tentar novamente.");
const QString kListFailed =
    QStringLiteral("Não foi possível carregar os dados do Chat. Clique em Atualizar para tentar novamente.");
const QString kNoTargets = QStringLiteral("Nenhum destino disponível. Atualize e verifique suas permissões.");
const QString kSaved = QStringLiteral("Anexo salvo.");
const QString kRefused = QStringLiteral("Download não autorizado ou redirecionamento inválido.");
const QString kSaveFailed = QStringLiteral("Não foi possível salvar o anexo.");
const QString kUnreadable = QStringLiteral("Escolha um arquivo legível de até 20 MB.");
const QString kUploadUnconfirmed = QStringLiteral(
    "Anexo sem confirmação. Confira o histórico antes de reenviar; arquivo e texto preservados.");

// Filled in by ProviderEnvironment before any test runs; each fixture dereferences it while it is
// being constructed and asserts it in SetUp.
ProviderFake* provider = nullptr;

// Registered during static initialisation so that it precedes RUN_ALL_TESTS; googletest takes
// ownership of the environment object.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider, {kOutsideHost}));

// chatUserId is a JSON number here, yet signIn expects the view to hold it as the text "7";
// tovuSessionId matches both acceptSession and the tovusessionid header checked on downloads.
QJsonObject sessionPayload() {
    QJsonObject chat{{"chatUserId", 7},
                     {"tovuSessionId", "sid-1"},
                     {"tovuSessionCookie",
                      QString(QStringLiteral("connect.sid=") + kCookie + QStringLiteral("; Path=/"))}};
    // Tokens and SIP fields are present so the payload has the shape setSession reads; only the
    // chat preferences matter to these tests.
    return QJsonObject{{"access_token", "at-1"},
                       {"refresh_token", "rt-1"},
                       {"linuxSipUser", "1001"},
                       {"linuxSipPassword", "sip-secret"},
                       {"preferences", QJsonObject{{"chat", chat}}}};
}

// The fake records each body as a JSON string; a body that is empty or not a JSON object parses to
// a null document, so this returns an empty object instead of failing.
QJsonObject bodyOf(const QJsonValue& request) {
    return QJsonDocument::fromJson(request.toObject().value("body").toString().toUtf8()).object();
}

// Repeats a 16-byte block and then cuts it to size: for 40 the loop builds 48 bytes and truncation
// leaves 40; for 0 it returns an empty array.
QByteArray pattern(qint64 size) {
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += "0123456789abcdef";
    bytes.truncate(size);
    return bytes;
}

// Answers the modal dialogs the screen opens, in order, one action each, as a user would.
class Dialogs : public QObject {
public:
    using Action = std::function<void(QWidget*)>;
    // A 10 ms timer polls for the active modal widget, so it keeps firing inside the nested event
    // loop a dialog's exec runs while the view's click is blocked.
    explicit Dialogs(std::vector<Action> actions) : actions(std::move(actions)) {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            QWidget* dialog = QApplication::activeModalWidget();
            // Skips when no dialog is open, when the open dialog was already answered and is still
            // closing, and once every action has been used; later dialogs are then left for the
            // test to notice.
            if (!dialog || dialog == last || next >= this->actions.size())
                return;
            last = dialog;
            // Each action runs once, in order, against the next new dialog, so the vector's order
            // must match the order in which the view opens its dialogs.
            this->actions[next++](dialog);
        });
        timer.start();
    }
    // The number of dialogs answered so far; tests compare it with 0 to prove that no dialog
    // opened at all.
    size_t answered() const { return next; }

private:
    std::vector<Action> actions;
    size_t next = 0;
    // QPointer turns null when the answered dialog is deleted, so a later dialog created at the
    // same address is not mistaken for it.
    QPointer<QWidget> last;
    QTimer timer;
};

// Captures the message box's title, text and format before clicking, because clicking closes it;
// buttons are matched by their exact visible caption.
Dialogs::Action press(const QString& caption, QString* title = nullptr, QString* text = nullptr,
                      Qt::TextFormat* format = nullptr) {
    return [=](QWidget* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            if (title)
                *title = box->windowTitle();
            if (text)
                *text = box->text();
            if (format)
                *format = box->textFormat();
        }
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
            if (button->text() == caption) {
                button->click();
                return;
            }
        // With no matching button, the failure is recorded and the dialog closed, so its exec
        // returns and the test goes on instead of hanging.
        ADD_FAILURE() << "no button " << caption.toStdString();
        dialog->close();
    };
}

// Expects an input dialog, records every item it offered and accepts with label as the chosen
// text; any other dialog is a fatal failure inside this action only.
Dialogs::Action choose(const QString& label, QStringList* offered) {
    return [=](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        ASSERT_NE(input, nullptr);
        *offered = input->comboBoxItems();
        input->setTextValue(label);
        input->accept();
    };
}

// Picks `path` in a file dialog; `proposed` receives the file the dialog offered first.
Dialogs::Action pickFile(const QString& path, QString* title = nullptr, QString* proposed = nullptr) {
    // `proposed` is read from the first selected file before the name is typed over it, so it
    // holds the name the view suggested.
    return [=](QWidget* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        ASSERT_NE(files, nullptr);
        if (title)
            *title = files->windowTitle();
        if (proposed)
            *proposed = QFileInfo(files->selectedFiles().value(0)).fileName();
        // Typed, as a user would: a selection could still be moved by the folder view loading.
        auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(path);
        // Queued: a confirmation it opens must find this timer free again.
        QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
    };
}

class FilesTest : public ::testing::Test {
protected:
    // resetPlatform calls the virtual arrange; this is safe in SetUp, which runs after the derived
    // fixture is fully constructed.
    void SetUp() override {
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(folder.isValid());
        resetPlatform();
    }
    void TearDown() override {
        // Destroys the view before the other members, so its pending requests and dialogs go away
        // while the provider still exists; diagnostics are printed only for failing tests.
        view.reset();
        if (HasFailure())
            std::cerr << provider->diagnostics().toStdString();
    }

    // Back to a fresh platform holding the fixture's rows again.
    void resetPlatform() {
        // An ASSERT here leaves only this helper, not the calling test, so a failed reset shows as
        // a failure while the test keeps running.
        ASSERT_TRUE(provider->reset());
        ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
        // A socket that opens and stays silent: the reloads that an authenticated socket starts
        // would mix with the requests these tests read.
        ASSERT_TRUE(chat.socket("config", {{"mode", "raw"}}));
        arrange();
    }
    virtual void arrange() {}

    // Waits up to 15 seconds for the list load, pending replies and downloads all to reach zero;
    // it returns false on timeout, which callers assert.
    bool idle() {
        return QTest::qWaitFor([&] { return !in.listLoading() && in.pending() == 0 && in.downloads() == 0; },
                               15000);
    }

    // The route is set before the session, so the first load after signing in is for that route;
    // the list then has to finish loading before the test continues.
    void signIn(const QString& route) {
        view->navigate(route);
        view->setSession(sessionPayload());
        ASSERT_EQ(in.chatUserId(), QStringLiteral("7"));
        ASSERT_TRUE(idle());
    }

    // Fails with the key in the message when the loaded list has no such row, rather than
    // selecting nothing without any sign.
    void selectRow(const QString& key) {
        ASSERT_TRUE(in.conversations().contains(key)) << key.toStdString();
        in.select(key);
        ASSERT_TRUE(idle());
    }

    // Holds every call the fake recorded on that route since the last reset, so counts grow across
    // the rows of a table unless the platform is reset.
    QJsonArray requests(const QString& route) { return provider->requests(route); }

    // Dereferences provider while the fixture is being constructed, before SetUp's check, so the
    // global environment must have set it already.
    ChatPlatformFake chat{*provider};
    QTemporaryDir folder;
    std::unique_ptr<CommunicationsView> view = std::make_unique<CommunicationsView>();
    // Declared after view, so it binds to the view that was just made.
    CommunicationsViewInspector in{*view};
};

// --- Support tickets ---------------------------------------------------------------------------------

class TicketTest : public FilesTest {
protected:
    // The base SetUp has already reset the platform and added this fixture's tickets; signing in
    // on the support list loads them.
    void SetUp() override {
        FilesTest::SetUp();
        signIn(QStringLiteral("/support/list"));
    }
    // The keys become "support:<id>": 20 in attendance with markup in its name, 4 waiting with
    // canChoose false, 5 waiting, 21 in state 5, 22 in state 8 and 30 finished; six rows in all.
    void arrange() override {
        ASSERT_TRUE(chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "<b>Ana</b>"}, {"state", 1}}));
        ASSERT_TRUE(
            chat.addTicket({{"list", "awaiting"}, {"id", 4}, {"name", "Fila A"}, {"canChoose", false}}));
        ASSERT_TRUE(chat.addTicket({{"list", "awaiting"}, {"id", 5}, {"name", "Fila B"}}));
        ASSERT_TRUE(chat.addTicket({{"list", "visitors"}, {"id", 21}, {"name", "Visitante"}, {"state", 5}}));
        ASSERT_TRUE(chat.addTicket({{"list", "offline"}, {"id", 22}, {"name", "Volta"}, {"state", 8}}));
        ASSERT_TRUE(chat.addTicket({{"list", "finished"}, {"id", 30}, {"name", "Fim"}, {"state", 2}}));
    }

    // Collects the three write routes in a fixed order with path and parsed body, so an expected
    // array must list set-state writes before reactivation and transfer.
    QJsonArray writes() {
        QJsonArray all;
        for (const char* route : {"support-set-state", "support-reactivate", "support-transfer"})
            for (const QJsonValue& request : requests(QString::fromUtf8(route)))
                all.append(
                    QJsonObject{{"path", request.toObject().value("path")}, {"body", bodyOf(request)}});
        return all;
    }
};

// Target 1 presses the claim button and 2 the finish button; a row in state 8 is resumed through
// reactivate, and set-state bodies carry the row's prior state as current_state, all values as
// strings.
TEST_F(TicketTest, TakeResumeAndFinishPostTheTicketStateOnlyAfterYes) {
    struct Case {
        const char* row;
        QString key;
        int target;
        QString answer;
        QString title;
        QJsonArray posted;
        QString statusText; // "" when the success text goes to the header, which the reload replaces
    } cases[] = {
        {"take a waiting ticket", "support:5", 1, "Sim", "Assumir atendimento",
         QJsonArray{QJsonObject{{"path", "/supports/set-state"},
                                {"body", QJsonObject{{"id", "5"}, {"state", "1"}, {"current_state", "0"}}}}},
         ""},
        {"resume a ticket in state 8", "support:22", 1, "Sim", "Retomar atendimento",
         QJsonArray{QJsonObject{{"path", "/supports/reactivate"}, {"body", QJsonObject{{"id", "22"}}}}},
         "Atendimento retomado. Atualizando…"},
        {"finish a ticket in state 8", "support:22", 2, "Sim", "Finalizar atendimento",
         QJsonArray{QJsonObject{{"path", "/supports/set-state"},
                                {"body", QJsonObject{{"id", "22"}, {"state", "2"}, {"current_state", "8"}}}}},
         ""},
        {"finish a locked ticket", "support:4", 2, "Sim", "Finalizar atendimento",
         QJsonArray{QJsonObject{{"path", "/supports/set-state"},
                                {"body", QJsonObject{{"id", "4"}, {"state", "2"}, {"current_state", "0"}}}}},
         ""},
        {"no", "support:21", 1, "Não", "Assumir atendimento", QJsonArray{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // A fresh platform per row, so writes and reload counts start from zero and a change made
        // by one row cannot show in the next.
        resetPlatform();
        selectRow(c.key);
        // Cleared so that text from an earlier row or load cannot satisfy the status check.
        in.statusLabel()->clear();
        QString title;
        Dialogs dialogs({press(c.answer, &title)});
        (c.target == 1 ? in.claimButton() : in.finishButton())->click();
        EXPECT_EQ(dialogs.answered(), 1u);
        EXPECT_EQ(title, c.title);
        ASSERT_TRUE(idle());
        EXPECT_EQ(writes(), c.posted);
        EXPECT_FALSE(in.actionBusy());
        // A confirmed change reloads the list.
        EXPECT_EQ(requests(QStringLiteral("supports-started")).size(), c.posted.isEmpty() ? 0 : 1);
        if (!c.statusText.isEmpty()) {
            EXPECT_EQ(in.statusLabel()->text(), c.statusText);
        }
        // Deselects so the next row's selection starts from an empty one.
        in.select(QString());
    }
}

TEST_F(TicketTest, FinishedAndLockedTicketsAreNotTakenAndNoDialogOpens) {
    struct Case {
        const char* row;
        QString key;
        int target;
    } cases[] = {{"take finished", "support:30", 1},
                 {"finish finished", "support:30", 2},
                 {"take locked", "support:4", 1}};
    // The platform is not reset between these rows; since none of them may write, checking the
    // write routes once at the end covers all three.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        selectRow(c.key);
        Dialogs dialogs({press(QStringLiteral("Sim"))});
        // Called directly: the buttons are disabled for these tickets, the action must hold by itself.
        in.changeSupportState(c.target);
        // 50 ms gives the 10 ms timer several ticks to find a dialog if one had opened.
        QTest::qWait(50);
        EXPECT_EQ(dialogs.answered(), 0u);
    }
    ASSERT_TRUE(idle());
    EXPECT_TRUE(writes().isEmpty());
}

TEST_F(TicketTest, TheQuestionShowsTheTicketNameAsPlainText) {
    selectRow(QStringLiteral("support:20"));
    QString text;
    // Starts as RichText so the check fails if the dialog seen was not a message box and the
    // format was never read.
    Qt::TextFormat format = Qt::RichText;
    Dialogs dialogs({press(QStringLiteral("Não"), nullptr, &text, &format)});
    in.finishButton()->click();
    // The ticket's markup appears literally in the question, which is shown as plain text, so the
    // name is not rendered as HTML.
    EXPECT_EQ(text, QStringLiteral("Confirmar a alteração de <b>Ana</b>?"));
    EXPECT_EQ(format, Qt::PlainText);
}

TEST_F(TicketTest, TakeNextPostsTheQueueClaimWhenTheAttendantIsAvailable) {
    // Disabled until the attendant is available with a non-empty queue; beAvailableAttendant(2)
    // reports two waiting.
    EXPECT_FALSE(in.claimNextButton()->isEnabled());
    in.beAvailableAttendant(2);
    ASSERT_TRUE(in.claimNextButton()->isEnabled());
    in.claimNextButton()->click();
    ASSERT_TRUE(idle());
    const QJsonArray posted = requests(QStringLiteral("support-set-state"));
    ASSERT_EQ(posted.size(), 1);
    // A queue claim names no ticket: it sends next true with the states as strings, and the body
    // is sent as JSON according to the content-type header checked next.
    EXPECT_EQ(bodyOf(posted[0]), (QJsonObject{{"next", true}, {"state", "1"}, {"current_state", "0"}}));
    EXPECT_EQ(posted[0].toObject().value("headers").toObject().value("content-type").toString(),
              QStringLiteral("application/json"));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Próximo atendimento assumido. Atualizando a lista…"));
}

// A list load in flight when a change is confirmed may have been answered before the change: the
// list is loaded once more after it, so the taken ticket shows as taken.
TEST_F(TicketTest, AChangeConfirmedWhileTheListLoadsIsShownOnceThatLoadEnds) {
    // Ticket 4 is the first waiting row and still in state 0 before the claim.
    in.beAvailableAttendant(2);
    ASSERT_EQ(in.conversations().value(QStringLiteral("support:4")).state, 0);
    // The platform answers with its lists as they were when asked, a second later.
    ASSERT_TRUE(chat.delay(QStringLiteral("supports-started"), 1000));
    // Navigating again starts a second list load, which the delay keeps in flight while the claim
    // is confirmed.
    view->navigate(QStringLiteral("/support/list"));
    ASSERT_TRUE(in.listLoading());
    ASSERT_TRUE(in.claimNextButton()->isEnabled());
    in.claimNextButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !requests(QStringLiteral("support-set-state")).isEmpty(); }, 5000));
    ASSERT_TRUE(idle());
    // "Fila A", the queue's first, was taken.
    EXPECT_EQ(in.conversations().value(QStringLiteral("support:4")).state, 1);
    // Three loads: the one from signIn, the delayed one started by navigate and the one requested
    // after the change.
    EXPECT_EQ(requests(QStringLiteral("supports-started")).size(), 3);
}

// When that load fails instead, its failure stays: the reload the change asked for is dropped, and
// "Atualizar" brings the change.
TEST_F(TicketTest, AChangeConfirmedWhileTheListLoadFailsLeavesTheFailureShown) {
    // answerNext makes only the next list load fail with HTTP 500 after a second, so the later
    // refresh succeeds.
    in.beAvailableAttendant(2);
    ASSERT_TRUE(chat.answerNext(QStringLiteral("supports-started"),
                                QJsonObject{{"status", 500}, {"json", QJsonObject()}, {"delayMs", 1000}}));
    view->navigate(QStringLiteral("/support/list"));
    ASSERT_TRUE(in.listLoading());
    in.claimNextButton()->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !requests(QStringLiteral("support-set-state")).isEmpty(); }, 5000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(in.headerLabel()->text(), kListFailed);
    EXPECT_EQ(in.statusLabel()->text(), kListFailed);
    // Two loads: signIn's and the failed one; the reload the change asked for was never sent.
    EXPECT_EQ(requests(QStringLiteral("supports-started")).size(), 2);
    EXPECT_EQ(in.conversations().value(QStringLiteral("support:4")).state, 0);

    in.refreshButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(in.conversations().value(QStringLiteral("support:4")).state, 1);
    // Six rows from arrange, now with ticket 4 taken.
    EXPECT_EQ(in.headerLabel()->text(), QStringLiteral("6 itens · atualizado agora"));
}

TEST_F(TicketTest, AnActionStartedWhileTheQuestionIsOpenKeepsTheAnswerFromPosting) {
    in.beAvailableAttendant(2);
    selectRow(QStringLiteral("support:20"));
    // The delay keeps the next-claim request in flight while "Sim" is pressed, so the finish
    // answer finds an action already busy.
    ASSERT_TRUE(chat.delay(QStringLiteral("support-set-state"), 500));
    // While the question waits, another action starts; "Sim" then finds one in flight.
    Dialogs dialogs({[this](QWidget* box) {
        ASSERT_TRUE(in.claimNextButton()->isEnabled());
        in.claimNextButton()->click();
        ASSERT_TRUE(in.actionBusy());
        press(QStringLiteral("Sim"))(box);
    }});
    in.finishButton()->click();
    EXPECT_EQ(dialogs.answered(), 1u);
    ASSERT_TRUE(idle());
    const QJsonArray posted = requests(QStringLiteral("support-set-state"));
    // Only the next-claim reached the platform; the finish confirmed with "Sim" was not sent.
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(bodyOf(posted[0]), (QJsonObject{{"next", true}, {"state", "1"}, {"current_state", "0"}}));
    EXPECT_EQ(in.statusLabel()->text(), QStringLiteral("Próximo atendimento assumido. Atualizando a lista…"));
}

TEST_F(TicketTest, AnUnconfirmedChangeSaysSoAndReloadsNothing) {
    selectRow(QStringLiteral("support:5"));
    // HTTP 200 with an empty object: a read would accept it, a change must not.
    ASSERT_TRUE(provider->script(QStringLiteral("support-set-state"),
                                 QJsonArray{QJsonObject{{"json", QJsonObject()}}}));
    // Read before the change so that the check below shows no reload happened after it.
    const qsizetype loads = requests(QStringLiteral("supports-started")).size();
    Dialogs dialogs({press(QStringLiteral("Sim"))});
    in.claimButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(in.headerLabel()->text(), kNotConfirmed);
    EXPECT_EQ(in.statusLabel()->text(), kNotConfirmed);
    EXPECT_EQ(requests(QStringLiteral("supports-started")).size(), loads);
    // Enabled again, so the user can try the change after refreshing as the text asks.
    EXPECT_TRUE(in.claimButton()->isEnabled());
}

TEST_F(TicketTest, TransferOffersOnlyUsableDestinationsAndPostsTheChosenOne) {
    // Only ids 12 and 15 are expected as offered: status "1", an overload flag of "1" or 1, a text
    // id, a negative id and one beyond the 32-bit range are all left out.
    const QJsonArray agents{
        QJsonObject{{"id", 12}, {"name", "Bia"}, {"status", 0}},
        QJsonObject{{"id", 13}, {"name", "Ocupada"}, {"status", "1"}},
        QJsonObject{{"id", 14}, {"name", "Cheia"}, {"status", 0}, {"isOverloaded", "1"}},
        QJsonObject{{"id", 16}, {"name", "Cheio"}, {"status", "0"}, {"is_overloaded", 1}},
        QJsonObject{{"id", 15}, {"name", "Caio"}, {"status", 0}, {"isOverloaded", true}},
        QJsonObject{{"id", "x1"}, {"name", "Texto"}, {"status", 0}},
        QJsonObject{{"id", -3}, {"name", "Negativo"}, {"status", 0}},
        QJsonObject{{"id", "3000000000"}, {"name", "Grande"}, {"status", 0}},
    };
    // Queues come under data.list; numeric id 7, queue_id "0" and the text queue_id all appear in
    // the offer.
    const QJsonObject queues{
        {"status", 0},
        {"data",
         QJsonObject{{"list", QJsonArray{QJsonObject{{"id", 7}, {"name", "Suporte"}},
                                         QJsonObject{{"queue_id", "0"}, {"name", "Zero"}},
                                         QJsonObject{{"queue_id", "q-vendas"}, {"name", "Vendas"}}}}}}};
    struct Case {
        const char* row;
        QString key;
        QString choice;
        // Agents go as a numeric destin_id and queues as a queue_id string; state repeats the
        // row's current state, including 8 for a resumable ticket.
        QJsonObject body;
    } cases[] = {
        {"ticket in attendance to a queue", "support:20", "Fila · Suporte (#7)",
         QJsonObject{{"queue_id", "7"},
                     {"support_id", 20},
                     {"entity", QJsonObject{{"id", 20}, {"type", 0}}},
                     {"state", 1},
                     {"message", ""}}},
        {"ticket in state 5 to an agent", "support:21", "Atendente · Bia (#12)",
         QJsonObject{{"destin_id", 12},
                     {"support_id", 21},
                     {"entity", QJsonObject{{"id", 21}, {"type", 0}}},
                     {"state", 1},
                     {"message", ""}}},
        // The platform's own queue ids go back as it sent them.
        {"waiting ticket to a queue whose id is no number", "support:5", "Fila · Vendas (#q-vendas)",
         QJsonObject{{"queue_id", "q-vendas"},
                     {"support_id", 5},
                     {"entity", QJsonObject{{"id", 5}, {"type", 0}}},
                     {"state", 0},
                     {"message", ""}}},
        {"resumable ticket stays resumable", "support:22", "Atendente · Caio (#15)",
         QJsonObject{{"destin_id", 15},
                     {"support_id", 22},
                     {"entity", QJsonObject{{"id", 22}, {"type", 0}}},
                     {"state", 8},
                     {"message", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        resetPlatform();
        // Scripted again after every reset, so each row gets the same agent and queue answers.
        ASSERT_TRUE(provider->script(QStringLiteral("support-agents"),
                                     QJsonArray{QJsonObject{{"json", QJsonObject{{"data", agents}}}}}));
        ASSERT_TRUE(
            provider->script(QStringLiteral("support-queues"), QJsonArray{QJsonObject{{"json", queues}}}));
        selectRow(c.key);
        // Read from the loaded row, so the expected entity below follows whatever type the list
        // gave that ticket.
        const int entityType = in.conversations().value(c.key).entityType;
        QStringList offered;
        Dialogs dialogs({choose(c.choice, &offered)});
        in.transferButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs.answered() == 1; }, 15000));
        ASSERT_TRUE(idle());
        // Sorted because the order of the offer is not under test, only its contents.
        offered.sort();
        EXPECT_EQ(offered,
                  (QStringList{"Atendente · Bia (#12)", "Atendente · Caio (#15)", "Fila · Suporte (#7)",
                               "Fila · Vendas (#q-vendas)", "Fila · Zero (#0)"}));
        const QJsonArray posted = requests(QStringLiteral("support-transfer"));
        ASSERT_EQ(posted.size(), 1);
        QJsonObject expected = c.body;
        // Rebuilds the entity from support_id and the loaded type, replacing the one written in
        // the table.
        expected.insert("entity", QJsonObject{{"id", c.body.value("support_id")}, {"type", entityType}});
        EXPECT_EQ(bodyOf(posted[0]), expected);
        // A confirmed transfer leaves nothing selected.
        EXPECT_EQ(in.selectedKey(), QString());
        EXPECT_EQ(in.statusLabel()->text(),
                  QStringLiteral("Transferência confirmada. Atualizando atendimento…"));
        EXPECT_FALSE(in.actionBusy());
    }
}

TEST_F(TicketTest, TransferWithAFailedOrEmptyListOpensNoDialog) {
    struct Case {
        const char* row;
        QJsonObject agents;
        QJsonObject queues;
    } cases[] = {
        {"agents fail, queues bring one", QJsonObject{{"status", 500}, {"json", QJsonObject()}},
         QJsonObject{
             {"json", QJsonObject{{"data", QJsonArray{QJsonObject{{"id", 7}, {"name", "Suporte"}}}}}}}},
        {"both empty", QJsonObject{{"json", QJsonObject{{"data", QJsonArray()}}}},
         QJsonObject{{"json", QJsonObject{{"data", QJsonArray()}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(provider->script(QStringLiteral("support-agents"), QJsonArray{c.agents}));
        ASSERT_TRUE(provider->script(QStringLiteral("support-queues"), QJsonArray{c.queues}));
        selectRow(QStringLiteral("support:20"));
        QStringList offered;
        Dialogs dialogs({choose(QString(), &offered)});
        in.transferButton()->click();
        // The lists are fetched asynchronously, so the action counts as busy right after the click
        // and is released when they end.
        EXPECT_TRUE(in.actionBusy());
        ASSERT_TRUE(idle());
        QTest::qWait(50);
        // 50 ms more for the timer to find a dialog had one opened after the lists arrived.
        EXPECT_EQ(dialogs.answered(), 0u);
        EXPECT_EQ(in.statusLabel()->text(), kNoTargets);
        EXPECT_FALSE(in.actionBusy());
        // Deselects between rows; the platform is kept, so the transfer route must stay empty
        // across both rows.
        in.select(QString());
    }
    EXPECT_TRUE(requests(QStringLiteral("support-transfer")).isEmpty());
}

// --- Downloads -----------------------------------------------------------------------------------------

class DownloadTest : public FilesTest {
protected:
    // The rows are keyed "direct:3" and "support:20" once loaded.
    void arrange() override {
        ASSERT_TRUE(chat.addConversation({{"id", 3}, {"name", "Ana"}}));
        ASSERT_TRUE(chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "Ticket"}, {"state", 1}}));
    }

    void openConversation(const QString& route, const QString& key) {
        signIn(route);
        selectRow(key);
    }

    // Either id may be 0; the cases below show which one the download request uses.
    void link(const QString& key, int id, int messageId, const std::string& name) {
        Attachment attachment;
        attachment.id = id;
        attachment.messageId = messageId;
        attachment.name = name;
        in.addAttachmentLink(key, attachment);
    }

    // Clicks the history link and saves where the user picks.
    void download(const QString& linkKey, const QString& path, std::vector<Dialogs::Action> more = {}) {
        QString title;
        // The save dialog comes first; `more` answers whatever the view opens after it, such as
        // the question before replacing a file.
        std::vector<Dialogs::Action> actions{pickFile(path, &title, &proposed)};
        actions.insert(actions.end(), more.begin(), more.end());
        Dialogs dialogs(std::move(actions));
        // Emitted directly, as the text browser would on a click; the save dialog opens during
        // this emit and Dialogs answers it.
        emit in.history()->anchorClicked(QUrl(QStringLiteral("kalto-attachment:") + linkKey));
        ASSERT_TRUE(idle());
        EXPECT_EQ(title, QStringLiteral("Salvar anexo"));
    }

    // A file that cannot be opened yields a marker that differs from any data written, so a
    // missing file is checked the same way as one with content.
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QString proposed;
};

// A nonzero attachment id is sent as the query id, message id 7 is used when the attachment id is
// 0, and ticket attachments go to the support storage route.
TEST_F(DownloadTest, AttachmentsAreSavedFromTheirConversationsStorage) {
    struct Case {
        const char* row;
        QString route;
        QString key;
        int id;
        int messageId;
        QString storageRoute;
        QString query;
    } cases[] = {
        {"conversation, by attachment id", "/conversations", "direct:3", 9, 4, "download", "9"},
        {"conversation, by message id", "/conversations", "direct:3", 0, 7, "download", "7"},
        {"ticket", "/support/list", "support:20", 11, 0, "support-download", "11"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        resetPlatform();
        openConversation(c.route, c.key);
        // The name contains a right-to-left override and a newline; the proposed name below is
        // "nota.pdf", so both are removed before the dialog shows it.
        link(QStringLiteral("1"), c.id, c.messageId, "nota\u202e\n.pdf");
        const QString path = folder.filePath(QStringLiteral("saved-%1.pdf").arg(++n));
        download(QStringLiteral("1"), path);
        EXPECT_EQ(proposed, QStringLiteral("nota.pdf"));
        // Expects the 16-byte pattern the fake's storage serves here.
        EXPECT_EQ(contents(path), pattern(16));
        EXPECT_EQ(in.headerLabel()->text(), kSaved);
        EXPECT_EQ(in.statusLabel()->text(), kSaved);
        const QJsonArray asked = requests(c.storageRoute);
        ASSERT_EQ(asked.size(), 1);
        const QJsonObject request = asked[0].toObject();
        EXPECT_EQ(request.value("query").toObject(), (QJsonObject{{"id", c.query}}));
        // The storage request carries the session id from sessionPayload as the tovusessionid
        // header.
        EXPECT_EQ(request.value("headers").toObject().value("tovusessionid").toString(),
                  QStringLiteral("sid-1"));
        // Clears the view before the next row's sign-in.
        view->clear();
    }
}

TEST_F(DownloadTest, NothingHappensWithoutAnIdOrForOtherLinks) {
    openConversation(QStringLiteral("/conversations"), QStringLiteral("direct:3"));
    link(QStringLiteral("1"), 0, 0, "x.pdf");
    const QString path = folder.filePath(QStringLiteral("none.pdf"));
    // The save dialog still opens for a link with neither id, yet no request goes out and no file
    // is written, as checked below.
    download(QStringLiteral("1"), path);
    // A link of an earlier rendering and another scheme open no dialog at all.
    const QString statusBefore = in.statusLabel()->text();
    Dialogs dialogs({pickFile(path)});
    // Key 2 was never linked, and the second anchor is an https URL, not an attachment link.
    emit in.history()->anchorClicked(QUrl(QStringLiteral("kalto-attachment:2")));
    emit in.history()->anchorClicked(QUrl(QStringLiteral("https://") + kChatHost + QStringLiteral("/x")));
    QTest::qWait(50);
    EXPECT_EQ(dialogs.answered(), 0u);
    EXPECT_TRUE(requests(QStringLiteral("download")).isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(in.statusLabel()->text(), statusBefore);
}

TEST_F(DownloadTest, RedirectsCarryTheSessionOnlyToTheChatHost) {
    openConversation(QStringLiteral("/conversations"), QStringLiteral("direct:3"));
    // The link is added once and survives resetPlatform, which changes only the fake and not the
    // view.
    link(QStringLiteral("1"), 9, 0, "foto.png");
    struct Case {
        const char* row;
        QString location;
        QString shown;
        QByteArray saved;
        qsizetype hostsAsked;
    } cases[] = {
        {"to the content host", QStringLiteral("https://") + kCdnHost + QStringLiteral("/dl/file?size=40"),
         kSaved, pattern(40), 1},
        {"to an outside host", QStringLiteral("https://") + kOutsideHost + QStringLiteral("/dl/file?size=40"),
         kRefused, "<missing>", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        resetPlatform();
        // The storage answers with a redirect that also sets a cookie; neither that cookie nor the
        // session may travel with the request that follows the redirect.
        ASSERT_TRUE(provider->script(
            QStringLiteral("download"),
            QJsonArray{
                QJsonObject{{"status", 302},
                            {"headers", QJsonObject{{"Location", c.location}, {"Set-Cookie", "extra=1"}}}}}));
        const QString path = folder.filePath(QStringLiteral("r%1.png").arg(++n));
        download(QStringLiteral("1"), path);
        EXPECT_EQ(contents(path), c.saved);
        EXPECT_EQ(in.statusLabel()->text(), c.shown);
        // A redirect to the outside host is refused before any request is made there, so no file
        // is written and nothing is counted on "dl".
        EXPECT_EQ(requests(QStringLiteral("dl")).size(), c.hostsAsked);
        for (const QJsonValue& seen : requests(QStringLiteral("dl"))) {
            const QJsonObject headers = seen.toObject().value("headers").toObject();
            EXPECT_FALSE(headers.contains("cookie"))
                << seen.toObject().value("host").toString().toStdString();
            EXPECT_FALSE(headers.contains("tovusessionid"));
        }
    }
}

TEST_F(DownloadTest, AFailedSaveKeepsTheExistingFile) {
    openConversation(QStringLiteral("/conversations"), QStringLiteral("direct:3"));
    link(QStringLiteral("1"), 9, 0, "grande.bin");
    // A full disk: a 64 KiB file system of this test's own mount namespace, already holding the
    // file the user chooses to replace.
    const QString small = folder.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    // Needs permission to mount; execute returns the mount command's exit code, 0 on success.
    ASSERT_EQ(QProcess::execute(QStringLiteral("mount"),
                                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                 QStringLiteral("size=64k"), QStringLiteral("tmpfs"), small}),
              0);
    // Lies inside the 64 KiB tmpfs, already holding four bytes.
    const QString path = small + QStringLiteral("/grande.bin");
    {
        QFile existing(path);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("kept");
    }
    // A relative Location, so the redirect stays on the chat host; 200000 bytes cannot fit in the
    // 64 KiB mount.
    ASSERT_TRUE(provider->script(
        QStringLiteral("download"),
        QJsonArray{
            QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", "/dl/file?size=200000"}}}}}));
    // The dialog asks before replacing the file.
    download(QStringLiteral("1"), path, {[](QWidget* dialog) {
                 auto* box = qobject_cast<QMessageBox*>(dialog);
                 ASSERT_NE(box, nullptr);
                 box->button(QMessageBox::Yes)->click();
             }});
    EXPECT_EQ(in.statusLabel()->text(), kSaveFailed);
    EXPECT_EQ(in.headerLabel()->text(), kSaveFailed);
    // The old file still holds its four bytes after the failed write.
    EXPECT_EQ(contents(path), QByteArray("kept"));
    QProcess::execute(QStringLiteral("umount"), {small});
}

TEST_F(DownloadTest, ADownloadOfAnEndedSessionSavesNothingAndSaysNothing) {
    openConversation(QStringLiteral("/conversations"), QStringLiteral("direct:3"));
    link(QStringLiteral("1"), 9, 0, "a.pdf");
    // The answer is held back 1.5 seconds, long enough to end the session while the download is in
    // flight.
    ASSERT_TRUE(provider->script(QStringLiteral("download"),
                                 QJsonArray{QJsonObject{{"delayMs", 1500}, {"body", "late"}}}));
    const QString path = folder.filePath(QStringLiteral("late.pdf"));
    Dialogs dialogs({pickFile(path)});
    emit in.history()->anchorClicked(QUrl(QStringLiteral("kalto-attachment:1")));
    // The download is counted once the save dialog has been accepted and the request has gone out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.downloads() == 1; }, 5000));
    view->clear();
    // Clearing the view drops the download at once, without waiting for the answer.
    EXPECT_EQ(in.downloads(), 0);
    // Longer than the 1.5 s delay, so the late answer would have arrived by now.
    QTest::qWait(2000);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_NE(in.statusLabel()->text(), kSaved);
}

// --- Drafts and upload ---------------------------------------------------------------------------------

class DraftTest : public FilesTest {
protected:
    void arrange() override {
        // Type 1 makes this row load as "group:42".
        ASSERT_TRUE(chat.addConversation({{"id", 42}, {"name", "Ana"}, {"type", 1}}));
        ASSERT_TRUE(chat.addTicket({{"list", "started"}, {"id", 20}, {"name", "Ticket"}, {"state", 1}}));
    }

    // EXPECT rather than ASSERT, so a path comes back even if the write failed; the QFile closes
    // when it goes out of scope, so the data is on disk before the path is used.
    QString writeFile(const QString& name, const QByteArray& data) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return path;
    }
};

TEST_F(DraftTest, FilesFromOneByteTo20MiBBecomeTheDraft) {
    signIn(QStringLiteral("/conversations"));
    selectRow(QStringLiteral("group:42"));
    // 20971520 bytes is 20 × 1024 × 1024, the largest size accepted; the label shows it as
    // 20971520 / 1024 = 20480 KB.
    const QString path = writeFile(QStringLiteral("limite.bin"), QByteArray(20971520, 'a'));
    QString title;
    Dialogs dialogs({pickFile(path, &title)});
    in.attachButton()->click();
    EXPECT_EQ(title, QStringLiteral("Anexar arquivo"));
    ASSERT_TRUE(in.drafts().contains(QStringLiteral("group:42")));
    EXPECT_EQ(in.drafts().value(QStringLiteral("group:42")).data.size(), 20971520);
    EXPECT_EQ(in.draftLabel()->text(), QStringLiteral("limite.bin · 20480 KB"));

    // One byte over the limit and an empty file are both refused, and the draft staged before is
    // kept.
    for (const QByteArray& refused : {QByteArray(20971521, 'b'), QByteArray()}) {
        in.statusLabel()->clear();
        // Stages the file directly, skipping the file dialog; each pass rewrites the same file.
        in.stageFile(writeFile(QStringLiteral("recusado.bin"), refused));
        EXPECT_EQ(in.statusLabel()->text(), kUnreadable);
        EXPECT_EQ(in.drafts().value(QStringLiteral("group:42")).fileName, QStringLiteral("limite.bin"));
    }
    // Discarding removes the draft and empties its label.
    in.discardButton()->click();
    EXPECT_FALSE(in.drafts().contains(QStringLiteral("group:42")));
    EXPECT_EQ(in.draftLabel()->text(), QString());
}

TEST_F(DraftTest, UploadsReachTheStorageAsMultipartForBothKinds) {
    struct Case {
        const char* row;
        QString route;
        QString key;
        QString uploadRoute;
        QStringList textParts;
    } cases[] = {
        {"conversation", "/conversations", "group:42", "upload", {"id", "entity"}},
        {"ticket",
         "/support/list",
         "support:20",
         "support-upload",
         {"id", "origin_entity", "destin_entity", "is_owner"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        resetPlatform();
        signIn(c.route);
        selectRow(c.key);
        // The quote and backslash in the name show whether the multipart filename parameter is
        // escaped correctly.
        in.stageFile(writeFile(QStringLiteral("a\"b\\c.txt"), "conteúdo"));
        ASSERT_TRUE(in.drafts().contains(c.key));
        const auto row = in.conversations().value(c.key);
        // The delivery id matches the clientId passed to upload, so the storage answer belongs to
        // the current delivery.
        in.deliveryId() = 123;
        in.attachmentConfirmed() = false;
        in.upload(123, c.key);
        ASSERT_TRUE(idle());
        const QJsonArray uploads = requests(c.uploadRoute);
        ASSERT_EQ(uploads.size(), 1);
        const QJsonArray parts = uploads[0].toObject().value("multipart").toArray();
        ASSERT_EQ(parts.size(), 1 + c.textParts.size())
            << uploads[0].toObject().value("multipartError").toString().toStdString();
        const QJsonObject file = parts[0].toObject();
        EXPECT_EQ(file.value("name").toString(), QStringLiteral("files[]"));
        // The parser undid the parameter's quoting; what is left is the JSON metadata.
        EXPECT_EQ(QJsonDocument::fromJson(file.value("filename").toString().toUtf8()).object(),
                  (QJsonObject{{"entity", QJsonObject{{"id", row.id}, {"type", row.entityType}}},
                               {"fileId", 123},
                               {"fileName", "a\"b\\c.txt"}}));
        // Expected as text/plain for this .txt file.
        EXPECT_EQ(file.value("contentType").toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(file.value("data").toString(), QStringLiteral("conteúdo"));
        QStringList names;
        for (qsizetype i = 1; i < parts.size(); ++i)
            names << parts[i].toObject().value("name").toString();
        EXPECT_EQ(names, c.textParts);
        // The first text part, the id, carries the same number as fileId.
        EXPECT_EQ(parts[1].toObject().value("data").toString(), QStringLiteral("123"));
        EXPECT_TRUE(in.attachmentConfirmed());
        // Resets the delivery and the view before the next row signs in.
        in.deliveryId() = 0;
        view->clear();
    }
}

// The draft is staged once and reused by every row; each row scripts the storage's next answer.
TEST_F(DraftTest, AnUploadWithoutAStoredFileIdIsUnconfirmed) {
    signIn(QStringLiteral("/conversations"));
    selectRow(QStringLiteral("group:42"));
    in.stageFile(writeFile(QStringLiteral("n.txt"), "x"));
    struct Case {
        const char* row;
        QJsonObject answer;
        bool confirmed;
    } cases[] = {
        {"data as text", QJsonObject{{"json", QJsonObject{{"status", "0"}, {"data", "77"}}}}, true},
        {"nested storage id",
         QJsonObject{{"json", QJsonObject{{"status", 0},
                                          {"data", QJsonObject{{"file", QJsonObject{{"storageId", 5}}}}}}}},
         true},
        {"empty data", QJsonObject{{"json", QJsonObject{{"status", "0"}, {"data", QJsonObject()}}}}, false},
        {"no status", QJsonObject{{"json", QJsonObject{{"data", "77"}}}}, false},
        {"server error", QJsonObject{{"status", 500}, {"json", QJsonObject{{"status", "0"}, {"data", "77"}}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(provider->script(QStringLiteral("upload"), QJsonArray{c.answer}));
        in.statusLabel()->clear();
        // Matches the clientId below, so this row's answer counts.
        in.deliveryId() = 5;
        in.attachmentConfirmed() = false;
        in.upload(5, QStringLiteral("group:42"));
        ASSERT_TRUE(idle());
        EXPECT_EQ(in.attachmentConfirmed(), c.confirmed);
        EXPECT_EQ(in.statusLabel()->text(), c.confirmed ? QString() : kUploadUnconfirmed);
        // An unconfirmed upload ends the delivery but keeps the draft, as the status text says.
        if (!c.confirmed) {
            EXPECT_EQ(in.deliveryId(), 0);
            EXPECT_TRUE(in.drafts().contains(QStringLiteral("group:42")));
        }
    }
    // An answer for a delivery given up meanwhile changes nothing.
    in.deliveryId() = 6;
    // The answer is handled asynchronously, so setting the delivery to 0 right after the call
    // makes it arrive for a delivery that is no longer current.
    in.upload(6, QStringLiteral("group:42"));
    in.deliveryId() = 0;
    in.attachmentConfirmed() = false;
    ASSERT_TRUE(idle());
    EXPECT_FALSE(in.attachmentConfirmed());
}

} // namespace

// InitGoogleTest first removes the googletest flags from argc and argv before they reach
// QApplication.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before QApplication is constructed, so widgets and dialogs run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
