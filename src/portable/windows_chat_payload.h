#pragma once

// What the chat platform sends, as plain records, and the forgiving readers and decoders that
// fill them from a parsed answer. The answers are loosely typed: a field may come as a number or a
// text, under one of several names, or not at all; missing, mistyped or unconvertible fields read
// as empty text, 0 or false. Texts are UTF-8 bytes as received. Pure functions: any thread.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kalto::windows_json {
struct Value;
}

namespace kalto::windows_chat_payload {

// One row of the conversations list: a direct conversation or contact, a group or a support ticket.
struct RecentConversation {
    int id = 0;
    int entityType = 0;
    bool isGroup = false;
    bool isSupport = false;
    std::string name;
    std::string phone;
    std::string lastMessage;
    std::string datetime;
    std::string department;
    std::string description;
    int participants = 0;
    int unreadCount = 0;
    int state = 0;
};

// One message of a conversation's history.
struct Message {
    struct Attachment {
        int id = 0;
        int messageId = 0;
        std::int64_t size = 0;
        std::string name;
        std::string mimeType;
        std::string url;
        int kind = 0; // 0 file, 1 image, 2 audio, 3 video
    };

    std::string id;
    int senderId = 0;
    std::string senderName;
    std::string content;
    std::string datetime;
    std::vector<Attachment> attachments;
    std::string replyId;
    std::string replyAuthor;
    std::string replyContent;
    bool hasReply = false;
    bool isRead = false;
};

struct MessagePage {
    std::vector<Message> messages; // oldest first
    bool hasMore = false;
};

using Keys = std::initializer_list<const char*>;

// ---- Value readers: an absent value (nullptr) is allowed everywhere; none of them throws. ----

// Text form: strings unchanged, numbers as their integer text (truncated toward zero, clamped to
// the 64-bit range), "true"/"false"; anything else empty.
std::string scalar(const windows_json::Value* value);
// The value of the first key present among the object's own members (a present null or empty text
// stops the search), or nullptr.
const windows_json::Value* member(const windows_json::Value* object, Keys keys);
// Leading decimal integer of `scalar(member(...))`; no digits or outside the int range gives 0.
int integer(const windows_json::Value* object, Keys keys);
bool truthy(const windows_json::Value* value, bool fallback);
// Phone number or extension of a contact-like object, also inside "contact", "contact_data" and
// "phone_data".
std::string phone(const windows_json::Value* object);
// Throws std::runtime_error(answerName + " status " + status) when the root object reports a
// status other than empty or "0".
void requireSuccessStatus(const windows_json::Value& root, std::string_view answerName);

// Leading decimal integer of a text (leading blanks, optional sign, the longest run of digits);
// 0 when there are no digits or the value does not fit an int.
int leadingInt(std::string_view text);

// ---- Decoders ----

// Rows in the order of the answer. Throws only through requireSuccessStatus ("chat API").
std::vector<RecentConversation> decodeRecentConversations(const windows_json::Value& root);
// Active members of a participant list; everyone with an id when nobody is marked active.
int activeParticipantCount(const windows_json::Value* users);
// Largest hidden total of the queue summary rows. Throws only through requireSuccessStatus ("queue API").
int decodeQueueHiddenCount(const windows_json::Value& root);

// Throws std::runtime_error for a body that is not one JSON document, or when the answer reports a
// failure ("chat messages API").
MessagePage decodeMessagePage(const std::string& body);
std::vector<Message::Attachment> decodeAttachments(const windows_json::Value* message, int messageId);

// The history order: by datetime bytes, then by id. A strict weak ordering for any ids: ids made
// only of digits compare by value (of any length), and come before every other id, which compare
// by bytes.
bool messageBefore(const Message& a, const Message& b);

} // namespace kalto::windows_chat_payload
