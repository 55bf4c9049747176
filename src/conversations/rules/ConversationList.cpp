/*
 * Turns the map of loaded conversations into the list's display items. sortedConversations orders
 * pointers into the map. listRows walks that order, applies the search filter and builds each
 * item's plain and isolated text with singleLine and isolated. The pointers are valid only while
 * the map is unchanged, so listRows uses them within the same call. Nothing is cached between
 * calls.
 */
#include "ConversationList.h"

#include "ChatCatalog.h"

#include <algorithm>

namespace kalto::linux_app::conversation_rules {

namespace {

QString fromUtf8(const std::string& text) {
    // Row texts are UTF-8 std::string values decoded with their explicit length, so an embedded
    // NUL does not cut them short.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Longest preview of the last message or number, in UTF-16 code units.
constexpr qsizetype kPreviewUnits = 90;

} // namespace

std::vector<const RecentConversation*> sortedConversations(const QMap<QString, RecentConversation>& rows,
                                                           const QString& route) {
    struct Entry {
        const RecentConversation* row;
        QString name; // decoded once, not once per comparison
    };
    std::vector<Entry> entries;
    entries.reserve(std::size_t(rows.size()));
    // The pointers refer to the map's own values, not to copies.
    for (const RecentConversation& row : rows)
        entries.push_back({&row, fromUtf8(row.name)});

    const bool byName = route == QLatin1String("/contacts");
    std::sort(entries.begin(), entries.end(), [byName](const Entry& a, const Entry& b) {
        // std::string compares bytes as unsigned, so ISO datetimes sort by time and an empty one
        // sorts last.
        if (!byName && a.row->datetime != b.row->datetime)
            return a.row->datetime > b.row->datetime;
        // Ties on datetime, and every pair on "/contacts", are settled by collating the decoded
        // names.
        return QString::localeAwareCompare(a.name, b.name) < 0;
    });

    std::vector<const RecentConversation*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& entry : entries)
        sorted.push_back(entry.row);
    return sorted;
}

QString singleLine(const QString& text, qsizetype units) {
    // A 95-unit text with units 90 keeps 90 units, or 89 when unit 90 is the high half of a
    // surrogate pair; a 10-unit text is kept whole.
    qsizetype length = std::min(text.size(), units);
    // Half a surrogate pair would show as a replacement character.
    if (length > 0 && length < text.size() && text.at(length - 1).isHighSurrogate())
        --length;
    QString line = text.left(length);
    // Each break is replaced in place by one space, so the length never grows past the cut.
    for (QChar& c : line) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

QString isolated(const QString& text) {
    constexpr char16_t kFirstStrongIsolate = 0x2068;
    constexpr char16_t kPopIsolate = 0x2069;
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(kFirstStrongIsolate);
    // open counts the isolate openers in the text that are not yet closed.
    qsizetype open = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0x2066 || u == 0x2067 || u == kFirstStrongIsolate) {
            ++open;
        } else if (u == kPopIsolate) {
            if (open == 0)
                continue; // would close ours
            --open;
        }
        out += c;
    }
    // One pop for each opener the text left open, plus one for ours: a text with two unclosed
    // openers ends in three pops.
    out += QString(open + 1, QChar(kPopIsolate));
    return out;
}

std::vector<ListRow> listRows(const QMap<QString, RecentConversation>& rows, const QString& route,
                              int hiddenQueueCount, const QString& searchText) {
    std::vector<ListRow> items;
    // The extra slot is for the waiting-queue row.
    items.reserve(std::size_t(rows.size()) + 1);

    if (route == QLatin1String("/support/list") && hiddenQueueCount > 0) {
        const QString queue =
            QStringLiteral("Fila de espera: %1 atendimentos aguardando distribuição").arg(hiddenQueueCount);
        // Its text and shown are the same, with no isolate marks, because it holds no server text.
        items.push_back({queue, queue, QString(), ListIcon::None});
    }

    const QString filter = searchText.trimmed();
    for (const RecentConversation* row : sortedConversations(rows, route)) {
        const QString name = fromUtf8(row->name);
        const QString phone = fromUtf8(row->phone);
        // A name matches in any case, so "ANA" finds "Ana"; a phone must contain the filter
        // exactly as typed.
        if (!filter.isEmpty() && !name.contains(filter, Qt::CaseInsensitive) &&
            !phone.contains(filter, Qt::CaseSensitive))
            continue;

        // The name only loses its line breaks and is never cut; only the second line is limited to
        // kPreviewUnits.
        const QString firstLine = singleLine(name, name.size());
        // A zero count adds nothing. A count of 3 adds " (3)" outside the isolate, so it stays at
        // the end of the first line.
        const QString unread =
            row->unreadCount != 0 ? QStringLiteral(" (%1)").arg(row->unreadCount) : QString();
        const QString secondLine =
            singleLine(row->lastMessage.empty() ? phone : fromUtf8(row->lastMessage), kPreviewUnits);

        // Support wins over group when a row has both flags.
        const ListIcon icon = row->isSupport ? ListIcon::Support
                              : row->isGroup ? ListIcon::Group
                                             : ListIcon::Direct;
        items.push_back({firstLine + unread + QLatin1Char('\n') + secondLine,
                         isolated(firstLine) + unread + QLatin1Char('\n') + isolated(secondLine),
                         chatKey(*row), icon});
    }
    return items;
}

} // namespace kalto::linux_app::conversation_rules
