/*
 * Reads the chat platform's parsed JSON answers into conversation rows, a queue's hidden count, a
 * sorted history page and attachment lists. The readers scalar, member, integer, truthy and phone
 * never throw. A missing member, a null object or a wrong kind gives the empty text, 0 or the
 * given fallback, and key lists try several spellings in order. Each answer decoder first passes
 * the root through requireSuccessStatus, the one reader that throws. It then skips the rows it
 * cannot use instead of failing the whole answer.
 */
#include "windows_chat_payload.h"

#include "windows_json.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace kalto::windows_chat_payload {

using windows_json::Value;

namespace {

// Space plus the controls 0x09 to 0x0D: tab, line feed, vertical tab, form feed and carriage
// return.
bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Looks up one exact key, unlike member's list of keys; a null value or a non-object gives null.
const Value* ownMember(const Value* object, std::string_view key) {
    if (!object || object->kind != Value::Object)
        return nullptr;
    const auto it = object->members.find(key);
    return it != object->members.end() ? &it->second : nullptr;
}

// These four entity types set isSupport in decodeRecentConversations.
bool isSupportType(int type) {
    return type == 3 || type == 5 || type == 8 || type == 9;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Returns 2 for audio, 1 for image, 3 for video and 0 otherwise. A matching MIME prefix wins over
// the name. Otherwise the text after the last dot decides, and names starting "audio-" or
// "kalto-audio-" count as audio. So an empty MIME type with "Clip.WEBM" gives 2, and
// "notes.tar.gz" gives 0.
int attachmentKind(const std::string& mimeType, const std::string& name) {
    const std::string mime = asciiLower(mimeType);
    if (startsWith(mime, "audio/"))
        return 2;
    if (startsWith(mime, "image/"))
        return 1;
    if (startsWith(mime, "video/"))
        return 3;
    const std::string lowerName = asciiLower(name);
    const auto dot = lowerName.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view{} : std::string_view(lowerName).substr(dot + 1);
    if (oneOf(extension, {"m4a", "mp3", "wav", "aac", "ogg", "opus", "webm"}) ||
        startsWith(lowerName, "audio-") || startsWith(lowerName, "kalto-audio-"))
        return 2;
    if (oneOf(extension, {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif"}))
        return 1;
    if (oneOf(extension, {"mov", "mp4", "m4v", "avi", "mkv"}))
        return 3;
    return 0;
}

// Only ids made of digits count as numbers here; see messageBefore.
bool allDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Compares two digit strings by value: leading zeros are removed, then the longer one is larger
// and equal lengths compare by bytes. "00123" against "99" gives 1, and "0" equals "000" because
// both strip to empty.
int compareDecimal(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

Message decodeMessage(const Value& element) {
    const Value* e = &element;
    Message message;
    message.id = scalar(member(e, {"id", "message_id", "messageId"}));
    message.senderId = integer(e, {"user_id", "sender_id", "userId", "senderId"});
    message.senderName = scalar(member(e, {"senderName", "sender_name", "name", "userName"}));
    if (message.senderName.empty())
        message.senderName = scalar(member(member(e, {"author"}), {"name", "email"}));
    message.content = scalar(member(e, {"content", "body", "message", "text"}));
    message.datetime = scalar(member(e, {"datetime", "sentAt", "created_at", "date"}));
    // The attachments take the message id's leading integer as their fallback message id, so a
    // text id such as "abc" gives them 0.
    message.attachments = decodeAttachments(e, leadingInt(message.id));
    message.isRead = truthy(member(e, {"is_read", "isRead"}), false);
    // Without a true read flag, the mere presence of a read time marks the message read, whatever
    // its value.
    if (!message.isRead)
        message.isRead = member(e, {"read_datetime", "readDatetime"}) != nullptr;
    const Value* reply = member(e, {"ref_msg", "reply", "reply_message"});
    message.replyId = scalar(member(e, {"ref_msg_id", "idMensagemReplyRef"}));
    if (message.replyId.empty())
        message.replyId = scalar(member(reply, {"id"}));
    // Only a non-empty reply id sets hasReply. The author falls back from author.name to the
    // sender names, and then to "Mensagem".
    if (!message.replyId.empty()) {
        message.hasReply = true;
        message.replyAuthor = scalar(member(member(reply, {"author"}), {"name"}));
        if (message.replyAuthor.empty())
            message.replyAuthor = scalar(member(reply, {"senderName", "sender_name"}));
        if (message.replyAuthor.empty())
            message.replyAuthor = "Mensagem";
        message.replyContent = scalar(member(reply, {"content", "textoMensagem"}));
    }
    return message;
}

} // namespace

// ---- Value readers ----

std::string scalar(const Value* value) {
    if (!value)
        return {};
    switch (value->kind) {
    case Value::String:
        return value->text;
    // Numbers go through windows_json::truncateToInt64 and print as that integer; arrays, objects
    // and any other kind give the empty text.
    case Value::Number:
        return std::to_string(windows_json::truncateToInt64(value->number));
    case Value::Bool:
        return value->boolean ? "true" : "false";
    default:
        return {};
    }
}

// The first key present wins even when its value is null or of a useless kind. Later spellings are
// tried only when the earlier ones are absent, not when they are empty.
const Value* member(const Value* object, Keys keys) {
    if (!object || object->kind != Value::Object)
        return nullptr;
    for (const char* key : keys) {
        const auto it = object->members.find(key);
        if (it != object->members.end())
            return &it->second;
    }
    return nullptr;
}

// Reads like atoi: blanks, an optional sign, then digits up to the first non-digit. No digits, or
// a value outside int, gives 0 rather than a clamped value: " 12ab" gives 12, "abc" gives 0 and
// "99999999999" gives 0.
int leadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digitsStart = i;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The bound is INT_MAX + 1 so that "-2147483648" can still reach INT_MIN after the sign is
        // applied; it also stops the sum from growing without limit.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return 0;
    }
    if (i == digitsStart)
        return 0;
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}

int integer(const Value* object, Keys keys) {
    const Value* value = member(object, keys);
    if (!value)
        return 0;
    // Numbers skip the text round trip; the result is the same.
    if (value->kind == Value::Number) {
        const std::int64_t number = windows_json::truncateToInt64(value->number);
        return number > INT_MAX || number < INT_MIN ? 0 : static_cast<int>(number);
    }
    // A bool prints as "true" or "false" and so reads as 0, just as a number outside int does
    // above.
    return leadingInt(scalar(value));
}

// Strings count only as exactly "1", "true" or "yes"; "True", "0", arrays and objects are false.
// Any non-zero number is true, and only a missing value gives the fallback.
bool truthy(const Value* value, bool fallback) {
    if (!value)
        return fallback;
    if (value->kind == Value::Bool)
        return value->boolean;
    if (value->kind == Value::Number)
        return value->number != 0.0;
    const std::string text = scalar(value);
    return text == "1" || text == "true" || text == "yes";
}

std::string phone(const Value* object) {
    if (!object || object->kind != Value::Object)
        return {};
    // An empty value under the first present key ends the direct search. The nested contact,
    // contact_data and phone_data objects are then tried in that order.
    std::string direct = scalar(member(
        object, {"numbersip", "numberSip", "number_sip", "userNumbersip", "user_numbersip", "sip_username",
                 "sipUsername", "sip_user", "sipUser", "ramal", "extension", "exten", "phone", "phoneNumber",
                 "phone_number", "number", "whatsapp", "cellphone", "mobile"}));
    if (!direct.empty())
        return direct;
    for (const char* nested : {"contact", "contact_data", "phone_data"}) {
        // The reader's depth bound keeps this recursion shallow.
        std::string found = phone(ownMember(object, nested));
        if (!found.empty())
            return found;
    }
    return {};
}

// A missing, empty or "0" status passes, numeric 0 included. Anything else throws, so status 401
// gives "chat API status 401", and a status of true throws too.
void requireSuccessStatus(const Value& root, std::string_view answerName) {
    const std::string status = scalar(ownMember(&root, "status"));
    if (status.empty() || status == "0")
        return;
    std::string message(answerName);
    message += " status ";
    message += status;
    throw std::runtime_error(message);
}

// ---- Conversation list and queue ----

int activeParticipantCount(const Value* users) {
    if (!users || users->kind != Value::Array)
        return 0;
    int withId = 0;
    int active = 0;
    for (const Value& element : users->items) {
        if (element.kind != Value::Object || integer(&element, {"id"}) <= 0)
            continue;
        ++withId;
        const bool removed = truthy(member(&element, {"deleted", "is_deleted", "isDeleted"}), false) ||
                             truthy(member(&element, {"removed", "is_removed", "isRemoved"}), false);
        const Value* flag = member(
            &element, {"is_active", "isActive", "active", "in_group", "inGroup", "is_member", "isMember"});
        // A user counts as active unless marked deleted or removed; when it carries an active
        // flag, that flag must also be truthy.
        if (!removed && (!flag || truthy(flag, false)))
            ++active;
    }
    // With no active user, the count of users with an id is returned, so three users all flagged
    // inactive give 3.
    return active > 0 ? active : withId;
}

std::vector<RecentConversation> decodeRecentConversations(const Value& root) {
    requireSuccessStatus(root, "chat API");
    std::vector<RecentConversation> rows;
    const Value* data = ownMember(&root, "data");
    if (!data || data->kind != Value::Array)
        return rows;
    rows.reserve(data->items.size());
    for (const Value& row : data->items) {
        // Rows without an entity object are skipped, and info falls back to the entity itself. Id
        // and type are read from the entity first and then from info, and a row still lacking a
        // positive id is dropped.
        const Value* entity = ownMember(&row, "entity");
        if (!entity || entity->kind != Value::Object)
            continue;
        const Value* info = ownMember(entity, "info");
        if (!info || info->kind != Value::Object)
            info = entity;

        RecentConversation conversation;
        conversation.id = integer(entity, {"id"});
        if (conversation.id <= 0)
            conversation.id = integer(info, {"id"});
        if (conversation.id <= 0)
            continue;
        conversation.entityType = integer(entity, {"type"});
        if (conversation.entityType == 0)
            conversation.entityType = integer(info, {"type"});
        const int type = conversation.entityType;
        conversation.isSupport = isSupportType(type);
        // Type 1 is always a group. Any other non-support type becomes a group only when info
        // holds a users array, and support rows never do.
        if (type == 1) {
            conversation.isGroup = true;
        } else if (!conversation.isSupport) {
            const Value* users = ownMember(info, "users");
            conversation.isGroup = users && users->kind == Value::Array;
        }

        const Value* lastMessage = ownMember(&row, "last_message");
        if (!lastMessage || lastMessage->kind != Value::Object)
            lastMessage = ownMember(info, "last_message");

        conversation.name = scalar(member(info, {"name"}));
        if (conversation.name.empty())
            conversation.name = scalar(member(entity, {"name"}));
        conversation.phone = phone(info);
        conversation.lastMessage = scalar(member(lastMessage, {"content"}));
        conversation.datetime = scalar(member(lastMessage, {"datetime"}));
        if (conversation.datetime.empty())
            conversation.datetime = scalar(member(info, {"creation_date"}));
        conversation.department = scalar(member(info, {"departmentName"}));
        if (conversation.department.empty())
            conversation.department = scalar(member(member(info, {"department"}), {"name"}));
        conversation.description = scalar(member(info, {"phrase", "description"}));
        conversation.participants = activeParticipantCount(ownMember(info, "users"));
        // Keys are tried in this order, each on the row before info, so the earliest key found
        // anywhere decides. A negative count becomes 0, and with no key found unreadCount keeps
        // its default.
        for (const char* key : {"unread_messages", "unreadMessages", "unread_count", "unreadCount",
                                "unread_messages_count", "unreadMessagesCount", "count_unread", "countUnread",
                                "not_read", "notRead", "nao_lidas", "naoLidas"}) {
            const Value* holder = ownMember(&row, key) ? &row : ownMember(info, key) ? info : nullptr;
            if (!holder)
                continue;
            conversation.unreadCount = std::max(0, integer(holder, {key}));
            break;
        }
        conversation.state = integer(info, {"state", "status"});
        rows.push_back(std::move(conversation));
    }
    return rows;
}

int decodeQueueHiddenCount(const Value& root) {
    requireSuccessStatus(root, "queue API");
    const Value* list = &root;
    // The list is data when present, otherwise the root. An object is replaced by its first
    // list-like member, and anything that is then not an array gives 0.
    if (const Value* data = ownMember(&root, "data"))
        list = data;
    if (list->kind == Value::Object)
        list = member(list, {"list", "items", "supports", "customer_services", "customerServices", "data"});
    if (!list || list->kind != Value::Array)
        return 0;
    int hidden = 0;
    for (const Value& element : list->items) {
        if (element.kind != Value::Object || !truthy(ownMember(&element, "queue_summary"), false))
            continue;
        // Only elements with a truthy queue_summary count, and the result is the largest of their
        // totals, not their sum.
        hidden = std::max(hidden, integer(&element, {"hidden_total", "queue_total"}));
    }
    return hidden;
}

// ---- History page ----

bool messageBefore(const Message& a, const Message& b) {
    // Datetimes compare as raw bytes. When they tie, the ids decide: "9" comes before "10" by
    // value, and "abc" comes after both.
    if (a.datetime != b.datetime)
        return a.datetime < b.datetime;
    // The platform's ids are decimal and may outgrow 64 bits; compare them by value at any length.
    // Other ids follow all decimal ones, by bytes, so the order stays strict and weak for any mix.
    const bool aDecimal = allDigits(a.id);
    const bool bDecimal = allDigits(b.id);
    if (aDecimal != bDecimal)
        return aDecimal;
    if (aDecimal)
        return compareDecimal(a.id, b.id) < 0;
    return a.id < b.id;
}

MessagePage decodeMessagePage(const std::string& body) {
    const Value root = windows_json::parseDocument(body);
    requireSuccessStatus(root, "chat messages API");
    MessagePage page;
    const Value* data = ownMember(&root, "data");
    if (!data || data->kind != Value::Object)
        return page;
    const Value* messages = ownMember(data, "messages");
    if (!messages || messages->kind != Value::Array)
        return page;
    // hasMore is read only when has_more is absent or false.
    page.hasMore = truthy(ownMember(data, "has_more"), false);
    if (!page.hasMore)
        page.hasMore = truthy(ownMember(data, "hasMore"), false);
    page.messages.reserve(messages->items.size());
    for (const Value& element : messages->items) {
        if (element.kind != Value::Object)
            continue;
        Message message = decodeMessage(element);
        // A message without an id, or with neither text nor attachments, is dropped.
        if (message.id.empty() || (message.content.empty() && message.attachments.empty()))
            continue;
        page.messages.push_back(std::move(message));
    }
    // stable_sort keeps the server's order for messages whose datetime and id both tie.
    std::stable_sort(page.messages.begin(), page.messages.end(), messageBefore);
    return page;
}

std::vector<Message::Attachment> decodeAttachments(const Value* message, int messageId) {
    std::vector<Message::Attachment> attachments;
    if (!message || message->kind != Value::Object)
        return attachments;
    std::vector<const Value*> candidates;
    // Holders are gathered in this key order. An array contributes each object inside it and an
    // object contributes itself, so the same attachment may appear under two keys.
    for (const char* key : {"attachments", "files", "file", "media", "midias"}) {
        const Value* holder = ownMember(message, key);
        if (!holder)
            continue;
        if (holder->kind == Value::Array) {
            for (const Value& item : holder->items) {
                if (item.kind == Value::Object)
                    candidates.push_back(&item);
            }
        } else if (holder->kind == Value::Object) {
            candidates.push_back(holder);
        }
    }
    for (const Value* candidate : candidates) {
        const int ownId = integer(candidate, {"id", "file_id", "fileId", "storageId"});
        const int ownMessageId =
            integer(candidate, {"messageId", "message_id", "fileMessageId", "file_message_id"});
        Message::Attachment attachment;
        // A candidate's own message id takes precedence over the parent's, and its id falls back
        // to that message id. Under message 42, {"id":0} becomes id 42 in message 42; with a
        // parent id of 0 and no ids of its own, the candidate is skipped.
        if (ownMessageId > 0) {
            attachment.messageId = ownMessageId;
            attachment.id = ownId > 0 ? ownId : ownMessageId;
        } else {
            attachment.messageId = messageId;
            attachment.id = ownId > 0 ? ownId : messageId;
            if (attachment.id <= 0)
                continue;
        }
        attachment.name = scalar(member(candidate, {"name", "fileName", "filename", "originalname"}));
        if (attachment.name.empty())
            attachment.name = "anexo";
        attachment.mimeType = scalar(member(candidate, {"mimeType", "mimetype", "mime_type", "type"}));
        attachment.size = integer(candidate, {"size", "fileSize", "file_size"});
        attachment.url = scalar(member(
            candidate, {"downloadUrl", "download_url", "downloadURL", "signedUrl", "signed_url", "publicUrl",
                        "public_url", "fileUrl", "file_url", "mediaUrl", "media_url", "originalUrl",
                        "original_url", "path", "location", "src", "href", "link", "url"}));
        // The nested file, current and preview objects are searched only when no direct url key
        // gave any text.
        if (attachment.url.empty()) {
            for (const char* nested : {"file", "current", "preview"}) {
                attachment.url =
                    scalar(member(ownMember(candidate, nested), {"url", "downloadUrl", "download_url"}));
                if (!attachment.url.empty())
                    break;
            }
        }
        attachment.kind = attachmentKind(attachment.mimeType, attachment.name);
        // An attachment equal to an earlier one in id, message id and name is dropped, so the
        // first copy wins.
        const bool duplicate = std::any_of(attachments.begin(), attachments.end(), [&](const auto& earlier) {
            return earlier.id == attachment.id && earlier.messageId == attachment.messageId &&
                   earlier.name == attachment.name;
        });
        if (!duplicate)
            attachments.push_back(std::move(attachment));
    }
    return attachments;
}

} // namespace kalto::windows_chat_payload
