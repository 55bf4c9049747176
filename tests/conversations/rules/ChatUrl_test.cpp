/*
 * Checks how read URLs are built on the chat host and which URLs may carry the chat identity.
 * chatReadUrl joins a path to the host over https, and isChatHostUrl decides from the scheme,
 * host, port and user info whether a URL targets that host.
 */
#include "ChatUrl.h"

#include <gtest/gtest.h>

namespace {

using kalto::linux_app::chatReadUrl;
using kalto::linux_app::isChatHostUrl;

const QString kHost = QStringLiteral("chat.example.net");

// The path is appended directly after the host, so it must begin with "/" or ":443/"; anything
// that would change the host or the port, such as "@", ".", another port, a letter or a
// percent-encoded dot, yields an empty URL.
TEST(ChatReadUrl, PathsStayOnTheChatHost) {
    const struct {
        const char* path;
        const char* url; // empty: refused
    } cases[] = {
        {"/chat/recent-chats", "https://chat.example.net/chat/recent-chats"},
        {"/supports/catalog/started?page=0&limit=100",
         "https://chat.example.net/supports/catalog/started?page=0&limit=100"},
        {":443/chat/groups/list", "https://chat.example.net:443/chat/groups/list"},
        {"@evil.example/chat", ""},
        {"@evil.example:443/chat", ""},
        {".evil.example/chat", ""},
        {":8443/chat", ""},
        {":80/chat", ""},
        {"x/chat", ""},
        {"%2Eevil.example/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chatReadUrl(kHost, QString::fromUtf8(c.path)).toString(), QString::fromUtf8(c.url))
            << c.path;
}

// Only https, or wss when the webSocket flag is set, with no port or port 443, no user info and
// the exact host, compared without regard to case, carries the identity; a host that merely begins
// with the chat host does not match.
TEST(ChatHostUrl, IdentityGoesOnlyToTheChatHostEncrypted) {
    const struct {
        const char* url;
        bool webSocket;
        bool carries;
    } cases[] = {
        {"https://chat.example.net/x", false, true},
        {"https://chat.example.net:443/x", false, true},
        {"https://CHAT.example.net/x", false, true},
        {"wss://chat.example.net/socket.io/", true, true},
        {"wss://chat.example.net/socket.io/", false, false},
        {"http://chat.example.net/x", true, false},
        {"ws://chat.example.net/socket.io/", true, false},
        {"https://chat.example.net:8443/x", true, false},
        {"https://user@chat.example.net/x", true, false},
        {"https://chat.example.net.evil.example/x", true, false},
        {"https://cdn.example.net/x", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isChatHostUrl(QUrl(QString::fromUtf8(c.url)), kHost, c.webSocket), c.carries) << c.url;
}

} // namespace
