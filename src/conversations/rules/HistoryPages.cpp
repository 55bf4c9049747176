/*
 * Joins a received history page with the messages already shown, and picks the request before it
 * and the scroll position after it. historyPagePath uses the oldest shown id as the cursor, and
 * keepAskedFor trims an oversized answer. mergeHistoryPage places the page using message ids and
 * reports how the page's has-more flag is to be read. historyScrollTarget then decides where the
 * scroll bar goes after the redraw.
 */
#include "HistoryPages.h"

#include "ChatIdentity.h"
#include "windows_chat.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace kalto::linux_app {

using windows_chat_payload::Message;

namespace {

// Empty ids are left out, and in() refuses an empty id, so messages without an id never match.
std::unordered_set<std::string> idsOf(const std::vector<Message>& messages) {
    std::unordered_set<std::string> ids;
    for (const Message& message : messages)
        if (!message.id.empty())
            ids.insert(message.id);
    return ids;
}

bool in(const std::unordered_set<std::string>& ids, const Message& message) {
    return !message.id.empty() && ids.count(message.id) > 0;
}

} // namespace

QString historyPagePath(const windows_chat_payload::RecentConversation& row, bool older,
                        const std::vector<Message>& shown) {
    // shown is oldest first, so front() is the oldest message; a newest page, or an empty history,
    // sends an empty cursor.
    const std::string cursor = older && !shown.empty() ? shown.front().id : std::string();
    // previousMessagesPath percent-encodes the cursor, whatever it holds; an empty path (a row
    // without an id) asks for nothing.
    return QString::fromStdWString(windows_chat::previousMessagesPath(
        conversationKind(row), row.id, QString::fromStdString(cursor).toStdWString(), kHistoryPageSize));
}

void keepAskedFor(windows_chat_payload::MessagePage& page) {
    const auto asked = std::size_t(kHistoryPageSize);
    if (page.messages.size() <= asked)
        return;
    // Oldest first: the newest are at the end.
    page.messages.erase(page.messages.begin(), page.messages.end() - std::ptrdiff_t(asked));
    page.hasMore = true;
}

MergedHistory mergeHistoryPage(const std::vector<Message>& shown, const std::vector<Message>& page,
                               bool older) {
    MergedHistory merged;
    // With nothing shown, the page is the whole history and both flags keep their defaults.
    if (shown.empty()) {
        merged.messages = page;
        return merged;
    }
    if (older) {
        const std::unordered_set<std::string> shownIds = idsOf(shown);
        // What follows a shown message is no older than it: the newest messages again, when the
        // platform ignored the cursor, which would otherwise land in front of the history.
        for (const Message& message : page) {
            // The loop stops at the first shared message and does not skip it: everything from
            // there on counts as overlap, not as older.
            if (in(shownIds, message))
                break;
            merged.messages.push_back(message);
        }
        // This is true when the page's first message is already shown, or when the page is empty.
        merged.nothingOlder = merged.messages.empty();
        merged.messages.insert(merged.messages.end(), shown.begin(), shown.end());
        return merged;
    }
    const std::unordered_set<std::string> pageIds = idsOf(page);
    const auto firstShared =
        std::find_if(shown.begin(), shown.end(), [&pageIds](const Message& m) { return in(pageIds, m); });
    // No shown message is in the page, so the page replaces the history.
    if (firstShared == shown.end()) {
        merged.messages = page;
        return merged;
    }
    // Only the shown messages before the first shared one are kept, minus any the page also holds,
    // so no id appears twice; the shown messages after that point give way to the page's copies.
    for (auto it = shown.begin(); it != firstShared; ++it)
        if (!in(pageIds, *it))
            merged.messages.push_back(*it);
    // The page's has-more flag decides only when no older shown message was kept in front of the
    // page.
    merged.pageDecidesMore = merged.messages.empty();
    merged.messages.insert(merged.messages.end(), page.begin(), page.end());
    return merged;
}

bool atHistoryBottom(int value, int maximum) {
    // With a tolerance of 10 and a maximum of 500, any value of 490 or more counts as the bottom.
    return value >= maximum - kHistoryBottomTolerance;
}

std::optional<int> historyScrollTarget(bool older, int valueBefore, int maximumBefore, int maximumAfter) {
    if (older)
        return std::nullopt;
    if (atHistoryBottom(valueBefore, maximumBefore))
        return maximumAfter;
    // The value is clamped so it cannot stay past a smaller new maximum: a value of 300 with a new
    // maximum of 250 gives 250.
    return std::min(valueBefore, maximumAfter);
}

} // namespace kalto::linux_app
