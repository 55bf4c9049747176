#pragma once

// What the conversations list shows, worked out from the loaded rows without widgets: the order,
// the search filter, each item's two lines, icon and key, and the waiting-queue row of the support
// list. Pure functions: any thread (the order uses the current locale's collation).

#include <QMap>
#include <QString>

#include <vector>

#include "windows_chat_payload.h"

namespace kalto::linux_app::conversation_rules {

using windows_chat_payload::RecentConversation;

enum class ListIcon { None, Support, Group, Direct };

// One item of the list. The waiting-queue row has no key and no icon and must never open or close
// a conversation.
struct ListRow {
    QString text;  // first line, "\n", second line, as read: without the marks of `shown`
    QString shown; // the same, each server text in an isolate of its own, as the row is painted
    QString key;   // empty for the waiting-queue row
    ListIcon icon = ListIcon::None;
};

// The rows newest first (greater datetime bytes first, undated last), equal datetimes by
// locale-aware name; on "/contacts" by name only. Rows equal on both come in no defined order.
std::vector<const RecentConversation*> sortedConversations(const QMap<QString, RecentConversation>& rows,
                                                           const QString& route);

// `text` cut to at most `units` UTF-16 code units without splitting a surrogate pair; line breaks
// become spaces so that a list item keeps its two lines.
QString singleLine(const QString& text, qsizetype units);

// `text` inside a first-strong isolate (U+2068 … U+2069), so that a direction override or
// embedding it holds cannot reorder what is shown after it: a server text must not turn a file
// name or a count beside it around. The text's own isolate marks are balanced first, so none of
// them closes the isolate early.
QString isolated(const QString& text);

// The items of the list in display order: the waiting-queue row first on "/support/list" while
// tickets are hidden from the user, then the sorted rows that pass the filter (the search text,
// trimmed): a name containing it in any case, or a phone containing it exactly.
std::vector<ListRow> listRows(const QMap<QString, RecentConversation>& rows, const QString& route,
                              int hiddenQueueCount, const QString& searchText);

} // namespace kalto::linux_app::conversation_rules
