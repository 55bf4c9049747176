// The shared reply helper's limits against the local HTTPS fake of the provider (its refresh
// route answers whatever the test scripts): an oversized answer and an answer that trickles in for
// ever both end as status 0, and a stale answer reaches nobody.

#include "HttpReply.h"

#include "ProviderEnvironment.h"
#include "ProviderFake.h"
#include "SessionClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using kalto::linux_app::HttpAnswer;
using kalto::linux_app::HttpLimits;
using kalto::linux_app::trackReply;
using kalto::test::ProviderFake;

ProviderFake* provider = nullptr;

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider));

class HttpReplyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(provider->reset()); }

    // Posts to the refresh route and waits for the handler (or for `waitMs` without one).
    std::optional<HttpAnswer> send(const QJsonObject& scripted, HttpLimits limits, int waitMs = 15000) {
        EXPECT_TRUE(provider->script(QStringLiteral("refresh"), {scripted}));
        QNetworkRequest request(QUrl(kalto::linux_app::gateway + QStringLiteral("refresh")));
        request.setTransferTimeout(20000);
        QNetworkReply* reply = network.post(request, QByteArray("{}"));
        std::optional<HttpAnswer> result;
        trackReply(
            &context, reply, pending, generation,
            [&result](const HttpAnswer& answer, QNetworkReply*) { result = answer; }, limits);
        EXPECT_EQ(pending.size(), 1);
        static_cast<void>(QTest::qWaitFor([&] { return result.has_value(); }, waitMs));
        return result;
    }

    QObject context;
    QNetworkAccessManager network;
    QSet<QNetworkReply*> pending;
    int generation = 0;
};

TEST_F(HttpReplyTest, AnswersWithinTheLimitsArriveWhole) {
    const auto answer = send(
        QJsonObject{{"status", 200}, {"json", QJsonObject{{"ok", true}}}, {"padding", 1000}}, {4096, 5000});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.trimmed(), QByteArray(R"({"ok":true})"));
    EXPECT_TRUE(pending.isEmpty());
}

TEST_F(HttpReplyTest, AnOversizedAnswerIsNoAnswer) {
    const auto answer =
        send(QJsonObject{{"status", 200}, {"json", QJsonObject{{"ok", true}}}, {"padding", 5000}}, {4096, 0});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 0);
    EXPECT_TRUE(answer->body.isEmpty());
}

TEST_F(HttpReplyTest, AnAnswerThatNeverEndsStopsAtTheDeadline) {
    QElapsedTimer clock;
    clock.start();
    const auto answer = send(QJsonObject{{"trickle", true}}, {0, 1500});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 0);
    // The transfer time-out (20 s without data) would never fire: data keeps coming.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_GE(clock.elapsed(), 1400);
}

TEST_F(HttpReplyTest, AStaleAnswerReachesNobodyButLeavesTheSet) {
    ASSERT_TRUE(
        provider->script(QStringLiteral("refresh"), {QJsonObject{{"status", 200}, {"delayMs", 300}}}));
    QNetworkReply* reply = network.post(
        QNetworkRequest(QUrl(kalto::linux_app::gateway + QStringLiteral("refresh"))), QByteArray("{}"));
    bool called = false;
    trackReply(&context, reply, pending, generation,
               [&called](const HttpAnswer&, QNetworkReply*) { called = true; });
    ++generation;
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isEmpty(); }, 10000));
    QTest::qWait(50);
    EXPECT_FALSE(called);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
