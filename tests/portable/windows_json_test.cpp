/*
 * Pins down the JSON reader: the exact text and byte offset of its error messages, the Value tree
 * it builds, number conversion, the nesting limit and its behaviour under a comma-decimal locale.
 * It also covers the sorted Members map and truncateToInt64. errorOf turns a thrown runtime_error
 * into its message so error rows compare as strings. parseDocument is tested as the whole-document
 * entry, while Parser is driven directly to show what parseValue and parseString do alone. Two
 * tests read fixture files from KALTO_TEST_DATA_DIR.
 */
#include "windows_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kalto::windows_json {
namespace {

// Returns the message of the runtime_error that parseDocument throws, or "(no error)" when the
// text parses. A row that wrongly succeeds therefore fails the string comparison instead of ending
// the test. Exceptions of other types propagate.
std::string errorOf(const std::string& text) {
    try {
        parseDocument(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

struct ErrorCase {
    const char* name;
    std::string text;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
    return out << c.name;
}

class DocumentErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DocumentErrors, ReasonAndOffset) {
    EXPECT_EQ(errorOf(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, DocumentErrors,
    testing::Values(
        ErrorCase{"TrailingLetter", " {\"a\":1} x", "JSON unexpected trailing data at byte 9"},
        ErrorCase{"SecondValue", "{} {}", "JSON unexpected trailing data at byte 3"},
        ErrorCase{"Empty", "", "JSON unexpected end of input at byte 0"},
        ErrorCase{"OnlyBlanks", "   ", "JSON unexpected end of input at byte 3"},
        ErrorCase{"ArrayTrailingComma", "[1,]", "JSON unexpected token at byte 3"},
        ErrorCase{"ArrayMissingComma", "[1 2]", "JSON expected ',' at byte 3"},
        ErrorCase{"ArrayUnclosed", "[1", "JSON expected ',' at byte 2"},
        ErrorCase{"ArrayEndsAfterComma", "[1, ", "JSON unexpected end of input at byte 4"},
        ErrorCase{"MissingColon", "{\"a\" 1}", "JSON expected ':' at byte 5"},
        ErrorCase{"ColonAtEnd", "{\"a\"", "JSON expected ':' at byte 4"},
        ErrorCase{"UnquotedKey", "{1:2}", "JSON object key must be a string at byte 1"},
        ErrorCase{"ObjectTrailingComma", "{\"a\":1,}", "JSON object key must be a string at byte 7"},
        ErrorCase{"ObjectEndsAfterComma", "{\"a\":1,", "JSON object key must be a string at byte 7"},
        ErrorCase{"ObjectEndsAfterBrace", "{", "JSON object key must be a string at byte 1"},
        ErrorCase{"ObjectUnclosed", "{\"a\":1", "JSON expected ',' at byte 6"},
        ErrorCase{"ObjectBadSeparator", "{\"a\":1;", "JSON expected ',' at byte 6"},
        ErrorCase{"LoneMinus", "-", "JSON invalid number at byte 1"},
        ErrorCase{"MinusLetter", "-a", "JSON invalid number at byte 1"},
        ErrorCase{"FractionMissing", "1.", "JSON invalid number fraction at byte 2"},
        ErrorCase{"FractionLetter", "1.e5", "JSON invalid number fraction at byte 2"},
        ErrorCase{"ExponentMissing", "1e+", "JSON invalid number exponent at byte 3"},
        ErrorCase{"ExponentLetter", "1Ex", "JSON invalid number exponent at byte 2"},
        ErrorCase{"LeadingZero", "01", "JSON unexpected trailing data at byte 1"},
        ErrorCase{"LeadingPlus", "+1", "JSON unexpected token at byte 0"},
        ErrorCase{"LeadingDot", ".5", "JSON unexpected token at byte 0"},
        ErrorCase{"ShortNull", "nul", "JSON invalid literal at byte 3"},
        ErrorCase{"CapitalNull", "nulL", "JSON invalid literal at byte 3"},
        ErrorCase{"TrueFollowedByLetter", "truex", "JSON unexpected trailing data at byte 4"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "JSON unexpected token at byte 0"},
        ErrorCase{"LoneLowSurrogate", "\"\\uDE00\"", "JSON invalid unicode surrogate at byte 7"},
        ErrorCase{"HighThenNonLow", "\"\\uD83D\\u0041\"", "JSON invalid unicode surrogate at byte 13"},
        ErrorCase{"BadHexDigit", "\"\\u00G1\"", "JSON invalid unicode escape at byte 6"},
        ErrorCase{"ShortUnicode", "\"\\u00", "JSON unfinished unicode escape at byte 3"},
        ErrorCase{"ShortSecondUnicode", "\"\\uD83D\\uDE", "JSON unfinished unicode escape at byte 9"},
        ErrorCase{"BadEscape", "\"\\x\"", "JSON invalid string escape at byte 3"},
        ErrorCase{"EscapeAtEnd", "\"\\", "JSON unfinished escape at byte 2"},
        ErrorCase{"Unterminated", "\"abc", "JSON unterminated string at byte 4"},
        ErrorCase{"UnterminatedAfterEscape", "\"a\\nb", "JSON unterminated string at byte 5"},
        ErrorCase{"RawTab", "\"a\tb\"", "JSON control character in string at byte 3"},
        ErrorCase{"RawNewlineAfterEscape", "\"\\n\n\"", "JSON control character in string at byte 4"},
        ErrorCase{"ClosingBracket", "]", "JSON unexpected token at byte 0"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Vertical tab and form feed are accepted as blanks around the document, alongside space, tab, CR
// and LF.
TEST(Reader, ParsesObjectWithBlanksAround) {
    const Value value = parseDocument(" \t\v\f\r\n{ \"a\" : [ true , false , null , \"x\" ] }\n ");
    ASSERT_EQ(value.kind, Value::Object);
    ASSERT_EQ(value.members.size(), 1u);
    const Value& items = value.members.at("a");
    ASSERT_EQ(items.kind, Value::Array);
    ASSERT_EQ(items.items.size(), 4u);
    EXPECT_EQ(items.items[0].kind, Value::Bool);
    EXPECT_TRUE(items.items[0].boolean);
    EXPECT_EQ(items.items[1].kind, Value::Bool);
    EXPECT_FALSE(items.items[1].boolean);
    EXPECT_EQ(items.items[2].kind, Value::Null);
    EXPECT_EQ(items.items[3].text, "x");
}

TEST(Reader, RepeatedKeyKeepsLastValue) {
    // When a key repeats, the later value replaces the earlier one, and the size counts distinct
    // keys only.
    const Value value = parseDocument(R"({"a":1,"b":0,"a":2})");
    ASSERT_EQ(value.members.size(), 2u);
    EXPECT_EQ(value.members.at("a").number, 2.0);
    // Also when the repeats are far apart in a large object that needs the general sort.
    std::string big = "{\"k\":1";
    for (int i = 0; i < 100; ++i)
        big += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    // The object holds k and m0 to m99, 101 distinct keys. k and m5 repeat at the very end, so
    // both later values must win.
    big += ",\"k\":2,\"m5\":-5}";
    const Value large = parseDocument(big);
    EXPECT_EQ(large.members.size(), 101u);
    EXPECT_EQ(large.members.at("k").number, 2.0);
    EXPECT_EQ(large.members.at("m5").number, -5.0);
}

TEST(Reader, MembersIterateInUnsignedByteOrder) {
    // Members are ordered by unsigned byte comparison. The empty key comes first, and "Z" (0x5A)
    // comes before lower case. A prefix comes before its extensions ("ab", "abc", "abd"). The 0xC3
    // lead byte of é sorts after all ASCII. Lookup follows std::map: contains, count, and at
    // throwing out_of_range.
    const Value value = parseDocument("{\"b\":1,\"\xC3\xA9\":2,\"abd\":3,\"abc\":4,\"ab\":5,\"Z\":6,\"\":7}");
    std::string order;
    for (const auto& [key, member] : value.members)
        order += "[" + key + "]";
    EXPECT_EQ(order, "[][Z][ab][abc][abd][b][\xC3\xA9]");
    EXPECT_FALSE(value.members.contains("c"));
    EXPECT_EQ(value.members.count("ab"), 1u);
    EXPECT_THROW(value.members.at("c"), std::out_of_range);
}

TEST(Reader, StringEscapes) {
    struct Row {
        const char* text;
        std::string expected;
    };
    const Row rows[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D")", "\xED\xA0\xBD"},
        {R"("\uD83Dx")", "\xED\xA0\xBDx"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u07FF\u0800")", "\xDF\xBF\xE0\xA0\x80"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"a\xFF\x7F b\"", "a\xFF\x7F b"},
        {R"("abc\ndef")", "abc\ndef"},
    };
    for (const Row& row : rows) {
        const Value value = parseDocument(row.text);
        EXPECT_EQ(value.kind, Value::String) << row.text;
        EXPECT_EQ(value.text, row.expected) << row.text;
    }
}

// Plain runs are scanned several bytes at a time: a stop byte at any offset must still be seen.
TEST(Reader, StopBytesAtEveryOffset) {
    // Bodies of 1 to 39 bytes mix letters with 0xE9 at every fifth byte, so non-ASCII bytes also
    // sit around each stop byte. Each offset takes a control byte, an escape and a quote in turn.
    // The opening quote shifts each index by one, and errors are reported at the byte after the
    // stop. That is why the expected offset is at+2.
    for (std::size_t length = 1; length < 40; ++length) {
        std::string body;
        for (std::size_t i = 0; i < length; ++i)
            body += i % 5 == 4 ? '\xE9' : static_cast<char>('a' + i % 26);
        for (std::size_t at = 0; at < length; ++at) {
            std::string control = body;
            control[at] = '\x1F';
            EXPECT_EQ(errorOf("\"" + control + "\""),
                      "JSON control character in string at byte " + std::to_string(at + 2));

            std::string escaped = body;
            escaped.replace(at, 1, "\\n");
            std::string expected = body;
            expected[at] = '\n';
            EXPECT_EQ(parseDocument("\"" + escaped + "\"").text, expected);

            std::string quoted = body;
            quoted[at] = '"';
            EXPECT_EQ(errorOf("\"" + quoted + "\""),
                      "JSON unexpected trailing data at byte " + std::to_string(at + 2));
        }
        EXPECT_EQ(parseDocument("\"" + body + "\"").text, body);
        // With no closing quote the error lands at the end of input: length body bytes plus the
        // opening quote.
        EXPECT_EQ(errorOf("\"" + body), "JSON unterminated string at byte " + std::to_string(length + 1));
    }
}

// 9007199254740993 rounds to the nearest double, 2^53. Underflow gives zero, and "-1e-400" keeps
// its minus sign (checked with signbit below, since EXPECT_DOUBLE_EQ treats -0 and 0 alike).
// Values beyond range become infinity, even with exponents or digit runs far longer than a 64-bit
// integer holds.
TEST(Reader, Numbers) {
    struct Row {
        const char* text;
        double expected;
    };
    const Row rows[] = {
        {"0", 0.0},
        {"-0", 0.0},
        {"1.5", 1.5},
        {"-12.25e1", -122.5},
        {"1E2", 100.0},
        {"1e-2", 0.01},
        {"123456789012345", 123456789012345.0},
        {"9007199254740993", 9007199254740992.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"0.000001", 0.000001},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001e-300",
         0.0},
    };
    for (const Row& row : rows) {
        const Value value = parseDocument(row.text);
        EXPECT_EQ(value.kind, Value::Number) << row.text;
        EXPECT_DOUBLE_EQ(value.number, row.expected) << row.text;
    }
    EXPECT_EQ(parseDocument("1e400").number, std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseDocument("-1e400").number, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseDocument("1e99999999999999999999999").number, std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseDocument("123" + std::string(400, '0')).number, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::signbit(parseDocument("-1e-400").number));
}

// The application runs under pt_BR, whose decimal mark is a comma; the reader must not care.
class CommaLocale : public testing::Test {
protected:
    // Tries the installed pt_BR.UTF-8 first. If setlocale fails, it compiles the locale with
    // localedef into a temporary folder named by process id and points LOCPATH there, which
    // glibc's setlocale reads. The closing assertion proves the decimal point really is a comma. A
    // FAIL here ends SetUp, and GoogleTest then skips the test body.
    void SetUp() override {
        if (!std::setlocale(LC_ALL, "pt_BR.UTF-8")) {
            // No compiled pt_BR on this machine: build one into a temporary folder.
            directory =
                std::filesystem::temp_directory_path() / ("kalto-locale-" + std::to_string(::getpid()));
            std::filesystem::create_directories(directory);
            const std::string command =
                "localedef -i pt_BR -f UTF-8 '" + (directory / "pt_BR.UTF-8").string() + "' >/dev/null 2>&1";
            // A non-zero exit is tolerated as long as the compiled locale exists; only a missing
            // output counts as failure.
            if (std::system(command.c_str()) != 0 && !std::filesystem::exists(directory / "pt_BR.UTF-8"))
                FAIL() << "pt_BR locale not available";
            ::setenv("LOCPATH", directory.c_str(), 1);
            if (!std::setlocale(LC_ALL, "pt_BR.UTF-8"))
                FAIL() << "pt_BR locale not available";
        }
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    // Restores the C locale and drops LOCPATH for later tests in the same process. It removes the
    // folder only when SetUp created one.
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        if (!directory.empty())
            std::filesystem::remove_all(directory);
    }
    std::filesystem::path directory;
};

TEST_F(CommaLocale, FullStopIsTheDecimalPoint) {
    EXPECT_EQ(parseDocument("1.5").number, 1.5);
    EXPECT_EQ(parseDocument("[-0.25e1]").items.at(0).number, -2.5);
    // "1,5" parses the 1 and stops at the comma, so the comma is never read as a decimal mark.
    EXPECT_EQ(errorOf("1,5"), "JSON unexpected trailing data at byte 1");
}

TEST(Reader, ParseValueSkipsNoLeadingBlank) {
    const std::string text = " 1";
    // Parser is built from a pointer to the text and a start offset, so the text must outlive it.
    // parseValue does not skip blanks: at a blank it throws and leaves position where it was.
    Parser parser{&text, 0};
    try {
        parser.parseValue();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "JSON unexpected token at byte 0");
    }
    EXPECT_EQ(parser.position, 0u);
}

TEST(Reader, ParseValueStopsAfterValue) {
    const std::string text = "truex";
    Parser parser{&text, 0};
    // parseValue stops right after one value and leaves the rest to its caller. Position is 4
    // after "true" and 1 after the single 0 of "01", which is why parseDocument reports those
    // bytes as trailing data.
    const Value value = parser.parseValue();
    EXPECT_TRUE(value.boolean);
    EXPECT_EQ(parser.position, 4u);

    const std::string number = "01";
    Parser numberParser{&number, 0};
    EXPECT_EQ(numberParser.parseValue().number, 0.0);
    EXPECT_EQ(numberParser.position, 1u);
}

TEST(Reader, ParseStringNeedsQuote) {
    const std::string text = "abc";
    Parser parser{&text, 0};
    EXPECT_THROW(
        {
            try {
                parser.parseString();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "JSON expected string at byte 0");
                // The inner catch checks the message, then rethrows so that EXPECT_THROW can
                // confirm the exception type.
                throw;
            }
        },
        std::runtime_error);
}

TEST(Reader, NestingDepthIsBounded) {
    // kMaxDepth open brackets are accepted. One more fails at the offset of the bracket that
    // crosses the limit. Each "{\"a\":" level takes 5 bytes, so the object case fails at
    // kMaxDepth*5. The depth check comes before the end of input is reached, so a million open
    // brackets fail on depth.
    const std::string fits = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_EQ(parseDocument(fits).kind, Value::Array);

    const std::string tooDeep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
    EXPECT_EQ(errorOf(tooDeep), "JSON nesting too deep at byte " + std::to_string(kMaxDepth));

    std::string objects;
    for (std::size_t i = 0; i <= kMaxDepth; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(errorOf(objects), "JSON nesting too deep at byte " + std::to_string(kMaxDepth * 5));

    // A hostile document far deeper than the stack could take fails cleanly as well.
    EXPECT_EQ(errorOf(std::string(1'000'000, '[')),
              "JSON nesting too deep at byte " + std::to_string(kMaxDepth));

    // The bound counts open containers, not containers seen: long flat documents are fine.
    std::string wide = "[";
    // 2000 "[{}]" elements plus the final 1 give 2001 items, and nesting never exceeds three
    // levels.
    for (int i = 0; i < 2000; ++i)
        wide += "[{}],";
    wide += "1]";
    EXPECT_EQ(parseDocument(wide).items.size(), 2001u);
}

TEST(Reader, FixturePageReads) {
    // Opened in binary mode so the file's bytes reach the parser untranslated. The test then
    // drills through data.messages for text, an integer and a number with an exponent.
    std::ifstream in(KALTO_TEST_DATA_DIR "/json_mixed_document.json", std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture";
    std::stringstream buffer;
    buffer << in.rdbuf();
    const Value value = parseDocument(buffer.str());
    ASSERT_EQ(value.kind, Value::Object);
    const Value& messages = value.members.at("data").members.at("messages");
    ASSERT_EQ(messages.items.size(), 3u);
    EXPECT_EQ(messages.items[0].members.at("content").text, "Ol\xC3\xA1, tudo bem? \xF0\x9F\x98\x80");
    EXPECT_EQ(messages.items[1].members.at("id").number, 1234.0);
    EXPECT_EQ(messages.items[2].members.at("size").number, 2.5e3);
}

TEST(Integers, TruncateToInt64IsDefinedEverywhere) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Rounds toward zero and saturates. 2^63 (9223372036854775808.0) and anything larger give max,
    // -2^63 and anything smaller give min, infinities clamp the same way, and NaN gives 0.
    // 9223372036854774784 is the largest double below 2^63 and must convert exactly.
    EXPECT_EQ(truncateToInt64(1234.9), 1234);
    EXPECT_EQ(truncateToInt64(-7.5), -7);
    EXPECT_EQ(truncateToInt64(-0.5), 0);
    EXPECT_EQ(truncateToInt64(9223372036854775808.0), max);
    EXPECT_EQ(truncateToInt64(1e300), max);
    EXPECT_EQ(truncateToInt64(std::numeric_limits<double>::infinity()), max);
    EXPECT_EQ(truncateToInt64(-9223372036854775808.0), min);
    EXPECT_EQ(truncateToInt64(-1e300), min);
    EXPECT_EQ(truncateToInt64(-std::numeric_limits<double>::infinity()), min);
    EXPECT_EQ(truncateToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(truncateToInt64(9223372036854774784.0), 9223372036854774784);
}

TEST(Members, EditingKeepsOrder) {
    Members members;
    // Keys stay sorted through edits: operator[] inserts a default Value for "a", which then sorts
    // before the earlier "b". insert_or_assign on an existing key replaces the value without
    // adding an entry. erase returns how many entries it removed. A copy keeps its entries after
    // the original is cleared.
    members.insert_or_assign("b", Value{});
    members["a"].kind = Value::Bool;
    members.insert_or_assign("c", Value{});
    members.insert_or_assign("a", Value{Value::Number, false, 3.0, {}, {}, {}});
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members.begin()->first, "a");
    EXPECT_EQ(members.at("a").number, 3.0);
    EXPECT_EQ(members.erase("b"), 1u);
    EXPECT_EQ(members.erase("b"), 0u);
    EXPECT_EQ(members.find("b"), members.end());
    Members copy = members;
    members.clear();
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(copy.size(), 2u);
}

} // namespace
} // namespace kalto::windows_json
