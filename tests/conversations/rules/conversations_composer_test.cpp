/*
 * Table-driven QTest of composerLook, which turns one ComposerFacts snapshot into a ComposerLook
 * of visibility flags, enabled flags and texts for the presence and queue row, the message
 * composer, the staged draft and the ticket buttons. The helpers build facts in layers: a
 * signed-out default, an open direct conversation on top of it, and then support tickets,
 * attendants and staged drafts, with `with` applying one change to a copy. Each row lists only the
 * properties it is about. look() turns the result into a named map and compares just those keys,
 * so properties a row leaves out may take any value. A last test checks that two calls on equal
 * facts give equal looks.
 */
#include "ComposerState.h"

#include <QMetaType>
#include <QTest>
#include <QVariantMap>

#include <functional>

using namespace kalto::linux_app::conversation_rules;

namespace {

// The look as named values, so that a case lists only the properties it is about.
QVariantMap asMap(const ComposerLook& l) {
    // The keys must match the names used in look_data's expected maps; an expected key missing
    // from this map fails the row, with that key as the message.
    return {{"presenceVisible", l.presenceVisible},
            {"presenceEnabled", l.presenceEnabled},
            {"queueVisible", l.queueVisible},
            {"queueText", l.queueText},
            {"claimNextEnabled", l.claimNextEnabled},
            {"composerEnabled", l.composerEnabled},
            {"sendEnabled", l.sendEnabled},
            {"refreshEnabled", l.refreshEnabled},
            {"attachEnabled", l.attachEnabled},
            {"recordEnabled", l.recordEnabled},
            {"discardEnabled", l.discardEnabled},
            {"previewEnabled", l.previewEnabled},
            {"draftText", l.draftText},
            {"ticketButtonsVisible", l.ticketButtonsVisible},
            {"claimText", l.claimText},
            {"claimToolTip", l.claimToolTip},
            {"claimEnabled", l.claimEnabled},
            {"finishEnabled", l.finishEnabled},
            {"transferEnabled", l.transferEnabled}};
}

// Facts are taken by value, so the caller's facts stay as they were and each row gets its own
// changed copy.
ComposerFacts with(ComposerFacts facts, const std::function<void(ComposerFacts&)>& change) {
    change(facts);
    return facts;
}

// Default-constructed facts are taken as the signed-out case, and every other helper builds on top
// of them.
ComposerFacts signedOut() {
    return {};
}

// Signed in, socket up, an open direct conversation with some text typed.
ComposerFacts openConversation() {
    // Each of these facts is needed for sending: the 'socket not yet authenticated' and 'selected
    // row has left the list' rows each clear one of them and expect send to be off.
    ComposerFacts f;
    f.signedIn = true;
    f.socketAuthenticated = true;
    f.selected = true;
    f.rowId = 3;
    f.composerText = QStringLiteral("oi");
    return f;
}

// A support-list ticket built on the open conversation, so text is typed and the socket is up;
// only the row's state varies between the ticket rows.
ComposerFacts ticket(int state) {
    return with(openConversation(), [state](ComposerFacts& f) {
        f.supportList = true;
        f.rowIsSupport = true;
        f.rowId = 345;
        f.rowState = state;
    });
}

// Starts from signed out, so no row is selected and no text is typed; only the presence and queue
// facts are set, which keeps the composer rows apart from the attendant rows.
ComposerFacts attendant(int status, int waiting) {
    return with(signedOut(), [=](ComposerFacts& f) {
        f.signedIn = true;
        f.supportList = true;
        f.isAttendant = true;
        f.attendantStatus = status;
        f.queueWaiting = waiting;
    });
}

// draftBytes drives the KB figure in draftText, and draftMimeType decides whether previewEnabled
// is set.
ComposerFacts draft(ComposerFacts f, const char* name, const char* mime, qint64 bytes) {
    f.hasDraft = true;
    f.draftFileName = QString::fromUtf8(name);
    f.draftMimeType = QString::fromUtf8(mime);
    f.draftBytes = bytes;
    return f;
}

// Tooltip expected on the claim button of a finished ticket (state 2) that is not locked.
const QString kClosedTip = QStringLiteral(
    "Este atendimento foi encerrado. Um novo contato deve iniciar outro atendimento pelo canal de origem.");
// Tooltip expected when the row is locked; it replaces the finished tooltip when both apply.
const QString kLockedTip = QStringLiteral("A fila usa distribuição automática. Use Assumir próximo.");

} // namespace

// Lets ComposerFacts be used as a QTest data column.
Q_DECLARE_METATYPE(ComposerFacts)

class ComposerStateTest : public QObject {
    Q_OBJECT

private slots:
    void look_data() {
        QTest::addColumn<ComposerFacts>("facts");
        QTest::addColumn<QVariantMap>("expected");

        // The full signed-out expectation: every control is off, the claim text keeps its default
        // and the queue text shows a count of 0.
        const QVariantMap everythingOff = {{"presenceVisible", false},
                                           {"presenceEnabled", false},
                                           {"claimNextEnabled", false},
                                           {"composerEnabled", false},
                                           {"sendEnabled", false},
                                           {"refreshEnabled", false},
                                           {"attachEnabled", false},
                                           {"recordEnabled", false},
                                           {"discardEnabled", false},
                                           {"previewEnabled", false},
                                           {"draftText", QString()},
                                           {"ticketButtonsVisible", false},
                                           {"claimText", "Assumir"},
                                           {"claimToolTip", QString()},
                                           {"claimEnabled", false},
                                           {"finishEnabled", false},
                                           {"transferEnabled", false},
                                           {"queueVisible", false},
                                           {"queueText", "0 atendimento(s) aguardando"}};
        QTest::newRow("signed out") << signedOut() << everythingOff;
        // On the support list the queue row is shown even while signed out, with nothing else
        // enabled.
        QVariantMap signedOutSupport = everythingOff;
        signedOutSupport["queueVisible"] = true;
        QTest::newRow("signed out keeps the queue row on the support list")
            << with(signedOut(), [](ComposerFacts& f) { f.supportList = true; }) << signedOutSupport;

        // Claim-next needs an attendant whose status is 0, on the support list, with at least one
        // ticket waiting; each of the rows after this one changes one of these and expects it off.
        QTest::newRow("attendant available with tickets waiting")
            << attendant(0, 3)
            << QVariantMap{{"presenceVisible", true},
                           {"presenceEnabled", true},
                           {"queueVisible", true},
                           {"queueText", "3 atendimento(s) aguardando"},
                           {"claimNextEnabled", true}};
        QTest::newRow("attendant on a break") << attendant(1, 3) << QVariantMap{{"claimNextEnabled", false}};
        QTest::newRow("no ticket waiting") << attendant(0, 0) << QVariantMap{{"claimNextEnabled", false}};
        // Loading the availability disables only the presence control; claim-next stays on.
        QTest::newRow("availability loading")
            << with(attendant(0, 3), [](ComposerFacts& f) { f.presenceLoading = true; })
            << QVariantMap{{"presenceEnabled", false}, {"claimNextEnabled", true}};
        // Outside the support list the presence control is hidden but stays enabled, while the
        // queue row and claim-next go away.
        QTest::newRow("attendant outside the support list")
            << with(attendant(0, 3), [](ComposerFacts& f) { f.supportList = false; })
            << QVariantMap{{"presenceVisible", false},
                           {"presenceEnabled", true},
                           {"queueVisible", false},
                           {"claimNextEnabled", false}};
        // A user who is not an attendant still sees the queue row, but gets no presence control
        // and no claim-next.
        QTest::newRow("not an attendant")
            << with(attendant(0, 3), [](ComposerFacts& f) { f.isAttendant = false; })
            << QVariantMap{{"presenceVisible", false},
                           {"presenceEnabled", false},
                           {"queueVisible", true},
                           {"claimNextEnabled", false}};

        // A direct conversation shows no ticket buttons, and with no draft staged, discard and
        // preview are off.
        QTest::newRow("open conversation with text")
            << openConversation() << QVariantMap{{"composerEnabled", true}, {"sendEnabled", true},
                                                 {"refreshEnabled", true},  {"attachEnabled", true},
                                                 {"recordEnabled", true},   {"discardEnabled", false},
                                                 {"previewEnabled", false}, {"ticketButtonsVisible", false}};
        // Text made only of spaces, tabs and line feeds counts as empty: typing stays possible but
        // send is off.
        QTest::newRow("blank text") << with(openConversation(), [](ComposerFacts& f) {
            f.composerText = QStringLiteral("  \n \t");
        }) << QVariantMap{{"composerEnabled", true}, {"sendEnabled", false}};
        // A staged attachment lets send go ahead with no text; a PDF draft gets no preview.
        QTest::newRow("blank text with a staged attachment")
            << draft(with(openConversation(), [](ComposerFacts& f) { f.composerText.clear(); }), "a.pdf",
                     "application/pdf", 10)
            << QVariantMap{{"sendEnabled", true}, {"discardEnabled", true}, {"previewEnabled", false}};
        // Sending needs the socket to be authenticated, while typing and attaching do not.
        QTest::newRow("socket not yet authenticated")
            << with(openConversation(), [](ComposerFacts& f) { f.socketAuthenticated = false; })
            << QVariantMap{{"composerEnabled", true}, {"sendEnabled", false}, {"attachEnabled", true}};
        // The limit is 16000 UTF-16 units on the untrimmed text: "oi" plus 15999 spaces is 16001
        // units and is refused, even though it trims down to two.
        QTest::newRow("16000 units can be sent")
            << with(openConversation(), [](ComposerFacts& f) { f.composerText = QString(16000, 'a'); })
            << QVariantMap{{"sendEnabled", true}};
        QTest::newRow("16001 units cannot")
            << with(openConversation(), [](ComposerFacts& f) { f.composerText = QString(16001, 'a'); })
            << QVariantMap{{"sendEnabled", false}, {"composerEnabled", true}};
        QTest::newRow("length counted untrimmed")
            << with(openConversation(), [](ComposerFacts& f) { f.composerText = "oi" + QString(15999, ' '); })
            << QVariantMap{{"sendEnabled", false}};
        // Clearing the selected flag disables composing, sending, attaching and recording, even
        // with text still typed.
        QTest::newRow("selected row has left the list")
            << with(openConversation(), [](ComposerFacts& f) { f.selected = false; })
            << QVariantMap{{"composerEnabled", false},
                           {"sendEnabled", false},
                           {"attachEnabled", false},
                           {"recordEnabled", false}};

        // While input is blocked, refresh is the only control listed as on; the refused-session
        // row extends this map.
        const QVariantMap pendingOff = {
            {"composerEnabled", false}, {"sendEnabled", false},     {"attachEnabled", false},
            {"recordEnabled", false},   {"discardEnabled", false},  {"claimEnabled", false},
            {"finishEnabled", false},   {"transferEnabled", false}, {"refreshEnabled", true}};
        // A nonzero deliveryId blocks input and every ticket action, even with a draft staged, but
        // refresh stays on.
        QTest::newRow("delivery pending")
            << draft(with(ticket(0), [](ComposerFacts& f) { f.deliveryId = 5; }), "a.ogg", "audio/ogg", 1)
            << pendingOff;
        // While recording, attach and send are off, and record and discard stay on.
        QTest::newRow("recording") << with(openConversation(), [](ComposerFacts& f) { f.recording = true; })
                                   << QVariantMap{{"attachEnabled", false},
                                                  {"sendEnabled", false},
                                                  {"recordEnabled", true},
                                                  {"discardEnabled", true}};
        // The attendant facts get a selection, an authenticated socket and text so that send can
        // be checked: a busy action turns off presence, claim-next, attach and record, but not
        // typing or sending.
        QTest::newRow("action in flight") << with(attendant(0, 3), [](ComposerFacts& f) {
            f.actionBusy = true;
            f.selected = true;
            f.socketAuthenticated = true;
            f.composerText = QStringLiteral("oi");
        }) << QVariantMap{{"presenceEnabled", false}, {"claimNextEnabled", false}, {"attachEnabled", false},
                          {"recordEnabled", false},   {"composerEnabled", true},   {"sendEnabled", true}};

        // Sizes round up to whole KB of 1024 bytes: 1500 bytes is about 1.46 KB and shows as 2, 1
        // and 1024 bytes show as 1, 1025 as 2, and 20971520 as 20480. An audio/ogg draft can be
        // previewed, but "Audio/ogg" cannot.
        QTest::newRow("audio draft of 1500 bytes")
            << draft(openConversation(), "nota.ogg", "audio/ogg", 1500)
            << QVariantMap{
                   {"draftText", "nota.ogg · 2 KB"}, {"previewEnabled", true}, {"discardEnabled", true}};
        QTest::newRow("MIME type compared case-sensitively")
            << draft(openConversation(), "nota.ogg", "Audio/ogg", 1500)
            << QVariantMap{{"previewEnabled", false}};
        QTest::newRow("one byte is 1 KB")
            << draft(openConversation(), "a", "text/plain", 1) << QVariantMap{{"draftText", "a · 1 KB"}};
        QTest::newRow("1024 bytes are 1 KB")
            << draft(openConversation(), "a", "text/plain", 1024) << QVariantMap{{"draftText", "a · 1 KB"}};
        QTest::newRow("1025 bytes are 2 KB")
            << draft(openConversation(), "a", "text/plain", 1025) << QVariantMap{{"draftText", "a · 2 KB"}};
        QTest::newRow("20 MB draft") << draft(openConversation(), "v.mp4", "video/mp4", 20LL * 1024 * 1024)
                                     << QVariantMap{{"draftText", "v.mp4 · 20480 KB"}};

        // A waiting ticket (state 0) enables all three ticket buttons; in attendance (1) only
        // claim is off; a ticket in state 5 can be claimed; a ticket in state 8 changes the claim
        // text to "Retomar".
        QTest::newRow("waiting ticket")
            << ticket(0) << QVariantMap{{"ticketButtonsVisible", true}, {"claimText", "Assumir"},
                                        {"claimToolTip", QString()},    {"claimEnabled", true},
                                        {"finishEnabled", true},        {"transferEnabled", true}};
        QTest::newRow("ticket in attendance")
            << ticket(1)
            << QVariantMap{{"claimText", "Assumir"}, {"claimEnabled", false}, {"finishEnabled", true}};
        QTest::newRow("returned ticket")
            << ticket(5) << QVariantMap{{"claimText", "Assumir"}, {"claimEnabled", true}};
        QTest::newRow("resumable ticket")
            << ticket(8) << QVariantMap{{"claimText", "Retomar"}, {"claimEnabled", true}};
        // A finished ticket (state 2) shuts off input and every ticket action and shows the closed
        // tooltip, yet a draft staged before can still be discarded and previewed.
        QTest::newRow("finished ticket with an earlier audio draft")
            << draft(ticket(2), "a.ogg", "audio/ogg", 10)
            << QVariantMap{
                   {"composerEnabled", false}, {"sendEnabled", false},      {"attachEnabled", false},
                   {"recordEnabled", false},   {"claimText", "Finalizado"}, {"claimToolTip", kClosedTip},
                   {"claimEnabled", false},    {"finishEnabled", false},    {"transferEnabled", false},
                   {"discardEnabled", true},   {"previewEnabled", true}};
        // A lock turns off only the claim button and sets its tooltip; finish stays on.
        QTest::newRow("ticket locked by the queue")
            << with(ticket(8), [](ComposerFacts& f) { f.rowLocked = true; })
            << QVariantMap{{"claimText", "Retomar"},
                           {"claimToolTip", kLockedTip},
                           {"claimEnabled", false},
                           {"finishEnabled", true}};
        // When a ticket is both finished and locked, the lock tooltip is the one shown.
        QTest::newRow("finished and locked shows the queue tip")
            << with(ticket(2), [](ComposerFacts& f) { f.rowLocked = true; })
            << QVariantMap{{"claimToolTip", kLockedTip}, {"claimEnabled", false}};
        // State 2 closes only support tickets; a direct conversation in that state stays fully
        // usable.
        QTest::newRow("state 2 of a direct conversation closes nothing")
            << with(openConversation(), [](ComposerFacts& f) { f.rowState = 2; })
            << QVariantMap{{"composerEnabled", true},
                           {"sendEnabled", true},
                           {"attachEnabled", true},
                           {"ticketButtonsVisible", false},
                           {"finishEnabled", false}};

        // A refused session also turns off presence, claim-next and preview, so refresh is the one
        // control left on, even for an available attendant with tickets waiting and an audio draft
        // staged.
        QVariantMap refusedOff = pendingOff;
        refusedOff.insert(
            {{"presenceEnabled", false}, {"claimNextEnabled", false}, {"previewEnabled", false}});
        QTest::newRow("session refused leaves only refresh") << draft(with(ticket(0),
                                                                           [](ComposerFacts& f) {
                                                                               f.socketRejected = true;
                                                                               f.isAttendant = true;
                                                                               f.attendantStatus = 0;
                                                                               f.queueWaiting = 3;
                                                                           }),
                                                                      "a.ogg", "audio/ogg", 1)
                                                             << refusedOff;
    }

    // Compares only the keys the row lists, and reports the first mismatch with the key, the
    // actual value and the expected value.
    void look() {
        QFETCH(ComposerFacts, facts);
        QFETCH(QVariantMap, expected);
        const QVariantMap actual = asMap(composerLook(facts));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QVERIFY2(actual.contains(it.key()), qPrintable(it.key()));
            if (actual.value(it.key()) != it.value())
                QFAIL(
                    qPrintable(QStringLiteral("%1: got %2, expected %3")
                                   .arg(it.key(), actual.value(it.key()).toString(), it.value().toString())));
        }
    }

    // Uses a ticket in state 8 with an audio draft, so the claim text, preview and draftText are
    // all set when the two looks are compared with ComposerLook's ==.
    void idempotent() {
        const ComposerFacts facts = draft(ticket(8), "a.ogg", "audio/ogg", 1500);
        QVERIFY(composerLook(facts) == composerLook(facts));
    }
};

QTEST_GUILESS_MAIN(ComposerStateTest)
#include "conversations_composer_test.moc"
