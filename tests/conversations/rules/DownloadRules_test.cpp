// The download allow-list, envelope search and the decision after each answer, as tables.

#include "DownloadRules.h"

#include "AttachmentRules.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <gtest/gtest.h>

namespace kalto::linux_app {
namespace {

const DownloadHosts hosts{QStringLiteral("chat.example.br"), QStringLiteral("cdn.example.br"),
                          QStringLiteral(".objects.store.net"), QStringLiteral(".example.br")};

// Each row gives a URL and the number of requests already made in its chain. A URL passes only
// when all of these hold: the scheme is https, there is no user information, the port is the
// default one (443 written or left out), the host is exact or ends in a dotted suffix, and hops is
// at most 4. A chain therefore makes at most five requests: hops 4 is the fifth request, and hops
// 5, the sixth, is refused.
TEST(DownloadOrigin, OnlyHttpsHostsOfTheAllowList) {
    struct Case {
        const char* row;
        const char* url;
        int hops;
        bool allowed;
    } cases[] = {
        {"chat host", "https://chat.example.br/storage/files/download?id=7", 0, true},
        {"chat host on 443", "https://chat.example.br:443/x", 0, true},
        {"content host", "https://cdn.example.br/f/1", 2, true},
        {"storage suffix", "https://bucket-9.objects.store.net/a.pdf", 1, true},
        {"provider suffix", "https://files.example.br/a.pdf", 1, true},
        {"upper case host is lowered by the parser", "https://CDN.Example.BR/a", 1, true},
        {"last allowed hop", "https://cdn.example.br/a", 4, true},
        {"sixth request", "https://cdn.example.br/a", 5, false},
        {"plain http", "http://cdn.example.br/a", 1, false},
        {"user information", "https://user@cdn.example.br/a", 1, false},
        {"user and password on a suffix host", "https://u:p@files.example.br/a", 1, false},
        {"other port", "https://cdn.example.br:8443/a", 1, false},
        {"other port on a suffix host", "https://x.objects.store.net:8443/a", 1, false},
        {"outside host", "https://evil.test/a", 1, false},
        {"suffix without its dot", "https://example.br/a", 1, false},
        {"suffix as a prefix", "https://example.br.evil.test/a", 1, false},
        {"look-alike ending", "https://evilexample.br/a", 1, false},
        {"other scheme", "ftp://cdn.example.br/a", 1, false},
        {"relative", "/storage/files/download", 1, false},
    };
    // SCOPED_TRACE attaches the row name to any failing expectation, so a failure in the loop
    // names its case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // QUrl lowers the host while parsing, which is why the upper-case row passes. A relative
        // URL has neither scheme nor host and is refused.
        EXPECT_EQ(allowedDownloadOrigin(QUrl(QString::fromUtf8(c.url)), c.hops, hosts), c.allowed);
    }
    // httpsOrigin checks a URL against one host only. The same host over https passes. A host that
    // is allowed only through a suffix fails, and the wss scheme fails even on the chat host.
    EXPECT_TRUE(httpsOrigin(QUrl(QStringLiteral("https://chat.example.br")), hosts.chatHost));
    EXPECT_FALSE(httpsOrigin(QUrl(QStringLiteral("https://files.example.br")), hosts.chatHost));
    EXPECT_FALSE(httpsOrigin(QUrl(QStringLiteral("wss://chat.example.br")), hosts.chatHost));
}

// Returns the top-level object of the literal. Every row below is a JSON object, so nothing here
// depends on what a non-object literal would give.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// The search starts at depth 0 on the top object and returns the first usable string under a known
// key. An https URL or a string starting with a slash (a "//" one included) is usable; an empty
// string, an http URL or a number is passed over. downloadUrl is tried before url whatever the
// member order. A nested object or array each counts as one level, so a string six levels down is
// found and one seven levels down gives an empty result.
TEST(DownloadUrlValue, SearchesKnownKeysSixLevelsDeep) {
    struct Case {
        const char* row;
        const char* document;
        const char* expected;
    } cases[] = {
        {"top-level url", R"({"url":"https://cdn.example.br/a"})", "https://cdn.example.br/a"},
        {"key order wins over member order", R"({"url":"/second","downloadUrl":"/first"})", "/first"},
        {"signed path inside data.file", R"({"status":"0","data":{"file":{"signedUrl":"/s/1"}}})", "/s/1"},
        {"array element", R"({"files":[{"name":"x"},{"url":"/f/2"}]})", "/f/2"},
        {"empty or foreign strings are passed over", R"({"url":"","path":"http://x/a","data":"/d"})", "/d"},
        {"network-path reference is a slash path", R"({"url":"//evil.test/a"})", "//evil.test/a"},
        {"unknown key", R"({"link":"https://cdn.example.br/a"})", ""},
        {"number", R"({"url":5})", ""},
        {"six levels below the top", R"({"data":{"data":{"data":{"data":{"data":{"url":"/deep6"}}}}}})",
         "/deep6"},
        {"seven levels below the top",
         R"({"data":{"data":{"data":{"data":{"data":{"data":{"url":"/deep7"}}}}}}})", ""},
        {"arrays count as levels", R"({"items":[[[[[["/deep7"]]]]]]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // When no usable string is found the result is an empty QString, which is what the rows
        // with "" expect.
        EXPECT_EQ(downloadUrlValue(json(c.document), 0), QString::fromUtf8(c.expected));
    }
}

// Each case replays its redirect targets on top of the chat-host first hop and then asks
// planDownloadRequest about the next request. The plan says whether the request may go, whether it
// carries the session credentials and which transfer timeout it gets. The timeout is 20000 ms on
// the chat host, 60000 ms on content or storage hosts, and 0 when the request is refused. Once a
// chain has left the chat host, credentials stay off even after it comes back.
TEST(DownloadHop, CredentialsOnlyWhileTheChainStaysOnTheChatHost) {
    const DownloadHop first =
        firstDownloadHop(QUrl(QStringLiteral("https://chat.example.br/storage/files/download?id=1")), hosts);
    struct Case {
        const char* row;
        std::vector<const char*> chain; // targets after the first request
        bool allowed;
        bool withCredentials;
        int timeoutMs;
    } cases[] = {
        {"first request", {}, true, true, 20000},
        {"relative redirect on the chat host", {"/storage/other?id=1"}, true, true, 20000},
        {"to the content host", {"https://cdn.example.br/a"}, true, false, 60000},
        {"back to the chat host after the content host",
         {"https://cdn.example.br/a", "https://chat.example.br/b"},
         true,
         false,
         20000},
        {"network-path redirect to a storage host", {"//x.objects.store.net/a"}, true, false, 60000},
        {"chat host with user information", {"https://u@chat.example.br/a"}, false, false, 0},
        {"four hops", {"/1", "/2", "/3", "/4"}, true, true, 20000},
        {"five hops", {"/1", "/2", "/3", "/4", "/5"}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // Every row starts from its own copy of the same first hop, so one row's chain cannot leak
        // into the next.
        DownloadHop hop = first;
        for (const char* target : c.chain)
            hop = nextDownloadHop(hop, QString::fromUtf8(target), hosts);
        const DownloadRequestPlan plan = planDownloadRequest(hop, hosts);
        EXPECT_EQ(plan.allowed, c.allowed);
        EXPECT_EQ(plan.withCredentials, c.withCredentials);
        // The hop limit here matches allowedDownloadOrigin. Four redirects reach hops 4 and are
        // allowed; a fifth reaches hops 5 and is refused with a timeout of 0.
        EXPECT_EQ(plan.transferTimeoutMs, c.timeoutMs);
    }
    // A download that starts elsewhere never earns the session.
    const DownloadHop elsewhere = firstDownloadHop(QUrl(QStringLiteral("https://cdn.example.br/a")), hosts);
    EXPECT_FALSE(planDownloadRequest(
                     nextDownloadHop(elsewhere, QStringLiteral("https://chat.example.br/b"), hosts), hosts)
                     .withCredentials);
}

// The key is the path of a kalto-attachment URL, percent-decoded, so "%31%32" gives "12". An https
// URL gives an empty key, and so does a scheme that differs only by a trailing digit.
TEST(AttachmentLink, KeyAndStorageUrl) {
    EXPECT_EQ(attachmentLinkKey(QUrl(QStringLiteral("kalto-attachment:3"))), QStringLiteral("3"));
    EXPECT_EQ(attachmentLinkKey(QUrl(QStringLiteral("kalto-attachment:%31%32"))), QStringLiteral("12"));
    EXPECT_TRUE(attachmentLinkKey(QUrl(QStringLiteral("https://chat.example.br/3"))).isEmpty());
    EXPECT_TRUE(attachmentLinkKey(QUrl(QStringLiteral("Kalto-Attachment2:3"))).isEmpty());

    // The base has no trailing slash, and attachmentDownloadUrl appends the storage path and the
    // id query itself.
    const QString base = QStringLiteral("https://chat.example.br");
    // A positive attachment id wins; otherwise the message id is used, so id -2 with message 9
    // yields id=9. The support flag switches to the supports download path. When neither id is
    // positive, the result is an empty QUrl.
    struct Case {
        const char* row;
        int id;
        int messageId;
        bool support;
        const char* expected;
    } cases[] = {
        {"attachment id", 5, 7, false, "https://chat.example.br/storage/files/download?id=5"},
        {"message id when the attachment has none", 0, 7, false,
         "https://chat.example.br/storage/files/download?id=7"},
        {"support ticket", 5, 0, true, "https://chat.example.br/storage/supports/user/files/download?id=5"},
        {"negative id", -2, 9, false, "https://chat.example.br/storage/files/download?id=9"},
        {"no positive id", 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(attachmentDownloadUrl(c.id, c.messageId, c.support, base),
                  QUrl(QString::fromUtf8(c.expected)));
    }
}

// The announced length arrives as a QVariant. A null variant counts as not too large, and exactly
// kAttachmentLimit is still accepted; one byte more, or 2^40, is refused.
TEST(AnnouncedLength, RefusedAboveTheLimitOnly) {
    EXPECT_FALSE(announcedTooLarge(QVariant()));
    EXPECT_FALSE(announcedTooLarge(QVariant(qlonglong(kAttachmentLimit))));
    EXPECT_TRUE(announcedTooLarge(QVariant(qlonglong(kAttachmentLimit + 1))));
    EXPECT_TRUE(announcedTooLarge(QVariant(qlonglong(1) << 40)));
}

// Rows build DownloadAnswer positionally: HTTP status, network error code, redirect target,
// content type, body. A 3xx status with a target is followed without looking at the body, and a
// 3xx without a target fails. A non-2xx status, a nonzero error code, an empty body or a body over
// kAttachmentLimit also fails. A JSON object body is searched like an envelope; other bodies are
// saved.
TEST(JudgeDownloadAnswer, FollowSaveOrFail) {
    const DownloadHop chat =
        firstDownloadHop(QUrl(QStringLiteral("https://chat.example.br/storage/files/download?id=1")), hosts);
    // The content-host hop is the chat hop followed by one redirect. Its rows show that an
    // envelope from a storage host is judged exactly like one from the chat host.
    const DownloadHop cdn = nextDownloadHop(chat, QStringLiteral("https://cdn.example.br/f"), hosts);
    // A charset parameter does not stop the JSON test, but the match is case-sensitive: with
    // "Application/JSON" the body is saved as a file even though it holds a URL.
    const QByteArray json = "application/json; charset=utf-8";
    struct Case {
        const char* row;
        DownloadHop hop;
        DownloadAnswer answer;
        DownloadStep::Kind kind;
        const char* next; // Follow: the URL of the next request
        // For a Fail step, downloadUnavailableText() is given only when a JSON object has a status
        // but no usable URL. Every other failure gives downloadFailedText(). A JSON object with
        // neither a status nor a URL, or unparsable JSON, is saved as the file.
        QString failText;
    } cases[] = {
        {"file", chat, {200, 0, {}, "application/pdf", "%PDF"}, DownloadStep::Save, "", {}},
        {"redirect body is not judged",
         chat,
         {302, 0, QUrl(QStringLiteral("/r")), {}, {}},
         DownloadStep::Follow,
         "https://chat.example.br/r",
         {}},
        {"redirect even with an error status body",
         chat,
         {307, 0, QUrl(QStringLiteral("https://cdn.example.br/x")), json, "{}"},
         DownloadStep::Follow,
         "https://cdn.example.br/x",
         {}},
        {"empty 200",
         chat,
         {200, 0, {}, "application/pdf", {}},
         DownloadStep::Fail,
         "",
         downloadFailedText()},
        {"404", chat, {404, 0, {}, "text/html", "gone"}, DownloadStep::Fail, "", downloadFailedText()},
        {"3xx without a target",
         chat,
         {302, 0, {}, "text/html", "x"},
         DownloadStep::Fail,
         "",
         downloadFailedText()},
        {"network error",
         chat,
         {200, 5, {}, "application/pdf", "x"},
         DownloadStep::Fail,
         "",
         downloadFailedText()},
        {"over the limit",
         chat,
         {200, 0, {}, "application/pdf", QByteArray(kAttachmentLimit + 1, 'x')},
         DownloadStep::Fail,
         "",
         downloadFailedText()},
        {"exactly the limit",
         chat,
         {200, 0, {}, "application/pdf", QByteArray(kAttachmentLimit, 'x')},
         DownloadStep::Save,
         "",
         {}},
        {"envelope with a slash path",
         chat,
         {200, 0, {}, json, R"({"status":"0","data":{"file":{"signedUrl":"/signed/9"}}})"},
         DownloadStep::Follow,
         "https://chat.example.br/signed/9",
         {}},
        {"envelope to the content host",
         chat,
         {200, 0, {}, json, R"({"url":"https://cdn.example.br/z"})"},
         DownloadStep::Follow,
         "https://cdn.example.br/z",
         {}},
        {"envelope without URL but with status",
         chat,
         {200, 0, {}, json, R"({"status":"1"})"},
         DownloadStep::Fail,
         "",
         downloadUnavailableText()},
        {"JSON file without status or URL",
         chat,
         {200, 0, {}, json, R"({"name":"x"})"},
         DownloadStep::Save,
         "",
         {}},
        {"unparsable JSON is the file", chat, {200, 0, {}, json, "[1,"}, DownloadStep::Save, "", {}},
        {"content type test is case-sensitive",
         chat,
         {200, 0, {}, "Application/JSON", R"({"url":"/x"})"},
         DownloadStep::Save,
         "",
         {}},
        // Storage hosts answer with envelopes as the chat host does.
        {"envelope from the content host",
         cdn,
         {200, 0, {}, json, R"({"data":{"signedUrl":"https://bucket-1.objects.store.net/f"}})"},
         DownloadStep::Follow,
         "https://bucket-1.objects.store.net/f",
         {}},
        {"envelope with status from the content host",
         cdn,
         {200, 0, {}, json, R"({"status":"1"})"},
         DownloadStep::Fail,
         "",
         downloadUnavailableText()},
        {"JSON file from the content host without status or URL",
         cdn,
         {200, 0, {}, json, R"({"name":"x"})"},
         DownloadStep::Save,
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const DownloadStep step = judgeDownloadAnswer(c.hop, c.answer, hosts);
        EXPECT_EQ(step.kind, c.kind);
        if (c.kind == DownloadStep::Follow) {
            EXPECT_EQ(step.next.url, QUrl(QString::fromUtf8(c.next)));
            EXPECT_EQ(step.next.hops, c.hop.hops + 1);
        }
        // failText is compared on every row, so Save and Follow steps must leave it empty.
        EXPECT_EQ(step.failText, c.failText);
    }
}

} // namespace
} // namespace kalto::linux_app
