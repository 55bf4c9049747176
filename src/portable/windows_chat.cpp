#include "windows_chat.h"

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
    do {
        *--p = static_cast<wchar_t>(L'0' - (v % 10));
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = L'-';
    out.append(p, end);
}

bool isDecimal(const std::wstring& text) {
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return false;
    }
    return true;
}

} // namespace

std::wstring previousMessagesPath(ConversationKind kind, int id, const std::wstring& lastMessageId,
                                  int pageSize) {
    if (id <= 0 || pageSize <= 0)
        return {};
    // The cursor goes into the query as it stands: anything but digits could add parameters.
    if (!isDecimal(lastMessageId))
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
    std::wstring out;
    out.reserve(96 + lastMessageId.size());
    out += path;
    out += L"?last_message_id=";
    out += lastMessageId;
    out += L"&count=";
    appendInt(out, pageSize);
    out += idParameter;
    appendInt(out, id);
    return out;
}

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
