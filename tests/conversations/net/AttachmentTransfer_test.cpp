// Attachments against the provider fake (tests/peers/provider, lib/attachments.js) over real
// HTTPS: the upload body as the fake's multipart parser reads it, and the download client across
// the fake's download hosts: the chat host, the content-delivery host, a host under each
// allowed domain suffix and an outside host all map to the fake inside the private namespace that
// run-isolated.sh gives the test. The fake's request log shows which host saw which credentials.

#include "AttachmentDownload.h"

#include "ProviderFake.h"
#include "AttachmentRules.h"
#include "kalto_build_config.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kalto::linux_app {
namespace {

// The chat and content hosts come from the build configuration. The other three come from test
// compile definitions and are added to the fake before it starts.
const QString chat = QString::fromUtf8(build::kChatHost);
const QString cdn = QString::fromUtf8(build::kCdnHost);
const QString storage = QStringLiteral(KALTO_TEST_STORAGE_HOST);
const QString provider = QStringLiteral(KALTO_TEST_PROVIDER_SUFFIX_HOST);
const QString outside = QStringLiteral(KALTO_TEST_OUTSIDE_HOST);

// The request factory attaches these exact bytes. The fake's log is compared with them to show
// which hops carried the session.
const QByteArray sessionCookie = "connect.sid=s%3Asess-42.signature";
const QByteArray sessionHeader = "sid-42";

QString at(const QString& host, const QString& pathAndQuery) {
    return QStringLiteral("https://") + host + pathAndQuery;
}

// Percent-encoding keeps a nested URL as one query value. Nested redirect(redirect(...)) calls
// encode each inner level again, so every hop decodes exactly one layer.
QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// extra is appended raw, so it must begin with '&'. The row's expected body is pattern(size).
QString file(const QString& host, qint64 size, const QString& extra = QString()) {
    return at(host, QStringLiteral("/dl/file?size=") + QString::number(size) + extra);
}

// The status defaults to 302. The cookie, when given, is one the fake sets on that redirect
// answer.
QString redirect(const QString& host, const QString& to, int status = 302,
                 const QString& cookie = QString()) {
    QString path = QStringLiteral("/dl/redirect?status=") + QString::number(status) + QStringLiteral("&to=") +
                   encoded(to);
    if (!cookie.isEmpty())
        path += QStringLiteral("&cookie=") + encoded(cookie);
    return at(host, path);
}

QString envelope(const QString& host, const QString& to, int depth, const QString& extra = QString()) {
    return at(host, QStringLiteral("/dl/envelope?depth=") + QString::number(depth) + QStringLiteral("&to=") +
                        encoded(to) + extra);
}

// The 16-character block repeats and is then cut to size. For size 20, that is one full block plus
// its first four characters; for size 0, it is empty.
QByteArray pattern(qint64 size) {
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
        bytes += "0123456789abcdef";
    bytes.truncate(size);
    return bytes;
}

class AttachmentDownloadTest : public ::testing::Test {
protected:
    // One fake serves the whole suite. Extra host names must be added before start.
    static void SetUpTestSuite() {
        fake = std::make_unique<test::ProviderFake>();
        fake->addHostNames({storage, provider, outside});
        QString error;
        ASSERT_TRUE(fake->start(&error)) << error.toStdString();
    }
    static void TearDownTestSuite() { fake.reset(); }
    void SetUp() override {
        ASSERT_TRUE(fake) << "the provider fake did not start";
        // Resetting before each test leaves only that test's requests in the log and clears any
        // script.
        ASSERT_TRUE(fake->reset());
    }

    // finished stays false when no signal arrives in time. body and failText are the signal's two
    // arguments, and requests is the fake's log at the end.
    struct Outcome {
        bool finished = false;
        QByteArray body;
        QString failText;
        QJsonArray requests;
    };

    // A fresh manager per download, with cookies disabled, so nothing carries over between rows.
    // Cookies set by redirect answers are expected on no later hop.
    Outcome download(const QString& url) {
        QNetworkAccessManager network;
        disableCookies(network);
        // Every request this factory builds carries both session credentials. The cases below
        // expect them only on chat-host requests made before any other host, so which requests go
        // out with them is up to AttachmentDownload.
        AttachmentDownload download(network, DownloadHosts::fromBuild(), [](const QUrl& target) {
            QNetworkRequest request(target);
            request.setRawHeader("Accept", "application/json");
            request.setRawHeader("Cookie", sessionCookie);
            request.setRawHeader("tovusessionid", sessionHeader);
            return request;
        });
        QSignalSpy finished(&download, &AttachmentDownload::finished);
        download.start(QUrl(url));
        Outcome outcome;
        // Well below the storage hosts' 60-second transfer time-out: a download that waits for a
        // body it should have refused fails here.
        outcome.finished = !finished.isEmpty() || finished.wait(15000);
        if (outcome.finished) {
            // Exactly one finish is expected. Argument 0 is the body and argument 1 is the fail
            // text, empty on success.
            EXPECT_EQ(finished.size(), 1);
            outcome.body = finished.first().at(0).toByteArray();
            outcome.failText = finished.first().at(1).toString();
        }
        // The log is taken whether or not the download finished, so the request checks see what
        // reached the fake either way.
        outcome.requests = fake->requests();
        return outcome;
    }

    static std::unique_ptr<test::ProviderFake> fake;
};

std::unique_ptr<test::ProviderFake> AttachmentDownloadTest::fake;

// Each request: the host it reached, and whether it carried the chat session (both the cookie and
// the header, exactly) or nothing of it.
struct Seen {
    QString host;
    bool credentials;
};

TEST_F(AttachmentDownloadTest, ChainsAcrossTheAllowedHosts) {
    // The texts come from the code under test, so the rows compare against them instead of literal
    // strings.
    const QString refused = downloadRefusedText();
    const QString failed = downloadFailedText();
    const QString chatFile = at(chat, QStringLiteral("/storage/files/download?id=7"));
    struct Case {
        const char* row;
        QString start;
        QString failText;
        qint64 size; // of the saved body; -1: a JSON file
        std::vector<Seen> seen;
    } cases[] = {
        {"file from the chat host", chatFile, {}, 16, {{chat, true}}},
        {"relative 302 on the chat host, which also sets a cookie",
         redirect(chat, QStringLiteral("/dl/file?size=100"), 302, QStringLiteral("extra=1; Path=/")),
         {},
         100,
         {{chat, true}, {chat, true}}},
        {"301 to the content host", redirect(chat, file(cdn, 10), 301), {}, 10, {{chat, true}, {cdn, false}}},
        {"303 to a storage host",
         redirect(chat, file(storage, 11), 303),
         {},
         11,
         {{chat, true}, {storage, false}}},
        {"307 to a provider host",
         redirect(chat, file(provider, 12), 307),
         {},
         12,
         {{chat, true}, {provider, false}}},
        {"308 network-path reference to a storage host",
         redirect(chat, QStringLiteral("//") + storage + QStringLiteral("/dl/file?size=13"), 308),
         {},
         13,
         {{chat, true}, {storage, false}}},
        {"back on the chat host after the content host set a domain cookie",
         redirect(chat, redirect(cdn, file(chat, 14), 302,
                                 QStringLiteral("tracker=1; Domain=kalto.com.br; Path=/"))),
         {},
         14,
         {{chat, true}, {cdn, false}, {chat, false}}},
        {"a download that starts on the content host never earns the session",
         redirect(cdn, file(chat, 15)),
         {},
         15,
         {{cdn, false}, {chat, false}}},
        {"a redirect's long body is not read",
         redirect(chat, file(cdn, 22)) + QStringLiteral("&bodysize=") + QString::number(kAttachmentLimit + 1),
         {},
         22,
         {{chat, true}, {cdn, false}}},
        {"redirect to http",
         redirect(chat, QStringLiteral("http://") + cdn + QStringLiteral("/dl/file")),
         refused,
         0,
         {{chat, true}}},
        {"redirect to an outside host", redirect(chat, file(outside, 5)), refused, 0, {{chat, true}}},
        {"redirect with user information",
         redirect(chat, QStringLiteral("https://user:pw@") + cdn + QStringLiteral("/dl/file")),
         refused,
         0,
         {{chat, true}}},
        {"redirect to port 8443 of an allowed host",
         redirect(chat, QStringLiteral("https://") + cdn + QStringLiteral(":8443/dl/file")),
         refused,
         0,
         {{chat, true}}},
        {"four redirects then the file",
         redirect(chat, redirect(cdn, redirect(storage, redirect(provider, file(cdn, 16))))),
         {},
         16,
         {{chat, true}, {cdn, false}, {storage, false}, {provider, false}, {cdn, false}}},
        {"a fifth redirect is refused",
         redirect(chat, redirect(chat, redirect(chat, redirect(chat, redirect(chat, file(chat, 17)))))),
         refused,
         0,
         {{chat, true}, {chat, true}, {chat, true}, {chat, true}, {chat, true}}},
        {"envelope six levels deep", envelope(chat, file(cdn, 18), 6), {}, 18, {{chat, true}, {cdn, false}}},
        {"envelope seven levels deep is not read",
         envelope(chat, file(cdn, 19), 7, QStringLiteral("&status=0")),
         downloadUnavailableText(),
         0,
         {{chat, true}}},
        {"envelope with a signed slash path stays on the chat host",
         envelope(chat, QStringLiteral("/dl/file?size=20"), 2, QStringLiteral("&key=signedUrl")),
         {},
         20,
         {{chat, true}, {chat, true}}},
        {"envelope naming an outside host", envelope(chat, file(outside, 5), 1), refused, 0, {{chat, true}}},
        // Storage hosts answer with envelopes too; one that points back to the chat host gets no
        // session there.
        {"an envelope from the content host is followed without the session",
         redirect(chat, envelope(cdn, file(chat, 5), 1)),
         {},
         5,
         {{chat, true}, {cdn, false}, {chat, false}}},
        {"an envelope from a storage host",
         envelope(storage, file(cdn, 6), 2),
         {},
         6,
         {{storage, false}, {cdn, false}}},
        {"exactly 20 MiB", file(cdn, kAttachmentLimit), {}, kAttachmentLimit, {{cdn, false}}},
        {"exactly 20 MiB without a length",
         file(cdn, kAttachmentLimit, QStringLiteral("&chunked=1")),
         {},
         kAttachmentLimit,
         {{cdn, false}}},
        {"one byte more", file(cdn, kAttachmentLimit + 1), failed, 0, {{cdn, false}}},
        {"one byte more without a length",
         file(cdn, kAttachmentLimit + 1, QStringLiteral("&chunked=1")),
         failed,
         0,
         {{cdn, false}}},
        {"an announced length over the limit is refused before reading",
         at(storage, QStringLiteral("/dl/announce?length=") + QString::number(kAttachmentLimit + 1)),
         failed,
         0,
         {{storage, false}}},
        {"empty 200", file(cdn, 0), failed, 0, {{cdn, false}}},
        {"404", at(chat, QStringLiteral("/dl/missing")), failed, 0, {{chat, true}}},
        {"first URL outside the allow-list", file(outside, 5), refused, 0, {}},
    };
    // Each row starts from a reset fake, so the log holds only that row's requests.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(fake->reset());
        const Outcome outcome = download(c.start);
        // Without a finish nothing else in the row means anything, so the test stops there.
        ASSERT_TRUE(outcome.finished) << "no answer in time";
        EXPECT_EQ(outcome.failText, c.failText);
        // A failed row must leave no body. A successful one must match the pattern byte for byte,
        // or start as a JSON object with a url key when size is -1.
        if (!c.failText.isEmpty()) {
            EXPECT_TRUE(outcome.body.isEmpty());
        } else if (c.size >= 0) {
            EXPECT_EQ(outcome.body, pattern(c.size));
        } else {
            EXPECT_TRUE(outcome.body.startsWith("{\"url\":")) << outcome.body.left(80).toStdString();
        }
        // The count is exact. In "a fifth redirect is refused", five chat redirects are requested
        // and the file behind the fifth is never fetched, so the log holds five entries, not six.
        ASSERT_EQ(outcome.requests.size(), qsizetype(c.seen.size()));
        for (size_t i = 0; i < c.seen.size(); ++i) {
            SCOPED_TRACE(i);
            const QJsonObject entry = outcome.requests.at(qsizetype(i)).toObject();
            const QJsonObject headers = entry.value(QLatin1String("headers")).toObject();
            EXPECT_EQ(entry.value(QLatin1String("host")).toString(), c.seen[i].host);
            // With credentials, both values must equal the session exactly. Without them, neither
            // header may be present at all, not even empty.
            if (c.seen[i].credentials) {
                EXPECT_EQ(headers.value(QLatin1String("cookie")).toString().toStdString(),
                          sessionCookie.toStdString());
                EXPECT_EQ(headers.value(QLatin1String("tovusessionid")).toString().toStdString(),
                          sessionHeader.toStdString());
            } else {
                EXPECT_FALSE(headers.contains(QLatin1String("cookie")));
                EXPECT_FALSE(headers.contains(QLatin1String("tovusessionid")));
            }
        }
    }
}

// The fake's support-download route is scripted to answer with one envelope. Its string status "0"
// and nested signedUrl point at 21 bytes on a storage host.
TEST_F(AttachmentDownloadTest, SupportEndpointScriptedEnvelope) {
    // The platform's own answer: a status "0" envelope whose file sits under data.file.signedUrl.
    ASSERT_TRUE(fake->script(
        QStringLiteral("support-download"),
        QJsonArray{QJsonObject{
            {"json",
             QJsonObject{{"status", "0"},
                         {"data", QJsonObject{{"file", QJsonObject{{"signedUrl", file(storage, 21)}}}}}}}}}));
    const Outcome outcome = download(at(chat, QStringLiteral("/storage/supports/user/files/download?id=9")));
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.failText.isEmpty()) << outcome.failText.toStdString();
    EXPECT_EQ(outcome.body, pattern(21));
    // Two requests are made: the support endpoint on the chat host, then the signed URL.
    ASSERT_EQ(outcome.requests.size(), 2);
    // The id from the first URL's query reaches the fake unchanged, as the string "9".
    EXPECT_EQ(
        outcome.requests.at(0).toObject().value(QLatin1String("query")).toObject().value(QLatin1String("id")),
        QJsonValue(QStringLiteral("9")));
}

// The body from buildUpload is posted with a plain manager, so the test sees exactly how the
// fake's multipart parser splits and unquotes it.
TEST_F(AttachmentDownloadTest, UploadBodyAsThePlatformReadsIt) {
    // The quotes, backslash and non-ASCII letters in the name test the escaping of the filename
    // parameter.
    const QString name = QStringLiteral("nota \"final\" \\ ação.pdf");
    // Text that looks like a part boundary and a header end inside the file.
    const QByteArray data = "line one\r\n--kalto-\r\nContent-Type: x\r\n\r\nend\r\n";
    // The id 42 and type 1 match conversationId and entityType below, and appear again in the
    // expected entity and destin_entity parts.
    const QJsonObject entity{{"id", 42}, {"type", 1}};
    struct Part {
        const char* name;
        QString value; // a text part's value; for the file part, its data
    };
    struct Case {
        const char* row;
        bool support;
        QString route;
        std::vector<Part> textParts;
    } cases[] = {
        {"direct conversation",
         false,
         QStringLiteral("upload"),
         {{"id", QStringLiteral("123")}, {"entity", QStringLiteral(R"({"id":42,"type":1})")}}},
        {"support ticket",
         true,
         QStringLiteral("support-upload"),
         {{"id", QStringLiteral("123")},
          {"origin_entity", QStringLiteral(R"({"id":501,"type":0})")},
          {"destin_entity", QStringLiteral(R"({"id":42,"type":1})")},
          {"is_owner", QStringLiteral("1")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(fake->reset());
        // clientId 123 becomes both the id text part and the metadata's fileId. chatUserId "501"
        // becomes origin_entity {"id":501,"type":0} in the support case.
        UploadFacts facts;
        facts.clientId = 123;
        facts.conversationId = 42;
        facts.entityType = 1;
        facts.isSupport = c.support;
        facts.chatUserId = QStringLiteral("501");
        facts.fileName = name;
        facts.mimeType = QStringLiteral("application/pdf");
        facts.data = data;
        facts.boundary = uploadBoundary();
        const UploadRequest upload = buildUpload(facts);

        QNetworkAccessManager network;
        // The path and the Content-Type, which carries the boundary, both come from buildUpload,
        // so the fake parses with the boundary that was used.
        QNetworkRequest request(QUrl(at(chat, upload.path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, upload.contentType);
        // The unique_ptr owns the reply and deletes it at the end of each row.
        std::unique_ptr<QNetworkReply> reply(network.post(request, upload.body));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        ASSERT_TRUE(finished.wait(15000));
        EXPECT_EQ(reply->readAll().toStdString(), R"({"status":"0","data":"77"})");

        const QJsonArray requests = fake->requests(c.route);
        ASSERT_EQ(requests.size(), 1);
        // The file part comes first, then the text parts in the order the row lists them, hence
        // index i + 1.
        const QJsonArray parts = requests.at(0).toObject().value(QLatin1String("multipart")).toArray();
        ASSERT_EQ(parts.size(), qsizetype(c.textParts.size() + 1))
            << QJsonDocument(requests.at(0).toObject()).toJson().toStdString();

        const QJsonObject filePart = parts.at(0).toObject();
        EXPECT_EQ(filePart.value(QLatin1String("name")).toString(), QStringLiteral("files[]"));
        EXPECT_EQ(filePart.value(QLatin1String("contentType")).toString(), QStringLiteral("application/pdf"));
        EXPECT_EQ(filePart.value(QLatin1String("data")).toString().toUtf8(), data);
        // Unquoted by the parser, the filename parameter is the metadata JSON again.
        const QJsonObject metadata{{"fileName", name}, {"entity", entity}, {"fileId", 123}};
        // Once the parser unquotes it, the filename parameter must parse as JSON equal to the
        // metadata, name included with its quotes and backslash.
        EXPECT_EQ(
            QJsonDocument::fromJson(filePart.value(QLatin1String("filename")).toString().toUtf8()).object(),
            metadata)
            << filePart.value(QLatin1String("filename")).toString().toStdString();

        for (size_t i = 0; i < c.textParts.size(); ++i) {
            SCOPED_TRACE(c.textParts[i].name);
            const QJsonObject part = parts.at(qsizetype(i + 1)).toObject();
            EXPECT_EQ(part.value(QLatin1String("name")).toString(), QString::fromLatin1(c.textParts[i].name));
            EXPECT_EQ(part.value(QLatin1String("data")).toString(), c.textParts[i].value);
            // Text parts carry no filename and only a content-disposition header, with no content
            // type of their own.
            EXPECT_TRUE(part.value(QLatin1String("filename")).isNull());
            EXPECT_EQ(part.value(QLatin1String("headers")).toArray(), QJsonArray{"content-disposition"});
        }
    }
}

TEST_F(AttachmentDownloadTest, AbortEndsSilently) {
    // The scripted download route never answers, so the request stays in flight.
    ASSERT_TRUE(fake->script(QStringLiteral("download"), QJsonArray{QJsonObject{{"hang", true}}}));
    QNetworkAccessManager network;
    disableCookies(network);
    auto download = std::make_unique<AttachmentDownload>(
        network, DownloadHosts::fromBuild(), [](const QUrl& url) { return QNetworkRequest(url); });
    QSignalSpy finished(download.get(), &AttachmentDownload::finished);
    download->start(QUrl(at(chat, QStringLiteral("/storage/files/download?id=1"))));
    // Waiting until the fake has logged the request makes abort hit a request that is really in
    // flight.
    ASSERT_TRUE(QTest::qWaitFor([] { return fake->requests().size() == 1; }, 10000));
    download->abort();
    download.reset();
    // Pending events are given a chance to run before the spy is checked, so a finish emitted late
    // would still be counted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(finished.isEmpty());
}

} // namespace
} // namespace kalto::linux_app

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already removed its own flags. The application object gives the network code
    // and QSignalSpy::wait an event loop.
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
