/*
 * Tests the chat payload decoders that turn parsed JSON into conversation rows, a queue's hidden
 * count, and message pages with attachments and a history order. It also tests the loose readers
 * these share for scalars, keys, integers, truth values and phone numbers. Documents come from
 * windows_json::parseDocument, some of them from fixture files. The three top-level decoders check
 * the status field and throw runtime_error naming their API. thrownBy turns such a throw into
 * text, so cases compare messages directly.
 */
#include "windows_chat_payload.h"

#include "windows_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kalto::windows_chat_payload {
namespace {

using windows_json::parseDocument;
using windows_json::Value;

// Reads a fixture whole in binary so its bytes reach the parser untouched. A missing file fails
// the test yet still returns empty text.
std::string fixture(const char* name) {
    std::ifstream in(std::string(KALTO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Only runtime_error is caught, so any other exception still escapes and fails the test. A call
// that returns normally gives (no error).
std::string thrownBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// ---- Readers ----

TEST(Readers, Scalar) {
    // Numbers are cut toward zero (4.9 to 4, -3.7 to -3, -0.5 to 0) and clamped to the 64-bit
    // range, so 1e30 gives the maximum and -1e999 the minimum. Booleans become words and strings
    // stay untrimmed. Null, arrays, objects and a null pointer give empty.
    const Value root = parseDocument(
        R"({"s":"  ","n":-0.5,"f":4.9,"g":-3.7,"t":true,"x":false,"z":null,"a":[1],"o":{},"big":1e30,"inf":-1e999})");
    const auto at = [&](const char* key) { return scalar(&root.members.at(key)); };
    EXPECT_EQ(at("s"), "  ");
    EXPECT_EQ(at("n"), "0");
    EXPECT_EQ(at("f"), "4");
    EXPECT_EQ(at("g"), "-3");
    EXPECT_EQ(at("t"), "true");
    EXPECT_EQ(at("x"), "false");
    EXPECT_EQ(at("z"), "");
    EXPECT_EQ(at("a"), "");
    EXPECT_EQ(at("o"), "");
    EXPECT_EQ(at("big"), "9223372036854775807");
    EXPECT_EQ(at("inf"), "-9223372036854775808");
    EXPECT_EQ(scalar(nullptr), "");
}

// The first listed key that is present wins, even when its value is null. Only direct members of
// an object are looked at, and a non-object or a null pointer yields nullptr.
TEST(Readers, MemberStopsAtFirstPresentKey) {
    const Value root = parseDocument(R"({"a":null,"b":"x","c":"y"})");
    EXPECT_EQ(member(&root, {"missing", "a", "b"}), &root.members.at("a"));
    EXPECT_EQ(member(&root, {"c", "b"}), &root.members.at("c"));
    EXPECT_EQ(member(&root, {"missing"}), nullptr);
    EXPECT_EQ(member(&root.members.at("b"), {"b"}), nullptr) << "not an object";
    EXPECT_EQ(member(nullptr, {"a"}), nullptr);
    const Value nested = parseDocument(R"({"outer":{"k":1}})");
    EXPECT_EQ(member(&nested, {"k"}), nullptr) << "no deep search";
}

// Strings are read by their leading digits after blanks and a sign, and numbers are cut toward
// zero. Anything outside int range, such as 2147483648 or 3e9, gives 0 rather than being clamped.
// Booleans, non-digit strings and absent keys give 0 too.
TEST(Readers, Integer) {
    const Value root = parseDocument(R"({"f":7.9,"z":"0042","neg":"-12","mix":"12abc","frac":"4.5","t":true,
        "blank":"  +8","none":"abc","big":"2147483648","min":"-2147483648","huge":3e9,"nan":"-","e":"",
        "longdigits":"99999999999999999999999"})");
    const struct {
        const char* key;
        int expected;
    } rows[] = {{"f", 7},    {"z", 42},    {"neg", -12}, {"mix", 12},       {"frac", 4},
                {"t", 0},    {"blank", 8}, {"none", 0},  {"big", 0},        {"min", -2147483647 - 1},
                {"huge", 0}, {"nan", 0},   {"e", 0},     {"longdigits", 0}, {"absent", 0}};
    for (const auto& row : rows)
        EXPECT_EQ(integer(&root, {row.key}), row.expected) << row.key;
}

// Strings match case-sensitively, so True is false while true, yes and 1 are true. Numbers are
// true when non-zero, and only a null pointer returns the fallback.
TEST(Readers, Truthy) {
    const Value root = parseDocument(
        R"({"True":"True","yes":"yes","one":"1","zero":0.0,"half":0.5,"null":null,"f":false,"t":true,"s":"true"})");
    const auto at = [&](const char* key, bool fallback) { return truthy(&root.members.at(key), fallback); };
    EXPECT_FALSE(at("True", false));
    EXPECT_TRUE(at("yes", false));
    EXPECT_TRUE(at("one", false));
    EXPECT_FALSE(at("zero", true));
    EXPECT_TRUE(at("half", false));
    EXPECT_FALSE(at("null", true)) << "a present null is false whatever the fallback";
    EXPECT_FALSE(at("f", true));
    EXPECT_TRUE(at("t", false));
    EXPECT_TRUE(at("s", false));
    EXPECT_TRUE(truthy(nullptr, true));
    EXPECT_FALSE(truthy(nullptr, false));
}

// Nested contact, contact_data and phone_data objects are searched, here up to three levels deep,
// and a number found there replaces an empty numbersip. With nothing nested, the empty numbersip
// still hides phone. exten outranks mobile, a contact_data string is skipped, and a non-object
// root gives empty.
TEST(Readers, Phone) {
    const struct {
        const char* json;
        const char* expected;
    } rows[] = {
        {R"({"numbersip":"","phone":5511})", ""},
        {R"({"numbersip":"","phone":5511,"contact_data":{"mobile":9988}})", "9988"},
        {R"({"contact":{"ramal":2001}})", "2001"},
        {R"({"phone":"","contact":{"phone_data":{"contact":{"whatsapp":"+55 11"}}}})", "+55 11"},
        {R"({"contact":{"x":1},"contact_data":"77","phone_data":{"number":"3"}})", "3"},
        {R"({"mobile":"1","exten":"2"})", "2"},
        {R"("1234")", ""},
    };
    for (const auto& row : rows) {
        const Value root = parseDocument(row.json);
        EXPECT_EQ(phone(&root), row.expected) << row.json;
    }
    EXPECT_EQ(phone(nullptr), "");
}

// Status passes when absent, null, empty, or read as zero, including -0.2 cut to 0; non-object
// roots pass unchecked. Otherwise the message is the API name, the word status and the scalar
// text, so a single space leaves two spaces at the end.
TEST(Readers, RequireSuccessStatus) {
    for (const char* ok : {R"({"status":0})", R"({"status":"0"})", R"({"status":""})", R"({"status":null})",
                           R"({"data":[]})", R"([{"status":1}])", R"("status")", R"({"status":-0.2})"}) {
        EXPECT_NO_THROW(requireSuccessStatus(parseDocument(ok), "chat API")) << ok;
    }
    const struct {
        const char* json;
        const char* expected;
    } failures[] = {
        {R"({"status":200})", "chat API status 200"},
        {R"({"status":"ok"})", "chat API status ok"},
        {R"({"status":true})", "chat API status true"},
        {R"({"status":" "})", "chat API status  "},
    };
    for (const auto& row : failures) {
        const Value root = parseDocument(row.json);
        EXPECT_EQ(thrownBy([&] { requireSuccessStatus(root, "chat API"); }), row.expected) << row.json;
    }
}

// ---- Conversation list ----

TEST(RecentConversations, Fixture) {
    const Value root = parseDocument(fixture("chat_recent_conversations.json"));
    const std::vector<RecentConversation> rows = decodeRecentConversations(root);
    ASSERT_EQ(rows.size(), 6u);

    // Entity id 0 falls back to the info id; info supplies type 5 (support).
    EXPECT_EQ(rows[0].id, 42);
    EXPECT_EQ(rows[0].entityType, 5);
    EXPECT_TRUE(rows[0].isSupport);
    EXPECT_FALSE(rows[0].isGroup);
    EXPECT_EQ(rows[0].name, "Suporte Fiscal");
    EXPECT_EQ(rows[0].department, "Financeiro");
    EXPECT_EQ(rows[0].description, "Nota fiscal");
    EXPECT_EQ(rows[0].state, 8);
    EXPECT_EQ(rows[0].lastMessage, "Ol\xC3\xA1");
    EXPECT_EQ(rows[0].datetime, "2026-12-01 10:00:00");
    EXPECT_EQ(rows[0].unreadCount, 7) << "the earlier key wins wherever it is found";

    // Type 2 with a users array is a group; one of three users deleted, nobody marked active.
    EXPECT_EQ(rows[1].id, 7);
    EXPECT_TRUE(rows[1].isGroup);
    EXPECT_EQ(rows[1].participants, 2);
    EXPECT_EQ(rows[1].unreadCount, 0) << "negative counts read as 0";
    EXPECT_EQ(rows[1].department, "Vendas") << "department object";

    // Type 1 is a group even without users; text last_message falls back to the info's.
    EXPECT_EQ(rows[2].id, 8);
    EXPECT_TRUE(rows[2].isGroup);
    EXPECT_EQ(rows[2].participants, 0);
    EXPECT_EQ(rows[2].lastMessage, "da info");
    EXPECT_EQ(rows[2].datetime, "2026-11-30 08:00:00");

    // No info object: the entity serves as info.
    EXPECT_EQ(rows[3].id, 9);
    EXPECT_EQ(rows[3].name, "Carlos");
    EXPECT_EQ(rows[3].phone, "1001");
    EXPECT_EQ(rows[3].datetime, "2026-01-02") << "creation_date without a last message";
    EXPECT_EQ(rows[3].lastMessage, "");
    EXPECT_EQ(rows[3].state, 3) << "status when state is absent";
    EXPECT_FALSE(rows[3].isGroup);

    // Support type 3 with users is not a group; the entity's name when the info has none.
    EXPECT_EQ(rows[4].id, 10);
    EXPECT_TRUE(rows[4].isSupport);
    EXPECT_FALSE(rows[4].isGroup);
    EXPECT_EQ(rows[4].name, "Ticket 10");
    EXPECT_EQ(rows[4].participants, 3) << "all inactive: the count of users with ids";

    EXPECT_EQ(rows[5].id, 11);
    EXPECT_EQ(rows[5].participants, 1) << "is_active yes counts, removed does not";
}

// A data value that is not an array, or a root array of numbers, gives no rows. An entity with
// only an id still makes a row, and a non-zero status throws instead.
TEST(RecentConversations, Shapes) {
    EXPECT_TRUE(decodeRecentConversations(parseDocument(R"({"data":{"x":1}})")).empty());
    EXPECT_TRUE(decodeRecentConversations(parseDocument(R"([1,2])")).empty());
    EXPECT_EQ(decodeRecentConversations(parseDocument(R"({"status":0,"data":[{"entity":{"id":1}}]})")).size(),
              1u);
    EXPECT_EQ(thrownBy([] { decodeRecentConversations(parseDocument(R"({"status":1,"data":[]})")); }),
              "chat API status 1");
}

// Users need a non-zero id, numeric or in a string, and must not be deleted or removed. When any
// user is marked active by one of the active keys, only those count; otherwise all remaining users
// do. in_group true marks a user even beside active false, and a non-array gives 0.
TEST(Participants, Rules) {
    const struct {
        const char* json;
        int expected;
    } rows[] = {
        {R"([{"id":1},{"id":2},{"id":3,"deleted":true}])", 2},
        {R"([{"id":1,"active":false},{"id":2,"active":false},{"id":3,"active":false}])", 3},
        {R"([{"id":1,"is_active":"yes"},{"id":2,"is_active":"no"}])", 1},
        {R"([{"id":1,"isRemoved":1,"active":true},{"id":2,"inGroup":true}])", 1},
        {R"([{"id":0},{"name":"x"},"5",{"id":"4"}])", 1},
        {R"([{"id":1,"in_group":false,"active":true}])", 1},
        {R"([{"id":1,"active":false,"in_group":true},{"id":2}])", 1},
        {R"({"id":1})", 0},
        {R"([])", 0},
    };
    for (const auto& row : rows) {
        const Value users = parseDocument(row.json);
        EXPECT_EQ(activeParticipantCount(&users), row.expected) << row.json;
    }
    EXPECT_EQ(activeParticipantCount(nullptr), 0);
}

// With summaries 4 then 9 the result is 9. A summary entry is one whose queue_summary is truthy,
// and queue_total is used only when hidden_total is absent; a present null or a negative value
// gives 0. Entries come from the root array, items or data.supports, and under data a present
// non-array list hides supports. A bad status throws with the queue API name.
TEST(QueueHiddenCount, Shapes) {
    const struct {
        const char* json;
        int expected;
    } rows[] = {
        {R"([{"queue_summary":true,"hidden_total":4},{"queue_summary":true,"hidden_total":9}])", 9},
        {R"([{"queue_summary":true,"hidden_total":null,"queue_total":5}])", 0},
        {R"([{"hidden_total":12},{"queue_summary":"yes","queue_total":5}])", 5},
        {R"({"data":{"supports":[{"queue_summary":1,"hidden_total":"3"}]}})", 3},
        {R"({"data":{"list":"x","supports":[{"queue_summary":1,"hidden_total":3}]}})", 0},
        {R"({"data":[{"queue_summary":0,"hidden_total":3}]})", 0},
        {R"({"items":[{"queue_summary":true,"hidden_total":3}]})", 3},
        {R"({"data":null})", 0},
        {R"([{"queue_summary":true,"hidden_total":-4}])", 0},
        {R"("x")", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decodeQueueHiddenCount(parseDocument(row.json)), row.expected) << row.json;
    EXPECT_EQ(thrownBy([] { decodeQueueHiddenCount(parseDocument(R"({"status":"erro"})")); }),
              "queue API status erro");
}

// ---- History page ----

TEST(MessagePage, ReadErrorsPropagate) {
    // JSON read errors pass through with their byte offsets: 0 for empty input, 2 after skipped
    // blanks, and 3 where the second value starts.
    EXPECT_EQ(thrownBy([] { decodeMessagePage(""); }), "JSON unexpected end of input at byte 0");
    EXPECT_EQ(thrownBy([] { decodeMessagePage("  "); }), "JSON unexpected end of input at byte 2");
    EXPECT_EQ(thrownBy([] { decodeMessagePage("{} []"); }), "JSON unexpected trailing data at byte 3");
    EXPECT_EQ(thrownBy([] { decodeMessagePage(R"({"status":"500"})"); }), "chat messages API status 500");
}

// The flag stays false unless data.messages is an array. With both keys present, hasMore true
// beats has_more false, and a string 1 counts as true.
TEST(MessagePage, HasMore) {
    const struct {
        const char* json;
        bool hasMore;
    } rows[] = {
        {R"({"data":{"has_more":true}})", false},
        {R"({"data":{"has_more":true,"messages":{}}})", false},
        {R"({"data":{"has_more":false,"hasMore":true,"messages":[]}})", true},
        {R"({"data":{"has_more":"1","messages":[]}})", true},
        {R"({"data":{"has_more":null,"hasMore":0,"messages":[]}})", false},
        {R"({"data":[]})", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decodeMessagePage(row.json).hasMore, row.hasMore) << row.json;
}

TEST(MessagePage, Fixture) {
    const MessagePage page = decodeMessagePage(fixture("chat_message_page.json"));
    EXPECT_TRUE(page.hasMore);
    // Ids come out in history order. Numeric ids compare by value, so 9 precedes 10, while a10
    // precedes a9 as text.
    std::vector<std::string> ids;
    for (const Message& message : page.messages)
        ids.push_back(message.id);
    // 900 is dropped (null content hides body, no attachment); 901 has no id; "x" is not an object.
    EXPECT_EQ(ids, (std::vector<std::string>{"1234", "9", "10", "20", "a10", "a9", "30"}));

    const Message& first = page.messages[0];
    EXPECT_EQ(first.senderId, 15);
    EXPECT_EQ(first.senderName, "ana@example.com") << "author email";
    EXPECT_TRUE(first.isRead) << "read_datetime null counts";
    EXPECT_TRUE(first.hasReply);
    EXPECT_EQ(first.replyId, "77");
    EXPECT_EQ(first.replyAuthor, "Mensagem");
    EXPECT_EQ(first.replyContent, "original");

    const Message& nine = page.messages[1];
    EXPECT_EQ(nine.content, "");
    ASSERT_EQ(nine.attachments.size(), 1u) << "kept for its attachment";
    EXPECT_EQ(nine.attachments[0].id, 9);
    EXPECT_EQ(nine.attachments[0].messageId, 9);
    EXPECT_FALSE(nine.isRead);
    EXPECT_FALSE(nine.hasReply);

    const Message& ten = page.messages[2];
    EXPECT_EQ(ten.senderName, "Bruno");
    EXPECT_TRUE(ten.hasReply);
    EXPECT_EQ(ten.replyId, "5");
    EXPECT_EQ(ten.replyAuthor, "Carla");
    EXPECT_EQ(ten.replyContent, "texto");
    EXPECT_TRUE(ten.isRead);
}

// Attachments are gathered from attachments, then files, file and media, skipping non-objects. An
// entry without its own id takes the message id passed in. file, which matches the earlier 6/foto
// entry, adds no row, while files with another name does.
TEST(Attachments, Rules) {
    const Value message = parseDocument(R"({
        "attachments": [
            {"name": "VOZ.OGG"},
            {"id": 5, "name": "kalto-audio-123"},
            {"id": 6, "name": "foto", "mimeType": "Image/PNG", "size": 2048},
            {"id": 7, "name": "report.pdf", "messageId": 300, "downloadUrl": "https://cdn/x"},
            {"id": 8, "name": "clip.webm"},
            {"id": 9, "name": "filme.MKV", "size": 3000000000},
            {"id": 10, "file": {"url": "https://f/10"}, "preview": {"url": "https://p/10"}},
            {"fileId": 11, "name": "a.jpg", "current": {"downloadUrl": "https://c/11"}},
            "not an object"
        ],
        "file": {"id": 6, "name": "foto"},
        "files": {"id": 6, "name": "outra"},
        "media": [{"storageId": 12, "originalname": "audio-1.bin", "type": "video/mp4"}]
    })");
    // Each summary row is id, messageId, name, kind, size and url. messageId comes from the entry
    // when given (300) and otherwise from the 77 passed in.
    const std::vector<Message::Attachment> list = decodeAttachments(&message, 77);
    std::vector<std::string> summary;
    for (const auto& a : list) {
        summary.push_back(std::to_string(a.id) + "/" + std::to_string(a.messageId) + "/" + a.name + "/" +
                          std::to_string(a.kind) + "/" + std::to_string(a.size) + "/" + a.url);
    }
    // kind follows the extension, the name, or the mime type, in any letter case. VOZ.OGG, the
    // extensionless id-5 name and clip.webm share one kind; Image/PNG and a.jpg share another;
    // filme.MKV and video/mp4 share a third, even for an audio-1.bin name. A size above int range
    // reads as 0. Urls come from downloadUrl, file.url or current.downloadUrl, not preview.url. A
    // missing name becomes anexo.
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "77/77/VOZ.OGG/2/0/",
                           "5/77/kalto-audio-123/2/0/",
                           "6/77/foto/1/2048/",
                           "7/300/report.pdf/0/0/https://cdn/x",
                           "8/77/clip.webm/2/0/",
                           "9/77/filme.MKV/3/0/",
                           "10/77/anexo/0/0/https://f/10",
                           "11/77/a.jpg/1/0/https://c/11",
                           "6/77/outra/0/0/", // "files" comes before "file": same id, other name
                           "12/77/audio-1.bin/3/0/",
                       }));
    EXPECT_EQ(list[2].mimeType, "Image/PNG") << "the stored type keeps its case";

    const Value anonymous = parseDocument(R"({"attachments":[{"name":"x.png"}]})");
    EXPECT_TRUE(decodeAttachments(&anonymous, 0).empty()) << "no id anywhere";
    const Value wrong = parseDocument(R"({"attachments":"x"})");
    EXPECT_TRUE(decodeAttachments(&wrong, 1).empty());
    EXPECT_TRUE(decodeAttachments(nullptr, 1).empty());
}

// ---- History order ----

Message at(std::string datetime, std::string id) {
    Message m;
    m.datetime = std::move(datetime);
    m.id = std::move(id);
    return m;
}

// Datetimes compare first as text, with a proper prefix first. Equal datetimes compare ids:
// all-digit ids by numeric value at any length, an all-digit id before a letter id. Leading zeros
// do not matter, so 007 and 7 tie.
TEST(HistoryOrder, Examples) {
    EXPECT_TRUE(messageBefore(at("t", "9"), at("t", "10")));
    EXPECT_FALSE(messageBefore(at("t", "10"), at("t", "9")));
    EXPECT_TRUE(messageBefore(at("t", "a10"), at("t", "a9")));
    EXPECT_TRUE(messageBefore(at("2026-01-01", "99"), at("2026-01-02", "1")));
    EXPECT_TRUE(messageBefore(at("2026-01-01", "99"), at("2026-01-01 00:00", "1")))
        << "a proper prefix first";
    EXPECT_TRUE(messageBefore(at("t", "99999999999999999999"), at("t", "100000000000000000000")));
    EXPECT_TRUE(messageBefore(at("t", "5"), at("t", "100000000000000000000")));
    EXPECT_TRUE(messageBefore(at("t", "100000000000000000000"), at("t", "a")));
    EXPECT_FALSE(messageBefore(at("t", "007"), at("t", "7")));
    EXPECT_FALSE(messageBefore(at("t", "7"), at("t", "007")));
}

// Checks irreflexivity, asymmetry and transitivity of both the order and its equivalence over
// ids that mix every class: short and overlong digit runs, leading zeros, signs and letters.
TEST(HistoryOrder, IsStrictWeakOrdering) {
    const char* ids[] = {"1",  "9",  "10",      "007", "7",  "18446744073709551616", "100000000000000000000",
                         "-5", " 3", "a9",      "a10", "9a", "99999999999999999999", "0",
                         "00", "~",  "\xC3\xA9"};
    // Each id appears under three datetimes, one a prefix of another, so the datetime and id rules
    // are crossed in every triple.
    std::vector<Message> all;
    for (const char* datetime : {"2026-01-01", "2026-01-01 00", "2026-01-02"})
        for (const char* id : ids)
            all.push_back(at(datetime, id));
    for (const Message& a : all) {
        EXPECT_FALSE(messageBefore(a, a));
        for (const Message& b : all) {
            const bool ab = messageBefore(a, b);
            if (ab) {
                EXPECT_FALSE(messageBefore(b, a)) << a.id << " " << b.id;
            }
            for (const Message& c : all) {
                if (ab && messageBefore(b, c)) {
                    EXPECT_TRUE(messageBefore(a, c)) << a.id << " " << b.id << " " << c.id;
                }
                const bool abEq = !ab && !messageBefore(b, a);
                const bool bcEq = !messageBefore(b, c) && !messageBefore(c, b);
                if (abEq && bcEq) {
                    EXPECT_TRUE(!messageBefore(a, c) && !messageBefore(c, a)) << a.id << " " << c.id;
                }
            }
        }
    }
    // A fixed seed keeps the shuffle reproducible; sorting it back must give a sequence the
    // comparator itself accepts as sorted.
    std::mt19937 random(7);
    std::shuffle(all.begin(), all.end(), random);
    std::stable_sort(all.begin(), all.end(), messageBefore);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), messageBefore));
}

// The decoder sorts stably: 6 moves first, while the tied 007 and 7 keep their answer order.
TEST(HistoryOrder, EqualKeysKeepAnswerOrder) {
    const MessagePage page = decodeMessagePage(R"({"data":{"messages":[
        {"id":"007","content":"first","datetime":"t"},
        {"id":"7","content":"second","datetime":"t"},
        {"id":"6","content":"third","datetime":"t"}]}})");
    ASSERT_EQ(page.messages.size(), 3u);
    EXPECT_EQ(page.messages[0].content, "third");
    EXPECT_EQ(page.messages[1].content, "first");
    EXPECT_EQ(page.messages[2].content, "second");
}

// Blanks are skipped and the sign must touch the digits. Reading stops at the first non-digit, and
// a value outside int range gives 0. Leading zeros do not count toward overflow.
TEST(LeadingInt, Conversions) {
    EXPECT_EQ(leadingInt(" \t-12x"), -12);
    EXPECT_EQ(leadingInt("2147483647"), 2147483647);
    EXPECT_EQ(leadingInt("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(leadingInt("2147483648"), 0);
    EXPECT_EQ(leadingInt("- 1"), 0);
    EXPECT_EQ(leadingInt(""), 0);
    EXPECT_EQ(leadingInt("000000000000000000000042"), 42);
}

} // namespace
} // namespace kalto::windows_chat_payload
