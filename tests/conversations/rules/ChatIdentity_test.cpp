/*
 * Checks how the chat identity is built from a user id text, a session id and a signed cookie
 * value, when that identity may be used, and how a change from one identity to another is
 * classified. signedCookieValue extracts the cookie value from raw text, chatIdentity and isUsable
 * validate the three parts, and sessionChange compares the stored identity with the new one.
 */
#include "ChatIdentity.h"

#include <gtest/gtest.h>

namespace {

using kalto::linux_app::ChatIdentity;
using kalto::linux_app::chatIdentity;
using kalto::linux_app::isUsable;
using kalto::linux_app::SessionChange;
using kalto::linux_app::sessionChange;
using kalto::linux_app::signedCookieValue;

TEST(SignedCookieValue, TakesTheFirstSignedConnectSid) {
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"s%3Aabc.sig", "s%3Aabc.sig"},
        {"s:abc.sig", "s:abc.sig"},
        {"connect.sid=s%3Aabc.sig", "s%3Aabc.sig"},
        {"theme=dark; connect.sid=plain; connect.sid=s:first.sig ;connect.sid=s:second.sig", "s:first.sig"},
        {"  connect.sid=s%3Aspaced.sig  ", "s%3Aspaced.sig"},
        {"connect.sid=abc", ""},
        {"connect.sid=S%3Aabc", ""},
        {"other=s:abc", ""},
        {"S:abc", ""},
        {"", ""},
        // Anything a cookie value may not hold would end up in the request's headers.
        {"s:abc\r\nX-Injected: 1", ""},
        {"s:abc\ndef", ""},
        {"connect.sid=s:abc def", ""},
        {"connect.sid=s:abc\"def", ""},
        {"connect.sid=s:abc\\def", ""},
        {"connect.sid=s:abc,def", ""},
        {"connect.sid=s:abc\tdef", ""},
        {"connect.sid=s:ábc", ""},
    };
    // A value that holds any of the listed characters gives an empty result rather than being cut
    // short at that character.
    for (const auto& c : cases)
        EXPECT_EQ(signedCookieValue(QString::fromUtf8(c.text)), QByteArray(c.value)) << c.text;
}

// Only a text that starts with a digit from 1 to 9 and continues with digits passes; zero, leading
// zeros, signs, letters and any surrounding whitespace, even a trailing newline, leave userId
// empty.
TEST(ChatIdentity, UserIdIsAPositiveDecimalWithoutLeadingZeros) {
    const struct {
        const char* text;
        bool kept;
    } cases[] = {{"7", true},   {"123456", true}, {"42", true}, {"0", false},   {"012", false},
                 {"-5", false}, {"12a", false},   {"", false},  {"7\n", false}, {" 7", false}};
    for (const auto& c : cases)
        EXPECT_EQ(chatIdentity(QString::fromUtf8(c.text), QStringLiteral("sid"), "s:c").userId.isEmpty(),
                  !c.kept)
            << c.text;
}

// isUsable needs all three parts and refuses a session id with any control character, whether C0,
// DEL or C1, while spaces and non-ASCII letters are allowed.
TEST(ChatIdentity, UsableOnlyWithEveryPartAndAHeaderSafeSessionId) {
    const struct {
        const char* name;
        const char* userId;
        const char* sessionId;
        const char* cookie;
        bool usable;
    } cases[] = {
        {"complete", "7", "a1b2-c3d4", "s:abc", true},
        {"visible punctuation", "7", "a:b/c=d+e", "s:abc", true},
        {"no user", "", "sid", "s:abc", false},
        {"bad user", "07", "sid", "s:abc", false},
        {"no session", "7", "", "s:abc", false},
        {"session with line feed", "7", "sid\nX: y", "s:abc", false},
        {"session with carriage return", "7", "sid\r", "s:abc", false},
        {"session with tab", "7", "s\tid", "s:abc", false},
        {"session with delete", "7", "s\x7fid", "s:abc", false},
        {"session with C1 control", "7", "s\u0085id", "s:abc", false},
        {"session with space", "7", "s id", "s:abc", true},
        {"session not ascii", "7", "séssion", "s:abc", true},
        {"no cookie", "7", "sid", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            isUsable(chatIdentity(QString::fromUtf8(c.userId), QString::fromUtf8(c.sessionId), c.cookie)),
            c.usable)
            << c.name;
    // NUL is tested separately because a C string literal would end at it, so it is appended as a
    // QChar instead.
    EXPECT_FALSE(isUsable(chatIdentity(QStringLiteral("7"), QStringLiteral("sid") + QChar(0), "s:abc")))
        << "session with NUL";
}

// NewUser covers a changed user id or a first sign-in. Renewed covers a changed session id or
// cookie, or a refusal of the same identity. Same covers an identical identity with no refusal,
// and Unusable covers a new identity that lacks a part.
TEST(SessionChange, TellsTheThreeOutcomesApart) {
    const ChatIdentity signedOut;
    const ChatIdentity current{QStringLiteral("7"), QStringLiteral("sid-1"), "s:one"};
    const struct {
        const char* name;
        ChatIdentity from;
        ChatIdentity to;
        bool refused;
        SessionChange change;
    } cases[] = {
        {"first sign-in", signedOut, current, false, SessionChange::NewUser},
        {"same twice", current, current, false, SessionChange::Same},
        {"same after refusal", current, current, true, SessionChange::Renewed},
        {"new session id",
         current,
         {QStringLiteral("7"), QStringLiteral("sid-2"), "s:one"},
         false,
         SessionChange::Renewed},
        {"new cookie",
         current,
         {QStringLiteral("7"), QStringLiteral("sid-1"), "s:two"},
         false,
         SessionChange::Renewed},
        {"another user",
         current,
         {QStringLiteral("8"), QStringLiteral("sid-1"), "s:one"},
         false,
         SessionChange::NewUser},
        {"unusable", current, {QStringLiteral("7"), QString(), "s:one"}, false, SessionChange::Unusable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessionChange(c.from, c.to, c.refused), c.change) << c.name;
}

} // namespace
