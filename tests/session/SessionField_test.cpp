/*
 * Tests kalto::linux_app::field, which searches a parsed JSON answer for the first usable value
 * under a list of keys. The table-driven suite shows the search order: earlier keys in the list
 * win over later ones even when nested deeper, a node's own member comes before its children,
 * array elements go in index order, and object members go in QJsonObject's sorted key order. It
 * also shows how values become text: strings are returned as they are, empty strings are skipped,
 * and integral numbers become decimal text. Fractions and numbers beyond 64 bits become "0", while
 * booleans and nulls are skipped.
 */
#include "SessionClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

namespace {

using kalto::linux_app::field;

// The order matters: "access_token" is tried before "accessToken", so the first case finds "deep"
// over a top-level "top".
const QList<QString> kAccess{QStringLiteral("access_token"), QStringLiteral("accessToken")};
const QList<QString> kLifetime{QStringLiteral("expires_in")};

// Invalid JSON yields a null document, which is neither an array nor holds an object, so it
// reaches field as an empty object.
QJsonValue parse(const char* text) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

struct FieldCase {
    const char* name;
    const char* document;
    bool lifetime;        // search "expires_in" instead of the access-token aliases
    const char* expected; // nullptr: a null string
};

class FieldSearch : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldSearch, FindsTheFirstUsableValue) {
    const FieldCase& row = GetParam();
    // One helper serves both key lists; the row's flag picks which one is searched.
    const QString found = field(parse(row.document), row.lifetime ? kLifetime : kAccess);
    // A null expectation demands QString::isNull, so an empty but non-null result would fail here.
    if (row.expected == nullptr) {
        EXPECT_TRUE(found.isNull()) << found.toStdString();
    } else {
        EXPECT_EQ(found.toStdString(), row.expected);
    }
}

// The generator turns each row's name into the test name, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldSearch,
    ::testing::Values(
        FieldCase{"earlier_key_wins_although_deeper",
                  R"({"accessToken":"top","data":{"access_token":"deep"}})", false, "deep"},
        FieldCase{"later_key_when_earlier_missing", R"({"x":{"accessToken":"camel"}})", false, "camel"},
        FieldCase{"empty_string_searched_further", R"({"access_token":"","inner":{"access_token":"found"}})",
                  false, "found"},
        FieldCase{"object_under_key_searched_inside", R"({"access_token":{"access_token":"inside"}})", false,
                  "inside"},
        FieldCase{"first_array_element_in_index_order",
                  R"([{"other":1},{"access_token":"second"},{"access_token":"third"}])", false, "second"},
        FieldCase{"member_sorting_first_wins",
                  R"({"b":{"access_token":"from-b"},"a":{"access_token":"from-a"}})", false, "from-a"},
        FieldCase{"own_member_before_nested", R"({"a":{"access_token":"nested"},"access_token":"own"})",
                  false, "own"},
        FieldCase{"nothing_found", R"({"token":"x","list":[1,2]})", false, nullptr},
        FieldCase{"integer_number", R"({"expires_in":42})", true, "42"},
        FieldCase{"negative_number", R"({"expires_in":-7})", true, "-7"},
        FieldCase{"fraction_gives_zero", R"({"expires_in":1.5})", true, "0"},
        FieldCase{"beyond_64_bits_gives_zero", R"({"expires_in":1e30})", true, "0"},
        FieldCase{"zero_is_a_hit", R"({"expires_in":0,"x":{"expires_in":5}})", true, "0"},
        FieldCase{"large_integer_exact", R"({"expires_in":4102444800})", true, "4102444800"},
        FieldCase{"true_is_no_hit", R"({"expires_in":true})", true, nullptr},
        FieldCase{"null_is_no_hit", R"({"expires_in":null})", true, nullptr},
        FieldCase{"string_number_as_is", R"({"expires_in":"600"})", true, "600"}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// Scalars have no members to search, and an empty key list matches nothing, so each call yields a
// null string.
TEST(FieldSearch, ScalarsAndEmptyKeyListGiveNull) {
    EXPECT_TRUE(field(QJsonValue(QStringLiteral("access_token")), kAccess).isNull());
    EXPECT_TRUE(field(QJsonValue(12), kAccess).isNull());
    EXPECT_TRUE(field(QJsonValue(true), kAccess).isNull());
    EXPECT_TRUE(field(QJsonValue(), kAccess).isNull());
    EXPECT_TRUE(field(parse(R"({"access_token":"x"})"), {}).isNull());
}

TEST(FieldSearch, DeepNestingEndsWithoutHit) {
    // A hostile answer nested far deeper than any real document must not exhaust the stack.
    QJsonValue value = QJsonObject{{QStringLiteral("access_token"), QStringLiteral("bottom")}};
    // With 5000 array levels the search stops before reaching the object, so "bottom" is never
    // found.
    for (int level = 0; level < 5000; ++level)
        value = QJsonArray{value};
    EXPECT_TRUE(field(value, kAccess).isNull());

    QJsonValue shallow = QJsonObject{{QStringLiteral("access_token"), QStringLiteral("bottom")}};
    // Twenty object levels are still within reach, so the nested value is returned.
    for (int level = 0; level < 20; ++level)
        shallow = QJsonObject{{QStringLiteral("level"), shallow}};
    EXPECT_EQ(field(shallow, kAccess), QStringLiteral("bottom"));
}

} // namespace
