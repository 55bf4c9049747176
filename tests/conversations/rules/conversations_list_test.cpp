/*
 * Checks the conversation list rules with table-driven Qt tests. Each case builds Row values, and
 * table turns them into the keyed map of RecentConversation that sortedConversations and listRows
 * take. The test then compares names, texts, keys or icons. The order cases cover sorting per
 * route and the filter cases cover search. The lines cases cover the two-line row text and its
 * preview cut, and the isolation cases cover the painted and read forms. keysAndIcons covers keys
 * and icons, and queueRow covers the support queue row. initTestCase pins the default locale
 * before any case runs, since name order depends on it.
 */
#include "ChatCatalog.h"
#include "ConversationList.h"
#include "visible_text.h"

#include <QLocale>
#include <QTest>

#include <string>
#include <utility>

using namespace kalto::linux_app::conversation_rules;

namespace {

// A row in the few fields the list reads.
struct Row {
    // Every argument has a default, so a brace list fills only a prefix of the fields: {1, "Zé",
    // "2026-12-01T10:00:00Z"} sets id, name and datetime and leaves the rest empty, zero or false.
    Row(int id = 0, std::string name = {}, std::string datetime = {}, std::string phone = {},
        std::string lastMessage = {}, int unread = 0, bool group = false, bool support = false)
        : id(id), name(std::move(name)), datetime(std::move(datetime)), phone(std::move(phone)),
          lastMessage(std::move(lastMessage)), unread(unread), group(group), support(support) {}

    int id;
    std::string name;
    std::string datetime;
    std::string phone;
    std::string lastMessage;
    int unread;
    bool group;
    bool support;
};

// Keys each conversation by chatKey, so rows that yield the same key collapse into one:
// QMap::insert overwrites, and the later row wins.
QMap<QString, RecentConversation> table(const QList<Row>& rows) {
    QMap<QString, RecentConversation> result;
    for (const Row& r : rows) {
        RecentConversation c;
        c.id = r.id;
        c.name = r.name;
        c.datetime = r.datetime;
        c.phone = r.phone;
        c.lastMessage = r.lastMessage;
        c.unreadCount = r.unread;
        c.isGroup = r.group;
        c.isSupport = r.support;
        result.insert(kalto::linux_app::chatKey(c), c);
    }
    return result;
}

using kalto::test::visible;

// Collects what visible makes of each row's full text, both lines, in list order, so queueRow can
// compare against strings such as "Cliente\n".
QStringList texts(const std::vector<ListRow>& rows) {
    QStringList result;
    for (const ListRow& row : rows)
        result << visible(row.text);
    return result;
}

} // namespace

// Registering Row and QList<Row> lets them serve as QTest data columns and be read back with
// QFETCH.
Q_DECLARE_METATYPE(Row)
Q_DECLARE_METATYPE(QList<Row>)

class ConversationListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The name order is the locale's collation; pin the users' locale so the cases are fixed.
        QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    }

    // Bia at 12-02 is newer than Zé at 12-01, and Ana has no date. The conversations and support
    // routes give Bia, Zé, then the undated Ana; the contacts route ignores dates and gives Ana,
    // Bia, Zé.
    void order_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QStringList>("names");

        const QList<Row> dated = {
            {1, "Zé", "2026-12-01T10:00:00Z"}, {2, "Bia", "2026-12-02T09:00:00Z"}, {3, "Ana", ""}};
        QTest::newRow("newest first, undated last")
            << "/conversations" << dated << QStringList{"Bia", "Zé", "Ana"};
        QTest::newRow("contacts by name only") << "/contacts" << dated << QStringList{"Ana", "Bia", "Zé"};
        QTest::newRow("support list newest first")
            << "/support/list" << dated << QStringList{"Bia", "Zé", "Ana"};

        // Code-point order would give "Fábio", "bruno", "Érica".
        const QList<Row> sameTime = {{1, "Fábio", "2026-12-01T10:00:00Z"},
                                     {2, "Érica", "2026-12-01T10:00:00Z"},
                                     {3, "bruno", "2026-12-01T10:00:00Z"}};
        // All three share one datetime, so the name decides, and the pt_BR collation puts b before
        // É before F whatever the case or accent.
        QTest::newRow("equal datetimes by locale-aware name")
            << "/conversations" << sameTime << QStringList{"bruno", "Érica", "Fábio"};
        // Zoe is the only dated row, so it leads; the three undated rows follow in locale order,
        // not in id order.
        QTest::newRow("undated rows by locale-aware name")
            << "/conversations"
            << QList<Row>{{1, "Fábio"}, {2, "Érica"}, {3, "bruno"}, {4, "Zoe", "2026-01-01"}}
            << QStringList{"Zoe", "bruno", "Érica", "Fábio"};

        // A UTF-8 lead byte is above every ASCII digit when bytes compare unsigned.
        QTest::newRow("datetime bytes compare unsigned")
            << "/conversations" << QList<Row>{{1, "Digits", "2026-12-01"}, {2, "Accent", "\xc3\xa9ontem"}}
            << QStringList{"Accent", "Digits"};
        // A space sorts below "T", so "2026-12-02 23:00" counts as older than "2026-12-02T01:00"
        // although it is the later time; Tee comes first.
        QTest::newRow("datetime texts compare as written, not as times")
            << "/conversations"
            << QList<Row>{{1, "Space", "2026-12-02 23:00"}, {2, "Tee", "2026-12-02T01:00"}}
            << QStringList{"Tee", "Space"};
    }

    void order() {
        QFETCH(QString, route);
        QFETCH(QList<Row>, rows);
        QFETCH(QStringList, names);
        const QMap<QString, RecentConversation> conversations = table(rows);
        QStringList sorted;
        // Only names are collected, so ids and the other fields play no part in the comparison.
        for (const RecentConversation* row : sortedConversations(conversations, route))
            sorted << QString::fromStdString(row->name);
        QCOMPARE(sorted, names);
    }

    // By date the rows are Bia (12-03), Maria Souza (12-01) and João (11-01), and every expected
    // list keeps that order. The search is trimmed, matched against the name without regard to
    // case and against the phone as written: "00-12" hits 4000-1234, and "200" hits both "Ramal
    // 2001" and "2002".
    void filter_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("names");

        QTest::newRow("empty shows all") << "" << QStringList{"Bia", "Maria Souza", "João"};
        QTest::newRow("only spaces shows all") << "   " << QStringList{"Bia", "Maria Souza", "João"};
        QTest::newRow("lower case finds mixed case") << "souza" << QStringList{"Maria Souza"};
        QTest::newRow("surrounding spaces trimmed") << "  SOUZA  " << QStringList{"Maria Souza"};
        QTest::newRow("part of a number") << "00-12" << QStringList{"Maria Souza"};
        QTest::newRow("number shared by two rows") << "200" << QStringList{"Bia", "João"};
        // "Ramal" appears only in João's phone, so a lower-case search finding nothing shows that
        // the phone match keeps case.
        QTest::newRow("phone compares case-sensitively") << "ramal" << QStringList{};
        QTest::newRow("phone exact case") << "Ramal" << QStringList{"João"};
        QTest::newRow("no match") << "xyz" << QStringList{};
    }

    void filter() {
        QFETCH(QString, search);
        QFETCH(QStringList, names);
        const auto conversations = table({{1, "Maria Souza", "2026-12-01", "4000-1234"},
                                          {2, "João", "2026-11-01", "Ramal 2001"},
                                          {3, "Bia", "2026-12-03", "2002"}});
        QStringList shown;
        // Hidden count 0 keeps any queue row out. Only the part before the first line break, the
        // name, is compared, so the preview line does not enter the result.
        for (const ListRow& row : listRows(conversations, QStringLiteral("/conversations"), 0, search))
            shown << visible(row.text.section(QLatin1Char('\n'), 0, 0));
        QCOMPARE(shown, names);
    }

    // The expected text is the name, then " (n)" when unread is above zero, a line break, and the
    // last message or, when that is empty, the phone.
    void lines_data() {
        QTest::addColumn<Row>("row");
        QTest::addColumn<QString>("text");

        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80"); // one character, two UTF-16 units
        QTest::newRow("unread count after the name") << Row{1, "Bia", "", "2002", "", 3} << "Bia (3)\n2002";
        QTest::newRow("no unread count") << Row{1, "Bia", "", "2002"} << "Bia\n2002";
        QTest::newRow("last message before phone")
            << Row{1, "Bia", "", "2002", "até logo"} << "Bia\naté logo";
        QTest::newRow("neither message nor phone") << Row{1, "Bia"} << "Bia\n";
        const std::string longText(200, 'x');
        // A 200-character message keeps only its first 90 UTF-16 units.
        QTest::newRow("preview cut to 90 units")
            << Row{1, "Bia", "", "", longText}
            << QString(QStringLiteral("Bia\n") + QString(90, QLatin1Char('x')));
        const std::string splitPair = std::string(89, 'a') + "\xf0\x9f\x98\x80" + "tail";
        // 89 units are followed by a pair that would take units 90 and 91, so keeping it would
        // pass the limit and cutting it would split it; it is dropped whole and the preview ends
        // at 89 units.
        QTest::newRow("surrogate pair at the cut is left out whole")
            << Row{1, "Bia", "", "", splitPair}
            << QString(QStringLiteral("Bia\n") + QString(89, QLatin1Char('a')));
        const std::string wholePair = std::string(88, 'a') + "\xf0\x9f\x98\x80" + "tail";
        // 88 units plus the pair end exactly at unit 90, so the pair stays and only the tail after
        // it is cut.
        QTest::newRow("surrogate pair before the cut is kept")
            << Row{1, "Bia", "", "", wholePair}
            << QString(QStringLiteral("Bia\n") + QString(88, QLatin1Char('a')) + emoji);
        // Each of \r and \n becomes one space, so "\r\n" leaves two spaces between "linha 2" and
        // "fim".
        QTest::newRow("line breaks in the preview become spaces")
            << Row{1, "Bia", "", "", "linha 1\nlinha 2\r\nfim"} << "Bia\nlinha 1 linha 2  fim";
        QTest::newRow("line break in the name becomes a space")
            << Row{1, "Bia\nSouza", "", "2002", "", 1} << "Bia Souza (1)\n2002";
    }

    void lines() {
        QFETCH(Row, row);
        QFETCH(QString, text);
        // One conversation with hidden count 0 and an empty search must give exactly one row.
        const std::vector<ListRow> rows = listRows(table({row}), QStringLiteral("/conversations"), 0, {});
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(visible(rows.front().text), text);
    }

    // A direction override inside a server text must not turn around what follows it: each server
    // text sits in an isolate of its own, and marks of its own cannot close that isolate early.
    void serverTextsAreIsolated_data() {
        QTest::addColumn<Row>("row");
        QTest::addColumn<QString>("text");
        // These are the Unicode first-strong isolate, pop directional isolate, right-to-left
        // override and right-to-left isolate marks.
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069)), rlo(QChar(0x202E)), rli(QChar(0x2067));
        // The name and the second line are each wrapped on their own, and the unread count stays
        // outside the name's isolate.
        QTest::newRow("name and preview")
            << Row{1, "Bia", "", "2002", "", 3} << QString(fsi + "Bia" + pdi + " (3)\n" + fsi + "2002" + pdi);
        // The override stays in the name, but the closing pop isolate ends it, so the preview line
        // keeps its own direction.
        QTest::newRow("override stays inside its name")
            << Row{1, "Bia\u202E", "", "", "gnp.exe"}
            << QString(fsi + "Bia" + rlo + pdi + "\n" + fsi + "gnp.exe" + pdi);
        // The leading pop isolate is removed, so it cannot end the isolate before the override
        // that follows it.
        QTest::newRow("a stray pop cannot close the isolate")
            << Row{1, "\u2069\u202Ex"} << QString(fsi + rlo + "x" + pdi + "\n" + fsi + pdi);
        // An opened isolate with no pop of its own gets one, so the outer pop still closes the
        // name's isolate.
        QTest::newRow("an isolate it opens is closed before ours")
            << Row{1, "\u2067x"} << QString(fsi + rli + "x" + pdi + pdi + "\n" + fsi + pdi);
        // A balanced isolate and pop pair inside the name is left as it is.
        QTest::newRow("its own pair stays")
            << Row{1, "a\u2067b\u2069c"}
            << QString(fsi + "a" + rli + "b" + pdi + "c" + pdi + "\n" + fsi + pdi);
    }

    void serverTextsAreIsolated() {
        QFETCH(Row, row);
        QFETCH(QString, text);
        const std::vector<ListRow> rows = listRows(table({row}), QStringLiteral("/conversations"), 0, {});
        QCOMPARE(rows.size(), std::size_t(1));
        // shown is the painted form and is compared whole, marks included.
        QCOMPARE(rows.front().shown, text);
    }

    // What keyboard search and assistive technology read: the texts as sent, marks of their own
    // included, without the isolates the screen paints around them.
    void readTextHasNoScreenMarks() {
        // These are the same texts as the isolation cases; text keeps stray and unbalanced marks
        // as sent and adds no isolates.
        const QList<std::pair<Row, QString>> cases = {
            {Row{1, "Bia", "", "2002", "", 3}, "Bia (3)\n2002"},
            {Row{1, "Bia\u202E", "", "", "gnp.exe"}, "Bia\u202E\ngnp.exe"},
            {Row{1, "\u2069\u202Ex"}, "\u2069\u202Ex\n"},
            {Row{1, "a\u2067b\u2069c"}, "a\u2067b\u2069c\n"},
        };
        for (const auto& [row, text] : cases) {
            const std::vector<ListRow> rows = listRows(table({row}), QStringLiteral("/conversations"), 0, {});
            QCOMPARE(rows.size(), std::size_t(1));
            QCOMPARE(rows.front().text, text);
        }
    }

    void keysAndIcons() {
        // Datetimes "4" down to "1" fix the order A, B, C, D. Support wins over group for both key
        // and icon: D, flagged as both, gets "support:4" and the Support icon.
        const auto conversations = table({{1, "A", "4"},
                                          {2, "B", "3", "", "", 0, true},
                                          {3, "C", "2", "", "", 0, false, true},
                                          {4, "D", "1", "", "", 0, true, true}});
        const std::vector<ListRow> rows = listRows(conversations, QStringLiteral("/conversations"), 0, {});
        QCOMPARE(rows.size(), std::size_t(4));
        const QList<std::pair<QString, ListIcon>> expected = {{"direct:1", ListIcon::Direct},
                                                              {"group:2", ListIcon::Group},
                                                              {"support:3", ListIcon::Support},
                                                              {"support:4", ListIcon::Support}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows[i].key, expected[qsizetype(i)].first);
            QCOMPARE(rows[i].icon, expected[qsizetype(i)].second);
        }
    }

    // The queue row appears only on /support/list with a hidden count above zero, and its text
    // carries that count, here 4.
    void queueRow_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("hidden");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("items");

        const QString queue = QStringLiteral("Fila de espera: 4 atendimentos aguardando distribuição");
        QTest::newRow("support list with hidden tickets")
            << "/support/list" << 4 << "" << QStringList{queue, "Cliente\n"};
        // A search that filters out Cliente still leaves the queue row.
        QTest::newRow("queue row stays while searching")
            << "/support/list" << 4 << "zzz" << QStringList{queue};
        QTest::newRow("nothing hidden") << "/support/list" << 0 << "" << QStringList{"Cliente\n"};
        QTest::newRow("other route") << "/conversations" << 4 << "" << QStringList{"Cliente\n"};
    }

    void queueRow() {
        QFETCH(QString, route);
        QFETCH(int, hidden);
        QFETCH(QString, search);
        QFETCH(QStringList, items);
        const std::vector<ListRow> rows =
            listRows(table({{15, "Cliente", "", "", "", 0, false, true}}), route, hidden, search);
        QCOMPARE(texts(rows), items);
        // The queue row is not a conversation: it has an empty key and no icon.
        if (items.size() > 0 && items.front().startsWith(QLatin1String("Fila"))) {
            QVERIFY(rows.front().key.isEmpty());
            QCOMPARE(rows.front().icon, ListIcon::None);
        }
    }
};

// QTEST_GUILESS_MAIN builds a core application only, since these rules need no widgets.
QTEST_GUILESS_MAIN(ConversationListTest)
#include "conversations_list_test.moc"
