// Whether the next conversations message replaces the notification up or starts a new one.

#include "ChatNoticeRule.h"

#include <gtest/gtest.h>

#include <string>

namespace kalto::linux_app {
namespace {

// One table row: the name becomes the test's suffix through the instantiation's name generator,
// the facts go to the rule, and the step is what the rule must give back.
struct Row {
    const char* name;
    ChatNoticeFacts facts;
    ChatNoticeStep step;
};

class ChatNoticeRuleTest : public ::testing::TestWithParam<Row> {};

TEST_P(ChatNoticeRuleTest, Decides) {
    // The rule is checked on its own, with no window; in the table only a notification that is up,
    // not closed, on an unchanged service and not yet seen gives Replace, and every other
    // combination starts anew.
    EXPECT_EQ(nextChatNotice(GetParam().facts), GetParam().step);
}

// Short aliases keep each row of the table on one line.
constexpr auto Replace = ChatNoticeStep::Replace;
constexpr auto StartAnew = ChatNoticeStep::StartAnew;

// Fields: up, closed, serviceChanged, seen.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChatNoticeRuleTest,
    ::testing::Values(Row{"up_and_untouched", {true, false, false, false}, Replace},
                      Row{"never_sent_or_expired", {false, false, false, false}, StartAnew},
                      Row{"closed", {true, true, false, false}, StartAnew},
                      Row{"service_changed", {true, false, true, false}, StartAnew},
                      Row{"seen", {true, false, false, true}, StartAnew},
                      Row{"closed_and_seen", {true, true, false, true}, StartAnew},
                      Row{"expired_and_service_changed", {false, false, true, false}, StartAnew},
                      Row{"everything_at_once", {true, true, true, true}, StartAnew}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kalto::linux_app
