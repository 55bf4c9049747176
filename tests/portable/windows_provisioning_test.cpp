/*
 * Tests extractSipCredentials, which parses a provisioning document and pulls out a SIP user and
 * password by searching for alias keys, and also tests the findFirstKey and firstString helpers.
 * The result says whether the text parsed, whether a password key was found and whether the
 * fallback password was used. findFirstKey walks depth first in sorted key order. An alias earlier
 * in its list wins over a later one, however deep each lies.
 */
#include "windows_provisioning.h"

#include "windows_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kalto::windows_provisioning {
namespace {

struct Case {
    const char* name;
    std::string document;
    std::string fallback;
    SipCredentials expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// Builds an expected result. parsed defaults to true because most rows are valid JSON.
SipCredentials creds(std::string user, std::string password, bool found, bool fallback, bool parsed = true) {
    SipCredentials c;
    c.user = std::move(user);
    c.password = std::move(password);
    c.passwordFound = found;
    c.usedFallbackPassword = fallback;
    c.parsed = parsed;
    return c;
}

class Extract : public testing::TestWithParam<Case> {};

TEST_P(Extract, Credentials) {
    const Case& c = GetParam();
    // Each of the five fields is compared on its own, so a failure names the field that differs.
    const SipCredentials result = extractSipCredentials(c.document, c.fallback);
    EXPECT_EQ(result.user, c.expected.user);
    EXPECT_EQ(result.password, c.expected.password);
    EXPECT_EQ(result.passwordFound, c.expected.passwordFound);
    EXPECT_EQ(result.usedFallbackPassword, c.expected.usedFallbackPassword);
    EXPECT_EQ(result.parsed, c.expected.parsed);
}

// Text that fails to parse, trailing data included, leaves everything empty and skips the
// fallback. A parsed document with no password key uses the fallback only when it is non-empty.
// Only the first occurrence of each alias counts, and if it is empty the next alias is tried.
// Numbers become text by truncating toward zero with clamping (98765.9 gives 98765, 1e300 gives
// the int64 maximum). Keys are case-sensitive. A password under a container key such as sip or
// sipAccount wins over one elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Provisioning, Extract,
    testing::Values(
        Case{"TopLevelStringUsesFallback", "\"sip\"", "fb", creds("", "fb", false, true)},
        Case{"TopLevelNumber", " 42 ", "", creds("", "", false, false)},
        Case{"TrailingDataIsUnparsedAndSkipsFallback", R"({"ramal":"1001","sipPassword":"x"} x)", "fb",
             creds("", "", false, false, false)},
        Case{"EmptyTextIsUnparsed", "", "fb", creds("", "", false, false, false)},
        Case{"DeepUsername", R"({"a":{"b":{"c":{"username":"2002"}}}})", "", creds("2002", "", false, false)},
        Case{"EarlierAliasWinsEvenWhenDeeper", R"({"ramal":"1","z":{"y":{"x":{"sip_user":"9"}}}})", "",
             creds("9", "", false, false)},
        Case{"EmptyFirstOccurrenceIsPassedOver", R"({"a":{"ramal":""},"b":{"ramal":5},"extension":"77"})", "",
             creds("77", "", false, false)},
        Case{"NumberExtensionAndPassword", R"({"extension":1001,"sip_password":98765.9})", "fb",
             creds("1001", "98765", true, false)},
        Case{"NegativeFraction", R"({"ramal":-0.5})", "", creds("0", "", false, false)},
        Case{"HugeNumberIsClamped", R"({"ramal":1e300,"sipPass":-1e999})", "",
             creds("9223372036854775807", "-9223372036854775808", true, false)},
        Case{"ContainerPassword", R"({"sip":{"senha":"s3cr3t"}})", "fb", creds("", "s3cr3t", true, false)},
        Case{"ContainerOfTextIsSkipped", R"({"sip":"udp","telephony":{"x":{"secret":"t"}}})", "",
             creds("", "t", true, false)},
        Case{"ContainerWithoutPasswordIsSkipped", R"({"sip":{"host":"h"},"telefonia":{"password":"p"}})", "",
             creds("", "p", true, false)},
        Case{"ContainerSearchedInsideOnly", R"({"a":{"password":"deep"},"sipAccount":{"password":"own"}})",
             "", creds("", "own", true, false)},
        Case{"BlanksAreKept", R"({"sip_user":" 10 ","sipSecret":" "})", "", creds(" 10 ", " ", true, false)},
        Case{"KeysAreCaseSensitive", R"({"Ramal":"1","SIPPASSWORD":"x"})", "fb",
             creds("", "fb", false, true)},
        Case{"NoPasswordNoFallback", R"({"ramal":"1"})", "", creds("1", "", false, false)}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FindFirstKey, DepthFirstInKeyOrder) {
    // "b" sorts before "c": its hit wins although the hit under "c" lies shallower.
    const windows_json::Value root =
        windows_json::parseDocument(R"({"c":{"k":"shallow"},"b":[{"x":1},{"y":{"k":"deep"}}],"a":3})");
    // findFirstKey returns null when the key is absent and can match a key whose value is a
    // container. firstString tries each name in turn and gives the number 3 back as the text "3".
    const windows_json::Value* hit = findFirstKey(root, "k");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->text, "deep");
    EXPECT_EQ(findFirstKey(root, "missing"), nullptr);
    EXPECT_EQ(findFirstKey(root, "b")->kind, windows_json::Value::Array);
    EXPECT_EQ(firstString(root, {"missing", "a"}), "3");
}

TEST(FindFirstKey, DeepestAcceptedDocument) {
    // As deep as the reader accepts, with the key at the bottom: the search must get there.
    std::string text;
    // kMaxDepth-1 brackets plus the innermost object make exactly kMaxDepth open containers, the
    // deepest the reader accepts.
    for (std::size_t i = 1; i < windows_json::kMaxDepth; ++i)
        text += "[";
    text += R"({"ramal":"7"})";
    for (std::size_t i = 1; i < windows_json::kMaxDepth; ++i)
        text += "]";
    const windows_json::Value root = windows_json::parseDocument(text);
    EXPECT_EQ(firstString(root, SipUserAliases), "7");
}

TEST(Extract, PreferencesFixture) {
    std::ifstream in(KALTO_TEST_DATA_DIR "/provisioning_preferences.json", std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture";
    std::stringstream buffer;
    buffer << in.rdbuf();
    // An empty fallback is passed, so the password must come from the fixture itself.
    const SipCredentials result = extractSipCredentials(buffer.str(), "");
    EXPECT_TRUE(result.parsed);
    // "numberSip" precedes "ramal" among the aliases, though it lies deeper in the document.
    EXPECT_EQ(result.user, "4501");
    EXPECT_EQ(result.password, "pa55");
    EXPECT_TRUE(result.passwordFound);
    EXPECT_FALSE(result.usedFallbackPassword);
}

} // namespace
} // namespace kalto::windows_provisioning
