/*
 * Checks the exact wide strings built by the chat helpers: the previous-messages request path, the
 * socket namespace and message frames, and the JSON string escaper. An empty result means the
 * helper refused its inputs. Path rows run as one parameterised suite named by PathCase::name,
 * while the frame and escape checks are plain tests with inline rows.
 */
#include "windows_chat.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace kalto::windows_chat {
namespace {

// kind is a plain int so that values outside the named kinds (3 and -1) can be cast and tried. An
// empty expected string means the builder must refuse the row.
struct PathCase {
    const char* name;
    int kind;
    int id;
    std::wstring cursor;
    int pageSize;
    std::wstring expected;
};

// Lets GoogleTest print a failing row by its name.
std::ostream& operator<<(std::ostream& out, const PathCase& c) {
    return out << c.name;
}

class HistoryPath : public testing::TestWithParam<PathCase> {};

// The raw int is cast straight to the enum, so the builder itself has to turn away kinds it does
// not know.
TEST_P(HistoryPath, Builds) {
    const PathCase& c = GetParam();
    EXPECT_EQ(previousMessagesPath(static_cast<ConversationKind>(c.kind), c.id, c.cursor, c.pageSize),
              c.expected);
}

// Kinds 0, 1 and 2 pick the direct, group and support paths, and the id goes in the last
// parameter, named for that kind. A page size of 0, an id of 0 or below, or any other kind gives
// an empty path. The cursor is percent-encoded from UTF-8 with upper-case hex, and only letters,
// digits and -._~ pass through unchanged. For example, "1&contact_id=99" becomes
// 1%26contact_id%3D99, so contact_id=12 stays the only contact_id. Code points with no UTF-8 form
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Chat, HistoryPath,
    testing::Values(
        PathCase{"Direct", 0, 12, L"345", 80,
                 L"/chat/previous-messages?last_message_id=345&count=80&contact_id=12"},
        PathCase{"Group", 1, 7, L"", 80,
                 L"/chat/groups/previous-messages?last_message_id=&count=80&group_id=7"},
        PathCase{"Support", 2, 2147483647, L"00123", 1,
                 L"/supports/previous-messages?last_message_id=00123&count=1&support_id=2147483647"},
        PathCase{"ZeroPageSize", 0, 12, L"", 0, L""}, PathCase{"ZeroId", 0, 0, L"", 80, L""},
        PathCase{"NegativeId", 1, -3, L"", 80, L""}, PathCase{"UnknownKind", 3, 12, L"", 80, L""},
        PathCase{"NegativeKind", -1, 12, L"", 80, L""},
        // A cursor that is not all digits still pages back: percent-encoded as UTF-8, it
        // can neither end its value nor add a parameter.
        PathCase{"TextCursor", 0, 12, L"msg_7f3A-b.c~", 80,
                 L"/chat/previous-messages?last_message_id=msg_7f3A-b.c~&count=80&contact_id=12"},
        PathCase{"InjectedParameter", 0, 12, L"1&contact_id=99", 80,
                 L"/chat/previous-messages?last_message_id=1%26contact_id%3D99&count=80&contact_id=12"},
        PathCase{"QueryAndFragment", 1, 7, L"a?b#c/d", 80,
                 L"/chat/groups/previous-messages?last_message_id=a%3Fb%23c%2Fd&count=80&group_id=7"},
        PathCase{"BlankPlusPercent", 2, 3, L" 1+%25", 80,
                 L"/supports/previous-messages?last_message_id=%201%2B%2525&count=80&support_id=3"},
        PathCase{"ControlCharacters", 0, 12, std::wstring(L"\0\r\n\x7F", 4), 80,
                 L"/chat/previous-messages?last_message_id=%00%0D%0A%7F&count=80&contact_id=12"},
        PathCase{
            "Utf8OfEveryLength", 0, 12, L"\u00e9\u20ac\U0001F600", 80,
            L"/chat/previous-messages?last_message_id=%C3%A9%E2%82%AC%F0%9F%98%80&count=80&contact_id=12"},
        PathCase{"ArabicIndicDigits", 0, 12, L"\u0661", 80,
                 L"/chat/previous-messages?last_message_id=%D9%A1&count=80&contact_id=12"},
        // No UTF-8 form: refused rather than sent as some other cursor.
        PathCase{"LoneSurrogate", 0, 12, std::wstring(1, wchar_t(0xD800)), 80, L""},
        PathCase{"BeyondUnicode", 0, 12, std::wstring(1, wchar_t(0x110000)), 80, L""},
        PathCase{"NegativeCodePoint", 0, 12, std::wstring(1, wchar_t(-1)), 80, L""}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(Frames, Namespace) {
    EXPECT_EQ(
        socketNamespaceFrame(L"abc", L"kalto-linux", 4),
        L"40{\"tovusessionid\":\"abc\",\"client\":\"kalto-linux\",\"platform\":4,\"mobile_platform\":4}");
    EXPECT_EQ(
        socketNamespaceFrame(std::wstring(L"a\x01z"), L"c\"", -2),
        L"40{\"tovusessionid\":\"a\\u0001z\",\"client\":\"c\\\"\",\"platform\":-2,\"mobile_platform\":-2}");
}

// Only group_id depends on the kind: Group repeats the entity id (9), while Direct and Support
// give null. entity.type is passed through as given. Content that is a single blank is kept, and
// the datetime is escaped like any other string.
TEST(Frames, MessageByKind) {
    EXPECT_EQ(socketMessageFrame(5, L"oi", 345, 3, ConversationKind::Support, 12, L"2026-12-01 10:00:00"),
              L"42[\"chat_message_output\",{\"id\":5,\"content\":\"oi\",\"entity\":{\"type\":3,\"id\":345},"
              L"\"group_id\":null,\"user_id\":12,\"datetime\":\"2026-12-01 10:00:00\",\"mentions\":[],"
              L"\"ref_msg_id\":null}]");
    EXPECT_EQ(socketMessageFrame(1, L" ", 9, 1, ConversationKind::Group, 2, L""),
              L"42[\"chat_message_output\",{\"id\":1,\"content\":\" \",\"entity\":{\"type\":1,\"id\":9},"
              L"\"group_id\":9,\"user_id\":2,\"datetime\":\"\",\"mentions\":[],\"ref_msg_id\":null}]");
    EXPECT_EQ(socketMessageFrame(1, L"x", 9, 0, ConversationKind::Direct, 2, L"t\n"),
              L"42[\"chat_message_output\",{\"id\":1,\"content\":\"x\",\"entity\":{\"type\":0,\"id\":9},"
              L"\"group_id\":null,\"user_id\":2,\"datetime\":\"t\\n\",\"mentions\":[],\"ref_msg_id\":null}]");
}

// Empty content, a zero client id, a zero entity id or a negative user id each makes the frame
// empty. INT_MAX values are written out in full.
TEST(Frames, MessageRefusals) {
    const auto frame = [](int clientId, const std::wstring& content, int entityId, int userId) {
        return socketMessageFrame(clientId, content, entityId, 3, ConversationKind::Direct, userId, L"t");
    };
    EXPECT_EQ(frame(1, L"", 9, 2), L"");
    EXPECT_EQ(frame(0, L"x", 9, 2), L"");
    EXPECT_EQ(frame(1, L"x", 0, 2), L"");
    EXPECT_EQ(frame(1, L"x", 9, -1), L"");
    EXPECT_NE(frame(INT_MAX, L"x", INT_MAX, INT_MAX).find(L"\"id\":2147483647"), std::wstring::npos);
}

TEST(Escape, EveryClass) {
    struct Row {
        std::wstring in;
        std::wstring out;
    };
    const Row rows[] = {
        {L"a\"b\\c\nd\u00e9", L"a\\\"b\\\\c\\nd\u00e9"},
        {L"\b\t\n\f\r", L"\\b\\t\\n\\f\\r"},
        {std::wstring(1, L'\0') + L"\x07\x0B\x0E\x1B\x1F", L"\\u0000\\u0007\\u000b\\u000e\\u001b\\u001f"},
        {L"/\x7F\U0001F600 ", L"/\x7F\U0001F600 "},
        {L"", L""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(escapeJsonString(row.in), row.out);
}

} // namespace
} // namespace kalto::windows_chat
