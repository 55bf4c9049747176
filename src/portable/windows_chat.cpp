/*
 * Builds the chat platform's texts by hand: a history page path with a percent-encoded cursor, and
 * two Socket.IO frames whose JSON strings go through escapeJsonString. appendInt writes every
 * number without any locale. Each builder returns either the whole text or the empty text, never a
 * partial one.
 */
#include "windows_chat.h"

#include <cstdint>

namespace kalto::windows_chat {

namespace {

// Locale-free decimal text, so the pt_BR process locale can never group the digits.
void appendInt(std::wstring& out, int value) {
    wchar_t buffer[16];
    wchar_t* end = buffer + 16;
    wchar_t* p = end;
    // Work in the negative range so that INT_MIN needs no special case.
    long long v = value;
    const bool negative = v < 0;
    if (!negative)
        v = -v;
    // v is zero or negative, so v % 10 lies in -9..0 and L'0' minus it is the digit. For example,
    // 305 becomes -305 and writes '5', '0', '3' backwards from the end; sixteen places hold any
    // int with its sign.
    do {
        *--p = static_cast<wchar_t>(L'0' - (v % 10));
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = L'-';
    out.append(p, end);
}

bool isUnreserved(std::uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void appendPercentByte(std::wstring& out, std::uint32_t byte) {
    static constexpr wchar_t hex[] = L"0123456789ABCDEF";
    out += L'%';
    out += hex[(byte >> 4) & 0xF];
    out += hex[byte & 0xF];
}

// The cursor as one query value: UTF-8, every byte but the unreserved ones percent-encoded, so no
// cursor can end the value or add a parameter. False for a text that is no Unicode (a surrogate or
// a value beyond U+10FFFF), which has no UTF-8 form to send.
bool appendQueryValue(std::wstring& out, const std::wstring& text) {
    for (const wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        // A refusal may leave part of the value in out; previousMessagesPath then returns the
        // empty text.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        // Unreserved ASCII is copied as is. Every other code point is written as its UTF-8 bytes,
        // each as %XX in upper-case hex, so a space gives "%20" and U+00E9 gives "%C3%A9".
        if (isUnreserved(c)) {
            out += wc;
        } else if (c < 0x80) {
            appendPercentByte(out, c);
        } else if (c < 0x800) {
            appendPercentByte(out, 0xC0 | (c >> 6));
            appendPercentByte(out, 0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            appendPercentByte(out, 0xE0 | (c >> 12));
            appendPercentByte(out, 0x80 | ((c >> 6) & 0x3F));
            appendPercentByte(out, 0x80 | (c & 0x3F));
        } else {
            appendPercentByte(out, 0xF0 | (c >> 18));
            appendPercentByte(out, 0x80 | ((c >> 12) & 0x3F));
            appendPercentByte(out, 0x80 | ((c >> 6) & 0x3F));
            appendPercentByte(out, 0x80 | (c & 0x3F));
        }
    }
    return true;
}

} // namespace

std::wstring previousMessagesPath(ConversationKind kind, int id, const std::wstring& lastMessageId,
                                  int pageSize) {
    if (id <= 0 || pageSize <= 0)
        return {};
    const wchar_t* path = nullptr;
    const wchar_t* idParameter = nullptr;
    switch (kind) {
    case ConversationKind::Direct:
        path = L"/chat/previous-messages";
        idParameter = L"&contact_id=";
        break;
    case ConversationKind::Group:
        path = L"/chat/groups/previous-messages";
        idParameter = L"&group_id=";
        break;
    case ConversationKind::Support:
        path = L"/supports/previous-messages";
        idParameter = L"&support_id=";
        break;
    default:
        return {};
    }
    // Example: Group, id 7, cursor "a b" and page size 20 give
    // "/chat/groups/previous-messages?last_message_id=a%20b&count=20&group_id=7". The reserve is
    // only a size hint.
    std::wstring out;
    out.reserve(96 + lastMessageId.size());
    out += path;
    out += L"?last_message_id=";
    if (!appendQueryValue(out, lastMessageId))
        return {};
    out += L"&count=";
    appendInt(out, pageSize);
    out += idParameter;
    appendInt(out, id);
    return out;
}

// Accepts any text: both strings are escaped, the same platform number is written twice, and
// nothing is refused.
std::wstring socketNamespaceFrame(const std::wstring& sessionId, const std::wstring& client, int platform) {
    std::wstring out = L"40{\"tovusessionid\":\"";
    out += escapeJsonString(sessionId);
    out += L"\",\"client\":\"";
    out += escapeJsonString(client);
    out += L"\",\"platform\":";
    appendInt(out, platform);
    out += L",\"mobile_platform\":";
    appendInt(out, platform);
    out += L'}';
    return out;
}

std::wstring socketMessageFrame(int clientMessageId, const std::wstring& content, int entityId,
                                int entityType, ConversationKind kind, int userId,
                                const std::wstring& datetime) {
    // entityType and datetime are not checked, so an empty datetime is sent as an empty string.
    // group_id repeats entityId only for a group and is null otherwise; mentions and ref_msg_id
    // are always empty.
    if (entityId <= 0 || userId <= 0 || clientMessageId <= 0 || content.empty())
        return {};
    std::wstring out;
    out.reserve(160 + content.size() + datetime.size());
    out += L"42[\"chat_message_output\",{\"id\":";
    appendInt(out, clientMessageId);
    out += L",\"content\":\"";
    out += escapeJsonString(content);
    out += L"\",\"entity\":{\"type\":";
    appendInt(out, entityType);
    out += L",\"id\":";
    appendInt(out, entityId);
    out += L"},\"group_id\":";
    if (kind == ConversationKind::Group)
        appendInt(out, entityId);
    else
        out += L"null";
    out += L",\"user_id\":";
    appendInt(out, userId);
    out += L",\"datetime\":\"";
    out += escapeJsonString(datetime);
    out += L"\",\"mentions\":[],\"ref_msg_id\":null}]";
    return out;
}

std::wstring escapeJsonString(const std::wstring& text) {
    static constexpr wchar_t hex[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(text.size() + 8);
    for (const wchar_t c : text) {
        switch (c) {
        case L'"':
            out += L"\\\"";
            break;
        case L'\\':
            out += L"\\\\";
            break;
        case 0x08:
            out += L"\\b";
            break;
        case 0x09:
            out += L"\\t";
            break;
        case 0x0A:
            out += L"\\n";
            break;
        case 0x0C:
            out += L"\\f";
            break;
        case 0x0D:
            out += L"\\r";
            break;
        default:
            if (c >= 0 && c < 0x20) {
                out += L"\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace kalto::windows_chat
