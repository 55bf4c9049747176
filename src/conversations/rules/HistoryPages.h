#pragma once

// How a received history page joins the history shown, and where the reader is left afterwards.
// Pure; any thread.

#include "windows_chat_payload.h"

#include <QString>

#include <optional>
#include <vector>

namespace kalto::linux_app {

inline constexpr int kHistoryPageSize = 80;
inline constexpr int kHistoryBottomTolerance = 10;

// The path and query of the page to ask for: the newest page, or with `older` the page before the
// oldest shown message (the newest page when nothing is shown), the cursor percent-encoded
// whatever it holds. Empty when nothing may be asked (previousMessagesPath refuses, as for a row
// without an id).
QString historyPagePath(const windows_chat_payload::RecentConversation& row, bool older,
                        const std::vector<windows_chat_payload::Message>& shown);

// A page holds at most the messages asked for, the newest of them: a platform that answers with
// far more must not freeze the window or fill the memory. When some were left out, older messages
// exist.
void keepAskedFor(windows_chat_payload::MessagePage& page);

struct MergedHistory {
    std::vector<windows_chat_payload::Message> messages; // oldest first, no message id twice
    // Whether the page's has-more flag tells if still older messages exist. False when older
    // messages the reader had loaded were kept in front of a newest page: then the oldest page
    // loaded said so, and the "older messages" control keeps its state.
    bool pageDecidesMore = true;
    // An older page brought nothing older than the shown messages (a platform that ignored the
    // cursor and sent the newest page again, or an empty page): asking again would bring the same
    // page for ever, so no older messages are offered whatever the page said.
    bool nothingOlder = false;
};

// `shown` and `page` oldest first. An older page goes in front of the shown messages; only what it
// holds before the first message it shares with them is older. A newest page keeps the shown
// messages that precede it when the two overlap (some message id is in both), so a refresh does
// not throw away the older pages the reader loaded; without overlap (more new messages than one
// page) the page replaces the history, since the gap could never be filled.
// Messages without an id are never taken for duplicates.
MergedHistory mergeHistoryPage(const std::vector<windows_chat_payload::Message>& shown,
                               const std::vector<windows_chat_payload::Message>& page, bool older);

// Whether the reader follows the newest messages: the scroll bar within the tolerance of its end.
bool atHistoryBottom(int value, int maximum);

// Where the history's scroll bar goes after a page was drawn, or nothing to leave it where the
// redraw left it. A newest page follows a reader who was at the bottom to the new bottom and keeps
// any other reader at the same place; an older page moves nothing.
std::optional<int> historyScrollTarget(bool older, int valueBefore, int maximumBefore, int maximumAfter);

} // namespace kalto::linux_app
