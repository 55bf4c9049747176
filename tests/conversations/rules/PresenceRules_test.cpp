/*
 * Tests the attendant presence rules. They cover reading the attendant flag and status from a user
 * profile, mapping a status to a presence box item, and planning the posts that change the status.
 * Each table row carries a name, which gtest uses both as the test name and in failure output.
 */
#include "PresenceRules.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <optional>
#include <ostream>
#include <string>

namespace kalto::linux_app {
namespace {

// An empty presence means the profile was not accepted for the user id being asked about.
struct ProfileCase {
    const char* name;
    const char* data;
    std::optional<Presence> presence;
};

std::ostream& operator<<(std::ostream& out, const ProfileCase& c) {
    return out << c.name;
}

class Profiles : public testing::TestWithParam<ProfileCase> {};

TEST_P(Profiles, Read) {
    const ProfileCase& c = GetParam();
    // Every row is read for user "7". A numeric 7 matches too, but " 7" does not, because the id
    // is compared without trimming.
    const std::optional<Presence> presence =
        presenceFromProfile(QJsonDocument::fromJson(c.data).object(), QStringLiteral("7"));
    ASSERT_EQ(presence.has_value(), c.presence.has_value());
    if (presence) {
        EXPECT_EQ(presence->isAttendant, c.presence->isAttendant);
        EXPECT_EQ(presence->attendantStatus, c.presence->attendantStatus);
    }
}

// The status is read from enterprise.plan.support. A missing status is 0, the text "2" reads as 2,
// and boolean true reads as 1. is_attendant counts only as a JSON boolean, so the text "true"
// gives a non-attendant. A plan that is an array gives {false, 0}. Another id, or no id at all,
// gives no presence.
INSTANTIATE_TEST_SUITE_P(
    Presence, Profiles,
    testing::Values(
        ProfileCase{
            "Paused",
            R"({"id":"7","enterprise":{"plan":{"support":{"is_attendant":true,"attendant_status":1}}}})",
            Presence{true, 1}},
        ProfileCase{
            "NumericId",
            R"({"id":7,"enterprise":{"plan":{"support":{"is_attendant":true,"attendant_status":2}}}})",
            Presence{true, 2}},
        ProfileCase{"StatusMissingIsAvailable",
                    R"({"id":"7","enterprise":{"plan":{"support":{"is_attendant":true}}}})",
                    Presence{true, 0}},
        ProfileCase{
            "StatusAsText",
            R"({"id":"7","enterprise":{"plan":{"support":{"is_attendant":true,"attendant_status":"2"}}}})",
            Presence{true, 2}},
        ProfileCase{
            "StatusAsBoolean",
            R"({"id":"7","enterprise":{"plan":{"support":{"is_attendant":true,"attendant_status":true}}}})",
            Presence{true, 1}},
        ProfileCase{"AttendantFlagAsText",
                    R"({"id":"7","enterprise":{"plan":{"support":{"is_attendant":"true"}}}})",
                    Presence{false, 0}},
        ProfileCase{"NoSupportSettings", R"({"id":"7","enterprise":{"plan":[]}})", Presence{false, 0}},
        ProfileCase{"AnotherUser", R"({"id":"8","enterprise":{"plan":{"support":{"is_attendant":true}}}})",
                    std::nullopt},
        ProfileCase{"IdWithBlank", R"({"id":" 7"})", std::nullopt},
        ProfileCase{"NoId", R"({"enterprise":{}})", std::nullopt}),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

// Statuses 0 to 2 map to items 1 to 3. Both -1 and the out-of-range 3 fall to item 0.
TEST(PresenceBox, ItemOfStatus) {
    EXPECT_EQ(presenceItemIndex(-1), 0);
    EXPECT_EQ(presenceItemIndex(0), 1);
    EXPECT_EQ(presenceItemIndex(1), 2);
    EXPECT_EQ(presenceItemIndex(2), 3);
    EXPECT_EQ(presenceItemIndex(3), 0);
}

// confirmed is the last known presence, wanted the status picked in the box, and rejected and busy
// are the two conditions that block any change.
struct ChangeCase {
    const char* name;
    Presence confirmed;
    int wanted;
    bool rejected;
    bool busy;
    const char* posts; // "path status; path status"
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) {
    return out << c.name;
}

class Changes : public testing::TestWithParam<ChangeCase> {};

TEST_P(Changes, Plan) {
    const ChangeCase& c = GetParam();
    QStringList posts;
    // Each post is rendered as its path, a space and the compact JSON body. The posts are joined
    // with "; ", so no posts gives an empty string.
    for (const PresencePost& post : presenceChange(c.confirmed, c.wanted, c.rejected, c.busy))
        posts << post.path + QLatin1Char(' ') +
                     QString::fromUtf8(QJsonDocument(post.body).toJson(QJsonDocument::Compact));
    EXPECT_EQ(posts.join(QStringLiteral("; ")), QString::fromUtf8(c.posts));
}

// Pausing (1) or becoming unavailable (2) takes one set-status post. Becoming available (0) takes
// two posts in this order, change-status and then set-status, also when starting from the unread
// status -1. No post is planned when the wanted value equals the confirmed one or lies outside 0
// to 2, for a non-attendant, after a refused session, or while an action is running.
INSTANTIATE_TEST_SUITE_P(
    Presence, Changes,
    testing::Values(
        ChangeCase{"Pause", {true, 0}, 1, false, false, R"(/supports/user/set-status {"status":1})"},
        ChangeCase{"Unavailable", {true, 1}, 2, false, false, R"(/supports/user/set-status {"status":2})"},
        ChangeCase{"AvailableTakesTwo",
                   {true, 1},
                   0,
                   false,
                   false,
                   R"(/user/change-status {"status":0}; /supports/user/set-status {"status":0})"},
        ChangeCase{"FromUnreadToAvailable",
                   {true, -1},
                   0,
                   false,
                   false,
                   R"(/user/change-status {"status":0}; /supports/user/set-status {"status":0})"},
        ChangeCase{"SameValue", {true, 1}, 1, false, false, ""},
        ChangeCase{"PlaceholderItem", {true, 1}, -1, false, false, ""},
        ChangeCase{"UnknownValue", {true, 1}, 3, false, false, ""},
        ChangeCase{"NotAttendant", {false, 0}, 1, false, false, ""},
        ChangeCase{"SessionRefused", {true, 0}, 1, true, false, ""},
        ChangeCase{"ActionRunning", {true, 0}, 1, false, true, ""}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kalto::linux_app
