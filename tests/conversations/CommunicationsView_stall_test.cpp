// The conversations screen against a chat platform whose recent-chats list stalls (the local HTTPS
// fake of the provider, tests/peers/provider, on port 443 of the private network namespace): the
// screen is shown, so that its refresh timer ticks as it does for a user, and the test reads the
// header while the list never arrives. Each case runs on the screen's own time-outs and tick.

#include "CommunicationsView.h"

#include "ChatPlatformFake.h"
#include "ProviderEnvironment.h"
#include "ProviderFake.h"
#include "qt_print.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace kalto::linux_app {

// The load flag and the refresh timer, which no control shows.
struct CommunicationsViewInspector {
    CommunicationsView& v;

    bool listLoading() const { return v.listLoading; }
    QLabel* headerLabel() { return v.headerLabel; }
    QTimer* refreshTimer() { return v.refreshTimer; }
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::CommunicationsView;
using kalto::linux_app::CommunicationsViewInspector;
using kalto::test::ChatPlatformFake;
using kalto::test::ProviderFake;

const QString kCookie = QStringLiteral("s%3Aone.sig");
const QString kFailed =
    QStringLiteral("Não foi possível carregar os dados do Chat. Clique em Atualizar para tentar novamente.");
const QString kLoading = QStringLiteral("Atualizando…");

ProviderFake* provider = nullptr;

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider));

QJsonObject sessionPayload() {
    const QJsonObject chat{{"chatUserId", 7},
                           {"tovuSessionId", "sid-1"},
                           {"tovuSessionCookie", QString(QStringLiteral("connect.sid=") + kCookie)}};
    return QJsonObject{{"access_token", "at-1"},
                       {"linuxSipUser", "1001"},
                       {"linuxSipPassword", "sip-secret"},
                       {"preferences", QJsonObject{{"chat", chat}}}};
}

struct StallCase {
    const char* name;
    // The fake's answer to every request of the recent chats.
    QJsonObject answer;
    // When the screen gives the request up: the transfer time-out, or the deadline of an answer
    // that keeps coming.
    int givenUpMs;
};

std::ostream& operator<<(std::ostream& out, const StallCase& c) {
    return out << c.name;
}

class StalledListTest : public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override {
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(provider->reset());
        ASSERT_TRUE(chat.acceptSession(QStringLiteral("7"), QStringLiteral("sid-1"), kCookie));
        // A socket that opens and stays silent: only the tick and the failure decide the loads.
        ASSERT_TRUE(chat.socket("config", {{"mode", "raw"}}));
        ASSERT_TRUE(chat.addConversation({{"id", 3}, {"name", "Ana"}}));
    }

    void TearDown() override {
        view.reset();
        if (HasFailure())
            std::cerr << provider->diagnostics().toStdString();
    }

    QString header() { return in.headerLabel()->text(); }
    qsizetype loads() { return chat.requests(QStringLiteral("chat-recent")).size(); }

    ChatPlatformFake chat{*provider};
    std::unique_ptr<CommunicationsView> view = std::make_unique<CommunicationsView>();
    CommunicationsViewInspector in{*view};
};

// The ticks that come while the request stalls start nothing; once the request is given up the
// failure shows, and it stays until a tick starts the next load.
TEST_P(StalledListTest, TheFailureShowsUntilTheNextTickLoadsAgain) {
    const StallCase& c = GetParam();
    QJsonObject answer = c.answer;
    answer.insert(QStringLiteral("sticky"), true);
    ASSERT_TRUE(provider->script(QStringLiteral("chat-recent"), QJsonArray{answer}));
    view->show();
    QSignalSpy ticks(in.refreshTimer(), &QTimer::timeout);
    QElapsedTimer clock;
    clock.start();
    view->setSession(sessionPayload());
    ASSERT_TRUE(in.listLoading());
    EXPECT_EQ(header(), kLoading);

    const bool failed = QTest::qWaitFor([&] { return header() == kFailed; }, c.givenUpMs + 1000);
    ASSERT_TRUE(failed) << "after " << clock.elapsed() << " ms and " << ticks.size()
                        << " ticks the header reads " << header().toStdString() << "; loads " << loads();
    const qint64 failedAt = clock.elapsed();
    EXPECT_FALSE(in.listLoading());
    EXPECT_EQ(loads(), 1);

    const int interval = in.refreshTimer()->interval();
    const qsizetype ticksBefore = ticks.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return header() != kFailed; }, interval + 5000))
        << "no tick within " << clock.elapsed() - failedAt << " ms of the failure";
    const qint64 shownMs = clock.elapsed() - failedAt;
    EXPECT_EQ(header(), kLoading);
    EXPECT_GT(ticks.size(), ticksBefore);
    // A whole interval: a tick falling due with the time-out would hide the failure at once.
    EXPECT_GE(shownMs, interval - 1000);
    EXPECT_TRUE(in.listLoading());
    EXPECT_TRUE(QTest::qWaitFor([&] { return loads() == 2; }, 5000)) << "loads " << loads();
}

INSTANTIATE_TEST_SUITE_P(
    RecentChats, StalledListTest,
    ::testing::Values(StallCase{"NeverAnswered", QJsonObject{{"hang", true}}, 20000},
                      // One byte a second keeps the transfer time-out from firing; the deadline ends it.
                      StallCase{"TrickledAByteASecond", QJsonObject{{"trickle", 1000}}, 60000}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

} // namespace
