/*
 * Checks how the answer to a support action is judged, using tables of cases. Each AnswerCase row
 * goes through both apiSuccess and actionOutcome, so the two judges are held to the same inputs. A
 * second table compares the read, catalogue and action rules on bodies that differ only in their
 * "status". A last test checks the log line. The rows show what an action needs to count as
 * succeeded: network error 0, a 200 or 201 answer, a JSON object body, and a "status" that is the
 * number 0 or the text "0". A 401 is Refused whatever the network error or body.
 */
#include "ActionRules.h"
#include "ChatText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kalto::linux_app {
namespace {

// One row of the table: the three inputs (network error code, HTTP status, raw body) and the
// verdict expected from each judge.
struct AnswerCase {
    const char* name;
    int networkError;
    int httpStatus;
    QByteArray body;
    bool success;
    ActionOutcome outcome;
};

// Lets gtest print the row's name, instead of raw bytes, when a row fails.
std::ostream& operator<<(std::ostream& out, const AnswerCase& c) {
    return out << c.name;
}

class Answers : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, Judge) {
    const AnswerCase& c = GetParam();
    // Both judges get identical inputs. The 401 rows are the only ones where the boolean says
    // false and the outcome is not Failed but Refused.
    EXPECT_EQ(apiSuccess(c.networkError, c.httpStatus, c.body), c.success);
    EXPECT_EQ(actionOutcome(c.networkError, c.httpStatus, c.body), c.outcome);
}

// Short aliases that keep each row of the table on one line.
constexpr ActionOutcome ok = ActionOutcome::Succeeded;
constexpr ActionOutcome failed = ActionOutcome::Failed;

// The last argument names each generated test after its row, so every name must be unique and
// usable as a gtest identifier. Forbidden and Unauthorized both carry network error 204, yet only
// the 401 becomes Refused.
INSTANTIATE_TEST_SUITE_P(
    Actions, Answers,
    testing::Values(AnswerCase{"NumberZero", 0, 200, R"({"status":0})", true, ok},
                    AnswerCase{"TextZero", 0, 201, R"({"status":"0","data":{}})", true, ok},
                    // What a GET accepts is a failure for an action.
                    AnswerCase{"NoStatus", 0, 200, "{}", false, failed},
                    AnswerCase{"NoContent", 0, 204, "", false, failed},
                    AnswerCase{"EmptyStatus", 0, 200, R"({"status":""})", false, failed},
                    AnswerCase{"NullStatus", 0, 200, R"({"status":null})", false, failed},
                    AnswerCase{"TrueStatus", 0, 200, R"({"status":true})", false, failed},
                    AnswerCase{"StatusOne", 0, 200, R"({"status":"1"})", false, failed},
                    AnswerCase{"StatusDoubleZero", 0, 200, R"({"status":"00"})", false, failed},
                    AnswerCase{"ArrayBody", 0, 200, R"([{"status":0}])", false, failed},
                    AnswerCase{"NetworkError", 5, 200, R"({"status":0})", false, failed},
                    AnswerCase{"Redirect", 0, 302, R"({"status":0})", false, failed},
                    AnswerCase{"NoAnswer", 99, 0, "", false, failed},
                    AnswerCase{"Forbidden", 204, 403, R"({"status":0})", false, failed},
                    AnswerCase{"Unauthorized", 204, 401, R"({"status":0})", false, ActionOutcome::Refused},
                    AnswerCase{"UnauthorizedNoBody", 0, 401, "", false, ActionOutcome::Refused}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The same "status" under the three rules of the screen: a GET answer, a catalogue answer and an
// action. They differ only where no status code is given.
TEST(StatusRules, SideBySide) {
    // Each row gives, for one body under HTTP 200, whether the read rule, the catalogue rule and
    // the action rule accept it. The rows show that a missing "status" passes the catalogue rule
    // but fails the action rule, and that "", null, true and [] pass only the read rule.
    const struct {
        const char* body;
        bool get;
        bool catalogue;
        bool action;
    } cases[] = {
        {R"({"status":0})", true, true, true},        {R"({"status":"0"})", true, true, true},
        {R"({"status":-0.0})", true, true, true},     {R"({})", true, true, false},
        {R"({"status":""})", true, false, false},     {R"({"status":null})", true, false, false},
        {R"({"status":true})", true, false, false},   {R"({"status":[]})", true, false, false},
        {R"({"status":false})", false, false, false}, {R"({"status":0.5})", false, false, false},
        {R"({"status":-0.5})", false, false, false},  {R"({"status":1e30})", false, false, false},
        {R"({"status":1})", false, false, false},     {R"({"status":"00"})", false, false, false},
        {R"({"status":"ok"})", false, false, false},
    };
    for (const auto& c : cases) {
        const QByteArray body(c.body);
        // Streaming the body into the expectation puts the failing row's JSON in the message.
        EXPECT_EQ(judgeReadAnswer(200, body).outcome == ReadVerdict::Accepted, c.get) << c.body;
        // The catalogue rule takes an already parsed object, so the body is parsed here first.
        EXPECT_EQ(catalogStatusAccepted(QJsonDocument::fromJson(body).object()), c.catalogue) << c.body;
        EXPECT_EQ(apiSuccess(0, 200, body), c.action) << c.body;
    }
}

// Note the argument order (http, error, body), unlike apiSuccess. The number 0 is written as "0",
// a text status is copied as it stands, and a body that is not JSON leaves status empty.
TEST(ActionLog, StatusTextOfTheBody) {
    EXPECT_EQ(actionLogLine(200, 0, R"({"status":0})"),
              QStringLiteral("Kalto support action: http=200 error=0 status=0"));
    EXPECT_EQ(actionLogLine(0, 99, "not json"),
              QStringLiteral("Kalto support action: http=0 error=99 status="));
    EXPECT_EQ(actionLogLine(200, 0, R"({"status":"pendente"})"),
              QStringLiteral("Kalto support action: http=200 error=0 status=pendente"));
}

} // namespace
} // namespace kalto::linux_app
