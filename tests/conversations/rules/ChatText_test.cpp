/*
 * Checks how read answers are judged from the HTTP status and the body, and the stricter status
 * rule for catalogue answers. judgeReadAnswer returns an outcome together with whether the body
 * was a JSON object and whether its status member was acceptable; catalogStatusAccepted looks only
 * at the status member.
 */
#include "ChatText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using kalto::linux_app::judgeReadAnswer;
using kalto::linux_app::ReadVerdict;

// One row of the parameter table; its name also becomes the generated test name through the lambda
// at the end of the instantiation.
struct ReadCase {
    const char* name;
    int http;
    const char* body;
    ReadVerdict::Outcome outcome;
    bool isObject;
    bool statusAccepted;
};

class ReadAnswerTest : public ::testing::TestWithParam<ReadCase> {};

// All three verdict fields are checked, so each case pins down why the answer was judged as it
// was, not only the outcome.
TEST_P(ReadAnswerTest, JudgesStatusBodyAndStatusMember) {
    const ReadCase& c = GetParam();
    const ReadVerdict verdict = judgeReadAnswer(c.http, QByteArray(c.body));
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.isObject, c.isObject);
    EXPECT_EQ(verdict.statusAccepted, c.statusAccepted);
}

// 401 and 403 decide the outcome whatever the body holds. Other non-2xx codes, including 0 for no
// answer, fail even with an accepted status. Among 2xx answers, a non-object body fails with
// statusAccepted left true; of the statuses tested, only "1", "00", false and non-zero numbers
// fail an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAnswerTest,
    ::testing::Values(
        ReadCase{"status_text_0", 200, R"({"status":"0"})", ReadVerdict::Accepted, true, true},
        ReadCase{"status_number_0", 200, R"({"status":0})", ReadVerdict::Accepted, true, true},
        ReadCase{"no_status", 204, R"({"data":[]})", ReadVerdict::Accepted, true, true},
        ReadCase{"empty_status", 200, R"({"status":""})", ReadVerdict::Accepted, true, true},
        ReadCase{"status_true", 200, R"({"status":true})", ReadVerdict::Accepted, true, true},
        ReadCase{"status_text_1", 200, R"({"status":"1"})", ReadVerdict::Failed, true, false},
        ReadCase{"status_text_00", 200, R"({"status":"00"})", ReadVerdict::Failed, true, false},
        ReadCase{"status_false", 200, R"({"status":false})", ReadVerdict::Failed, true, false},
        ReadCase{"status_null", 200, R"({"status":null})", ReadVerdict::Accepted, true, true},
        ReadCase{"status_array", 200, R"({"status":[]})", ReadVerdict::Accepted, true, true},
        ReadCase{"status_object", 200, R"({"status":{}})", ReadVerdict::Accepted, true, true},
        ReadCase{"status_fraction", 200, R"({"status":0.5})", ReadVerdict::Failed, true, false},
        ReadCase{"status_negative_fraction", 200, R"({"status":-0.5})", ReadVerdict::Failed, true, false},
        ReadCase{"array_body", 200, R"([{"status":0}])", ReadVerdict::Failed, false, true},
        ReadCase{"empty_body", 200, "", ReadVerdict::Failed, false, true},
        ReadCase{"unauthorized_any_body", 401, "", ReadVerdict::SessionRefused, false, true},
        ReadCase{"unauthorized_with_object", 401, R"({"status":0})", ReadVerdict::SessionRefused, true, true},
        ReadCase{"forbidden", 403, R"({"status":0})", ReadVerdict::AccessRefused, true, true},
        ReadCase{"no_answer", 0, "", ReadVerdict::Failed, false, true},
        ReadCase{"redirect", 302, R"({"status":0})", ReadVerdict::Failed, true, true},
        ReadCase{"server_error", 500, R"({"status":0})", ReadVerdict::Failed, true, true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Unlike judgeReadAnswer, this rule accepts only a missing status or a 0 given as a number or as
// text, so null, empty text, true and fractions are refused here.
TEST(CatalogStatus, PresentStatusMustBeZero) {
    const struct {
        const char* body;
        bool accepted;
    } cases[] = {{R"({})", true},
                 {R"({"status":"0"})", true},
                 {R"({"status":0})", true},
                 {R"({"status":""})", false},
                 {R"({"status":null})", false},
                 {R"({"status":true})", false},
                 {R"({"status":0.25})", false},
                 {R"({"status":"1"})", false}};
    for (const auto& c : cases)
        EXPECT_EQ(kalto::linux_app::catalogStatusAccepted(QJsonDocument::fromJson(c.body).object()),
                  c.accepted)
            << c.body;
}

} // namespace
