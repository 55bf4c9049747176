/*
 * Tests the conversation history paging rules as tables. They cover which request path fetches a
 * page, how a fetched page merges into the shown messages, how an oversized answer is cut to the
 * page size, and where the scroll bar goes after a merge. Messages are built from space-separated
 * id strings, oldest first, and read back the same way, with "-" standing for a message that has
 * no id. Each message's content records whether it came from the shown list or from the page, so a
 * test can tell which copy a merge kept.
 */
#include "HistoryPages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kalto::linux_app {
namespace {

using windows_chat_payload::Message;

// "1 2 3" -> messages with those ids, oldest first; each message's content names its page so a
// test can tell which copy of a message was kept.
std::vector<Message> page(const std::string& ids, const std::string& origin) {
    std::vector<Message> messages;
    std::istringstream words(ids);
    for (std::string id; words >> id;) {
        Message message;
        // "-" turns into an empty id so that id-less messages can be tested; idsOf turns it back
        // into "-".
        message.id = id == "-" ? std::string() : id;
        message.content = origin;
        messages.push_back(message);
    }
    return messages;
}

// Joins the ids with single spaces, so an empty list gives an empty string, which is what the rows
// with an empty result expect.
std::string idsOf(const std::vector<Message>& messages) {
    std::string ids;
    for (const Message& message : messages)
        ids += (ids.empty() ? "" : " ") + (message.id.empty() ? std::string("-") : message.id);
    return ids;
}

struct PathCase {
    const char* name;
    int id;
    bool group;
    bool support;
    bool older;
    const char* shown;
    const char* path;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const PathCase& c) {
    return out << c.name;
}

class Path : public testing::TestWithParam<PathCase> {};

TEST_P(Path, PageToAskFor) {
    const PathCase& c = GetParam();
    windows_chat_payload::RecentConversation row;
    row.id = c.id;
    row.isGroup = c.group;
    row.isSupport = c.support;
    EXPECT_EQ(historyPagePath(row, c.older, page(c.shown, "shown")).toStdString(), c.path);
}

// The endpoint is chosen by support first, then group, then contact, and each one has its own id
// parameter. count is 80 in every row. The cursor is the oldest shown id, and only when older is
// set; it is percent-encoded, so "9&contact_id=1" is sent as 9%26contact_id%3D1. A row id of 0
// gives an empty path.
INSTANTIATE_TEST_SUITE_P(
    History, Path,
    testing::Values(PathCase{"Newest", 12, false, false, false, "345 400",
                             "/chat/previous-messages?last_message_id=&count=80&contact_id=12"},
                    PathCase{"OlderBeforeOldestShown", 12, false, false, true, "345 400",
                             "/chat/previous-messages?last_message_id=345&count=80&contact_id=12"},
                    PathCase{"OlderOnEmptyIsNewest", 7, true, false, true, "",
                             "/chat/groups/previous-messages?last_message_id=&count=80&group_id=7"},
                    PathCase{"TicketWinsOverGroup", 3, true, true, true, "9",
                             "/supports/previous-messages?last_message_id=9&count=80&support_id=3"},
                    PathCase{
                        "CursorNotDigitsIsEncoded", 12, false, false, true, "9&contact_id=1 400",
                        "/chat/previous-messages?last_message_id=9%26contact_id%3D1&count=80&contact_id=12"},
                    PathCase{"NewestIgnoresOddIds", 12, false, false, false, "abc",
                             "/chat/previous-messages?last_message_id=&count=80&contact_id=12"},
                    PathCase{"NoRowId", 0, false, false, false, "", ""}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// nothingOlder defaults to false, so only rows where an older request added nothing in front need
// to set it. In these rows pageDecidesMore is false exactly when a refresh keeps shown messages
// that lie in front of the page.
struct MergeCase {
    const char* name;
    const char* shown;
    const char* page;
    bool older;
    const char* expected;
    bool pageDecidesMore;
    bool nothingOlder = false;
};

std::ostream& operator<<(std::ostream& out, const MergeCase& c) {
    return out << c.name;
}

class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, Pages) {
    const MergeCase& c = GetParam();
    const MergedHistory merged = mergeHistoryPage(page(c.shown, "shown"), page(c.page, "page"), c.older);
    EXPECT_EQ(idsOf(merged.messages), c.expected);
    EXPECT_EQ(merged.pageDecidesMore, c.pageDecidesMore);
    EXPECT_EQ(merged.nothingOlder, c.nothingOlder);
}

// For an older page, only messages in front of the oldest shown one are added, and a duplicate is
// dropped. So 2 3 4 before 4 5 6 gives 2 3 4 5 6, and a page of 5 6 7 adds nothing. For a refresh,
// the shown messages in front of the first id the page shares are kept and the page replaces the
// rest. A page with no shared id, or an empty page, replaces the whole history. Id-less messages
// never match, so both copies stay.
INSTANTIATE_TEST_SUITE_P(
    History, Merge,
    testing::Values(MergeCase{"OlderInFront", "5 6", "3 4", true, "3 4 5 6", true},
                    MergeCase{"OlderOverlapNoDuplicate", "4 5 6", "3 4", true, "3 4 5 6", true},
                    MergeCase{"OlderOnEmptyIsPage", "", "1 2", true, "1 2", true},
                    // A platform that ignores the cursor answers with the newest page again.
                    MergeCase{"OlderIsTheShownPage", "4 5 6", "4 5 6", true, "4 5 6", true, true},
                    MergeCase{"OlderIsEmpty", "4 5 6", "", true, "4 5 6", true, true},
                    // Newer messages after the shown ones are not older: none goes in front.
                    MergeCase{"OlderIsANewerPage", "4 5 6", "5 6 7", true, "4 5 6", true, true},
                    MergeCase{"OlderBeforeTheCursorMessage", "4 5 6", "2 3 4", true, "2 3 4 5 6", true},
                    MergeCase{"NewestOnEmpty", "", "1 2", false, "1 2", true},
                    // The reader loaded 1..3 before the newest page 4..6; a refresh brings 5..7.
                    MergeCase{"RefreshKeepsOlderPages", "1 2 3 4 5 6", "5 6 7", false, "1 2 3 4 5 6 7",
                              false},
                    MergeCase{"RefreshSamePage", "4 5 6", "4 5 6", false, "4 5 6", true},
                    MergeCase{"RefreshWithoutOlderPages", "4 5 6", "5 6 7", false, "4 5 6 7", false},
                    // More new messages than a page: the gap could never be filled, so start over.
                    MergeCase{"NoOverlapReplaces", "1 2 3", "7 8 9", false, "7 8 9", true},
                    // A message deleted inside the newest page's range goes; older pages stay.
                    MergeCase{"DeletedInsidePage", "1 2 3 4 5", "3 5 6", false, "1 2 3 5 6", false},
                    MergeCase{"EmptyPageRefresh", "1 2", "", false, "", true},
                    MergeCase{"IdlessNeverDuplicates", "- 2", "- 2 3", false, "- - 2 3", false}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(HistoryMerge, NewestPageCopyWins) {
    // A refreshed message (an edit, a read flag) comes from the page, not from the old history.
    const MergedHistory merged = mergeHistoryPage(page("1 2 3", "shown"), page("2 3 4", "page"), false);
    // Index 0 is id 1, which only the shown list had. Indexes 1 and 3 are ids 2 and 4, taken from
    // the page.
    ASSERT_EQ(merged.messages.size(), 4u);
    EXPECT_EQ(merged.messages[0].content, "shown");
    EXPECT_EQ(merged.messages[1].content, "page");
    EXPECT_EQ(merged.messages[3].content, "page");
}

// keepAskedFor keeps the newest kHistoryPageSize messages, which is the tail, since pages are
// oldest first. When it drops any it sets hasMore, and a hasMore that was already true stays true.
// The flood row keeps 49921 to 50000, that is 50000 - 49921 + 1 = 80 messages.
TEST(HistoryPage, KeepsAtMostTheNewestMessagesAskedFor) {
    const auto numbered = [](int from, int to) {
        std::string ids;
        for (int id = from; id <= to; ++id)
            ids += std::to_string(id) + " ";
        return page(ids, "page");
    };
    const struct {
        const char* name;
        int count;
        bool hasMore;
        const char* first; // oldest kept
        bool hasMoreAfter;
    } cases[] = {
        {"fewer than asked", 3, false, "1", false},
        {"exactly the page", kHistoryPageSize, false, "1", false},
        {"one more than asked", kHistoryPageSize + 1, false, "2", true},
        {"a flood", 50000, false, "49921", true},
        {"a flood that says there is more", 50000, true, "49921", true},
    };
    for (const auto& c : cases) {
        windows_chat_payload::MessagePage answer;
        answer.messages = numbered(1, c.count);
        answer.hasMore = c.hasMore;
        keepAskedFor(answer);
        // The size is the smaller of the count and the page size, and the last message is always
        // the newest one that was sent.
        ASSERT_EQ(answer.messages.size(), std::size_t(std::min(c.count, kHistoryPageSize))) << c.name;
        EXPECT_EQ(answer.messages.front().id, c.first) << c.name;
        EXPECT_EQ(answer.messages.back().id, std::to_string(c.count)) << c.name;
        EXPECT_EQ(answer.hasMore, c.hasMoreAfter) << c.name;
    }
}

// value and maximum are the scroll bar before the merge and newMaximum after it. An empty target
// means the bar is left alone.
struct ScrollCase {
    const char* name;
    bool older;
    int value;
    int maximum;
    int newMaximum;
    std::optional<int> target;
};

std::ostream& operator<<(std::ostream& out, const ScrollCase& c) {
    return out << c.name;
}

class Scroll : public testing::TestWithParam<ScrollCase> {};

TEST_P(Scroll, ReaderPlace) {
    const ScrollCase& c = GetParam();
    EXPECT_EQ(historyScrollTarget(c.older, c.value, c.maximum, c.newMaximum), c.target);
}

// An older page leaves the bar alone. Otherwise a reader within 10 of the bottom follows to
// newMaximum: 90 of 100 is 10 away and goes to 180, while 89 is 11 away and stays. A reader who
// stays keeps the value, clamped to newMaximum, so 300 becomes 200.
INSTANTIATE_TEST_SUITE_P(
    History, Scroll,
    testing::Values(ScrollCase{"AtBottomFollows", false, 100, 100, 180, 180},
                    ScrollCase{"TenAboveFollows", false, 90, 100, 180, 180},
                    ScrollCase{"ElevenAboveStays", false, 89, 100, 180, 89},
                    ScrollCase{"ReaderAboveStays", false, 20, 500, 600, 20},
                    ScrollCase{"ClampedToShorterHistory", false, 300, 1000, 200, 200},
                    ScrollCase{"NoScrollBarFollows", false, 0, 0, 50, 50},
                    ScrollCase{"OlderPageMovesNothing", true, 0, 500, 900, std::nullopt}),
    [](const testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kalto::linux_app
