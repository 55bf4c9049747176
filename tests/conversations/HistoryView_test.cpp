/*
 * Checks that the history view's accessible text interface answers every text query as a stock
 * QTextBrowser's interface does when that browser holds only the history's plain text.
 * historyCases builds each history's HTML with historyDocument and pairs it with the text it
 * should read as. The test loads the HTML into the view and the plain text into the stock browser,
 * then compares every query, boundary and offset through ask. HangWatch runs a watchdog thread.
 * The loop calls starting before each query, so a query that never returns aborts the run with its
 * name.
 */
#include "HistoryHtml.h"
#include "HistoryView.h"
#include "qt_print.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>
#include <QTextBrowser>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kalto::linux_app {
namespace {

using namespace std::chrono_literals;

// Ends the process, naming the query, when a query has not returned within the limit: a text
// query that spins never fails on its own, and CTest's time-out would not say which one it was.
class HangWatch {
public:
    // The watchdog thread starts at once. The members it reads are declared before it, so they are
    // initialized before it runs.
    explicit HangWatch(std::chrono::seconds limit) : thread([this, limit] { watch(limit); }) {}

    // stopped is set under the lock so the watcher's predicate cannot miss it between checks. Only
    // then is the thread woken and joined.
    ~HangWatch() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_one();
        thread.join();
    }

    // The watcher compares the counter, not the name, so every call restarts the limit, even one
    // that repeats the last query's name.
    void starting(std::string query) {
        std::lock_guard lock(mutex);
        current = std::move(query);
        ++started;
        changed.notify_one();
    }

private:
    // Each turn takes a snapshot of the counter and waits up to the limit for a change. wait_for
    // returns false only when neither a new start nor stop arrived in time. For example, with a 20
    // s limit, a query started at 0 s and still running at 20 s makes it print that query and
    // abort.
    void watch(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        while (!stopped) {
            const unsigned long seen = started;
            if (!changed.wait_for(lock, limit, [&] { return stopped || started != seen; })) {
                std::fprintf(stderr, "%s has not returned after %lld s\n", current.c_str(),
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    // This name is printed if the limit passes before any query announces itself.
    std::string current = "the first query";
    unsigned long started = 0;
    bool stopped = false;
    std::thread thread; // last: it reads the members above
};

struct Answer {
    QString text;
    // -9 is neither an offset nor the -1 that queries return for "nothing", so out-parameters a
    // query leaves unwritten still show in comparisons.
    int start = -9;
    int end = -9;
    bool operator==(const Answer&) const = default;
};

// Found by GoogleTest through argument-dependent lookup, so failures print an answer as
// [start,end) "text".
void PrintTo(const Answer& answer, std::ostream* out) {
    *out << '[' << answer.start << ',' << answer.end << ") \"" << answer.text.toStdString() << '"';
}

using Query = QString (QAccessibleTextInterface::*)(int, QAccessible::TextBoundaryType, int*, int*) const;

struct NamedQuery {
    const char* name;
    Query query;
};

const NamedQuery kQueries[] = {{"textBeforeOffset", &QAccessibleTextInterface::textBeforeOffset},
                               {"textAtOffset", &QAccessibleTextInterface::textAtOffset},
                               {"textAfterOffset", &QAccessibleTextInterface::textAfterOffset}};

const std::pair<const char*, QAccessible::TextBoundaryType> kBoundaries[] = {
    {"CharBoundary", QAccessible::CharBoundary},
    {"WordBoundary", QAccessible::WordBoundary},
    {"SentenceBoundary", QAccessible::SentenceBoundary},
    {"ParagraphBoundary", QAccessible::ParagraphBoundary},
    {"LineBoundary", QAccessible::LineBoundary},
    {"NoBoundary", QAccessible::NoBoundary}};

// The member pointer is called on the given interface, and start and end are written straight into
// the answer.
Answer ask(const QAccessibleTextInterface& text, Query query, int offset,
           QAccessible::TextBoundaryType boundary) {
    Answer answer;
    answer.text = (text.*query)(offset, boundary, &answer.start, &answer.end);
    return answer;
}

// The stock interface warns each time a step back would leave the text; its answers are still read.
void dropCursorRangeWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Only warnings whose text begins with QTextCursor::setPosition are dropped. Every other
    // message, including other warnings, still goes to stderr.
    if (type != QtWarningMsg || !message.startsWith(QLatin1String("QTextCursor::setPosition")))
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The name and time are fixed, so every header reads "Ana 10:05" unless the sender is the user.
windows_chat_payload::Message message(int sender, const std::string& content) {
    windows_chat_payload::Message m;
    m.senderId = sender;
    m.senderName = "Ana";
    m.datetime = "10:05";
    m.content = content;
    return m;
}

struct HistoryCase {
    const char* name;
    QString html;
    QString shown; // the history as read, without the screen's marks
};

std::vector<HistoryCase> historyCases() {
    using conversation_rules::historyDocument;
    // The content carries bidirectional isolate marks, and the expected text keeps them, so
    // character offsets count them too.
    windows_chat_payload::Message reply = message(7, "a\u2067b\u2069c");
    reply.hasReply = true;
    reply.replyAuthor = "Ana";
    reply.replyContent = "bom dia";
    windows_chat_payload::Message file = message(8, "segue");
    file.attachments.emplace_back();
    file.attachments.back().name = "nota.pdf";
    // The sender 7 message matches this user, and its header reads "Você 10:05" in the expected
    // text, not "Ana 10:05".
    const QString user = QStringLiteral("7");
    return {
        {"ending in a letter", historyDocument({message(8, "bom dia, tudo bem?"), reply, file}, user).html,
         QStringLiteral("Ana 10:05\nbom dia, tudo bem?\nVocê 10:05\n↪ Ana: bom dia\na\u2067b\u2069c\nAna "
                        "10:05\nsegue\n📎 nota.pdf — Baixar")},
        {"ending in punctuation", historyDocument({message(8, "Tudo certo. Até amanhã!")}, user).html,
         QStringLiteral("Ana 10:05\nTudo certo. Até amanhã!")},
        {"without messages", historyDocument({}, user).html,
         QStringLiteral("Esta conversa ainda não tem mensagens.")},
        {"blank", QString(), QString()},
    };
}

// Every text query answers at every offset, for every kind of item, as a plain text browser's own
// interface answers for the history as read: assistive technology asks these on the GUI thread, with
// the caret anywhere, the end of the text included.
TEST(HistoryViewTest, TextQueriesAnswerAsTheStockViewDoesForTheTextAsRead) {
    HistoryView view;
    QTextBrowser stock;
    // Wide enough that no line wraps: lines are then the same in both layouts.
    for (QTextBrowser* browser : {static_cast<QTextBrowser*>(&view), &stock}) {
        browser->resize(3000, 400);
        browser->show();
        // Each window must be exposed before any query, so both documents have been laid out.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(browser));
    }
    QAccessibleInterface* viewAccessible = QAccessible::queryAccessibleInterface(&view);
    QAccessibleInterface* stockAccessible = QAccessible::queryAccessibleInterface(&stock);
    ASSERT_TRUE(viewAccessible && viewAccessible->textInterface());
    ASSERT_TRUE(stockAccessible && stockAccessible->textInterface());
    const QAccessibleTextInterface& ours = *viewAccessible->textInterface();
    const QAccessibleTextInterface& theirs = *stockAccessible->textInterface();

    // Created after the windows are exposed, so only the queries themselves are timed.
    HangWatch watch(20s);
    for (const HistoryCase& history : historyCases()) {
        SCOPED_TRACE(history.name);
        view.setHtml(history.html);
        stock.setPlainText(history.shown);
        const int count = ours.characterCount();
        // The counts and full text must match before any per-offset comparison means anything. The
        // blank case gives 0, so its offsets run from -1 to 1.
        ASSERT_EQ(count, history.shown.size());
        ASSERT_EQ(ours.text(0, count), history.shown);

        for (const NamedQuery& query : kQueries) {
            for (const auto& [boundaryName, boundary] : kBoundaries) {
                // Offsets run from -1 to count+1: -1 is the end alias, count is the end itself,
                // and count+1 lies past it. With count 3, that is -1, 0, 1, 2, 3, 4.
                for (int offset = -1; offset <= count + 1; ++offset) {
                    const std::string asked = std::string(query.name) + '(' + std::to_string(offset) + ", " +
                                              boundaryName + ") on the history " + history.name;
                    SCOPED_TRACE(asked);
                    watch.starting(asked);
                    const Answer answer = ask(ours, query.query, offset, boundary);
                    if (offset == -1) {
                        // The interface's name for the end of the text.
                        watch.starting(asked + ", at the end");
                        // The second call is announced separately, so a hang there is reported as
                        // the end query.
                        EXPECT_EQ(answer, ask(ours, query.query, count, boundary));
                    } else if (offset > count) {
                        // Past the end, the view must give empty text with both bounds -1,
                        // whatever the stock browser does.
                        EXPECT_EQ(answer, (Answer{QString(), -1, -1}));
                    } else {
                        watch.starting("the stock " + asked);
                        // The handler is installed only around the stock query and restored right
                        // after, so warnings from the view still print.
                        const QtMessageHandler previous = qInstallMessageHandler(dropCursorRangeWarnings);
                        const Answer expected = ask(theirs, query.query, offset, boundary);
                        qInstallMessageHandler(previous);
                        EXPECT_EQ(answer, expected);
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace kalto::linux_app
