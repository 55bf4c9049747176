// Timed driver for the conversations screen's two heavy renderings, offscreen: a 5 000-message
// history (renderMessages) and a 10 000-row list (renderList). Beside each it times the floor, what
// Qt itself needs for the same output: QTextBrowser::setHtml of the same document, and a QListWidget
// filled with the same texts. Prints the median and the fastest of several runs in milliseconds.
//
//   conversations_render_bench [--runs N]        (pin to one core with taskset -c 0)
//
// The history view lays a long document out in steps on its event loop; "laid out" adds the time to
// finish that layout, which the user waits for before the scroll bar settles.

#include "CommunicationsView.h"
#include "ChatCatalog.h"
#include "ConversationList.h"
#include "HistoryHtml.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QLocale>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kalto::linux_app {

// Reaches the screen's state and its private renderings, as the tests do.
struct CommunicationsViewInspector {
    CommunicationsView& v;

    // Sets the signed-in user id to "7", the same id passed to historyDocument below and given as
    // senderId to every third generated message.
    void signIn() { v.chatUserId = QStringLiteral("7"); }
    std::vector<windows_chat_payload::Message>& messages() { return v.messages; }
    QMap<QString, windows_chat_payload::RecentConversation>& conversations() { return v.conversations; }
    QTextBrowser* history() { return v.history; }
    QListWidget* conversationList() { return v.conversationList; }
    void renderMessages() { v.renderMessages(); }
    void renderList() { v.renderList(); }
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::CommunicationsView;
using kalto::linux_app::CommunicationsViewInspector;
using kalto::windows_chat_payload::Message;
using kalto::windows_chat_payload::RecentConversation;
namespace rules = kalto::linux_app::conversation_rules;

// Builds `count` messages whose fields vary with the index: sender 7 when i is divisible by 3 and
// 8 otherwise, a reply quote on every 7th and one attachment on every 10th. For example, i=21 has
// sender 7 and a reply, and i=30 has sender 7 and an attachment but no reply. The sender name
// holds "<" and ">", and the content holds "&" and a line break, so every rendering must escape
// them and break the line.
std::vector<Message> history(int count) {
    std::vector<Message> messages;
    messages.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Message m;
        m.id = std::to_string(i);
        m.senderId = i % 3 == 0 ? 7 : 8;
        m.senderName = "Maria da Silva <atendimento>";
        m.content = "Mensagem " + std::to_string(i) +
                    ": o pedido & a nota fiscal seguem em anexo, confira os valores.\nObrigada!";
        // The minute runs through 10 + i % 50, so it always has two digits; for example, i=57
        // gives minute 17.
        m.datetime = "2026-12-14T10:" + std::to_string(10 + i % 50) + ":00Z";
        if (i % 7 == 0) {
            m.hasReply = true;
            m.replyAuthor = "Você";
            m.replyContent = "Pode me mandar a nota?";
        }
        if (i % 10 == 0) {
            Message::Attachment a;
            a.id = i;
            a.name = "nota-fiscal-" + std::to_string(i) + ".pdf";
            m.attachments.push_back(a);
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

// Builds `count` conversations keyed by chatKey. If two rows produced the same key, QMap::insert
// would keep only the later one, so the row count printed below is the real size of the map.
QMap<QString, RecentConversation> list(int count) {
    static const char* const first[] = {"Ana", "Bruno", "Érica", "Fábio", "João", "Zé", "Lúcia", "Márcio"};
    static const char* const last[] = {"Souza", "Silva", "Oliveira", "Pereira", "Costa", "Almeida"};
    QMap<QString, RecentConversation> rows;
    for (int i = 0; i < count; ++i) {
        RecentConversation r;
        r.id = 1000 + i;
        // Support rows take every third index, and group rows only come from the others where i %
        // 5 == 0. So i=5 is a group, while i=15 is support and not a group.
        r.isSupport = i % 3 == 0;
        r.isGroup = !r.isSupport && i % 5 == 0;
        // The first name changes with every row and the last name every 8 rows, and the index
        // suffix keeps the names distinct. For example, i=9 gives "Bruno Silva 9".
        r.name = std::string(first[i % 8]) + " " + last[(i / 8) % 6] + " " + std::to_string(i);
        r.phone = "11 4000-" + std::to_string(1000 + i % 9000);
        r.lastMessage = i % 4 == 0 ? std::string()
                                   : "Última mensagem da conversa " + std::to_string(i) +
                                         ", com um texto mais longo que a linha mostra inteira.";
        // Many equal datetimes, so that the name order is exercised too.
        r.datetime = i % 10 == 0 ? std::string() : "2026-12-" + std::to_string(10 + i % 5) + "T09:00:00Z";
        // Only indices divisible by 6 may have unread messages, and for those i % 4 is 0 or 2. So
        // i=6 gets 2 and i=12 gets 0.
        r.unreadCount = i % 6 == 0 ? i % 4 : 0;
        rows.insert(kalto::linux_app::chatKey(r), r);
    }
    return rows;
}

struct Figures {
    double median = 0;
    double fastest = 0;
};

// `before` runs untimed ahead of each timed `work`.
Figures measure(int runs, const std::function<void()>& before, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        before();
        QElapsedTimer timer;
        timer.start();
        work();
        // Converts nanoseconds to milliseconds.
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

void print(const char* name, const Figures& f) {
    std::printf("%-52s median %8.1f ms   fastest %8.1f ms\n", name, f.median, f.fastest);
}

void finishLayout(QTextBrowser* view) {
    // Forcing the whole layout here puts into the timing the work the history view would otherwise
    // spread over later event-loop steps.
    view->document()->pageCount(); // lays out the whole document
}

} // namespace

int main(int argc, char** argv) {
    // Falls back to the offscreen platform so the bench needs no display, but keeps a platform the
    // caller has chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 7;
    // Stopping at i + 1 < argc means a trailing "--runs" without a value is ignored. A value atoi
    // cannot read gives 0, which is then raised to 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    QApplication app(argc, argv);
    // Sets Brazilian Portuguese as the default locale, in line with the generated texts, so
    // locale-dependent formatting is the same from run to run.
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));

    CommunicationsView view;
    CommunicationsViewInspector in{view};
    view.resize(1100, 700);
    view.show();
    // Lets the shown view take its size and finish its first layout before anything is timed.
    QApplication::processEvents();
    in.signIn();

    const std::vector<Message> messages = history(5000);
    const QString html = rules::historyDocument(messages, QStringLiteral("7")).html;
    std::printf("history: %zu messages, %lld characters of HTML\n", messages.size(), (long long)html.size());

    // Rendering an empty history clears the browser before each run. Restoring the messages
    // afterwards keeps their copy out of the timed part.
    auto resetHistory = [&] {
        in.messages().clear();
        in.renderMessages();
        QApplication::processEvents();
        in.messages() = messages;
    };
    print("historyDocument (the rule alone)",
          measure(
              runs, [] {}, [&] { rules::historyDocument(messages, QStringLiteral("7")); }));
    print("renderMessages", measure(runs, resetHistory, [&] { in.renderMessages(); }));
    print("renderMessages, laid out", measure(runs, resetHistory, [&] {
              in.renderMessages();
              finishLayout(in.history());
          }));
    // Re-rendering the same history, as each new page or the periodic reload does.
    print("renderMessages again, laid out", measure(
                                                runs, [&] { finishLayout(in.history()); },
                                                [&] {
                                                    in.renderMessages();
                                                    finishLayout(in.history());
                                                }));

    QTextBrowser floor;
    // Giving the floor browser the history view's size makes both lay the text out at the same
    // width.
    floor.resize(in.history()->size());
    floor.show();
    auto resetFloor = [&] {
        floor.clear();
        QApplication::processEvents();
    };
    print("floor: QTextBrowser::setHtml", measure(runs, resetFloor, [&] { floor.setHtml(html); }));
    print("floor: QTextBrowser::setHtml, laid out", measure(runs, resetFloor, [&] {
              floor.setHtml(html);
              finishLayout(&floor);
          }));

    // The scroll position survives a rendering of the long history.
    in.history()->verticalScrollBar()->setValue(in.history()->verticalScrollBar()->maximum() / 2);
    const int position = in.history()->verticalScrollBar()->value();
    in.renderMessages();
    std::printf("scroll position kept: %s (%d -> %d)\n",
                in.history()->verticalScrollBar()->value() == position ? "yes" : "NO", position,
                in.history()->verticalScrollBar()->value());

    const QMap<QString, RecentConversation> rows = list(10000);
    in.conversations() = rows;
    std::printf("list: %lld rows\n", (long long)rows.size());
    print("listRows (the rule alone)",
          measure(
              runs, [] {}, [&] { rules::listRows(rows, QStringLiteral("/conversations"), 0, QString()); }));
    // This variant clears the list first, while the next one reuses the filled list, which shows
    // what a re-render over existing rows costs.
    auto emptyList = [&] { in.conversationList()->clear(); };
    print("renderList into an empty list", measure(runs, emptyList, [&] { in.renderList(); }));
    print("renderList over the same list", measure(
                                               runs, [] {}, [&] { in.renderList(); }));

    // The row texts are computed once, outside the measurement, so the floor times only
    // QListWidget insertion.
    const std::vector<rules::ListRow> texts = rules::listRows(rows, QStringLiteral("/conversations"), 0, {});
    QListWidget floorList;
    // With uniform item sizes Qt can size the items from one of them rather than measuring each
    // one.
    floorList.setUniformItemSizes(true);
    floorList.resize(in.conversationList()->size());
    floorList.show();
    print("floor: QListWidget filled with the same texts", measure(
                                                               runs, [&] { floorList.clear(); },
                                                               [&] {
                                                                   for (const rules::ListRow& row : texts)
                                                                       floorList.addItem(row.text);
                                                               }));
    return 0;
}
