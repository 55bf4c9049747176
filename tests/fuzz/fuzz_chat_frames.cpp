// Frame and path builders over arbitrary code points: the escaped texts must read back as JSON
// strings holding the same characters, and a path never carries more than its three parameters,
// whatever its cursor holds.
#include "windows_chat.h"
#include "windows_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Encodes each character by code-point range into one to four bytes. For example, 0x1F600 gives F0
// 9F 98 80.
std::string toUtf8(const std::wstring& text) {
    std::string out;
    for (const wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Only uppercase hex digits count; lowercase or any other character returns -1, and the caller
// traps on that.
int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1; // the encoder writes uppercase only
}

std::string percentDecoded(const std::wstring& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != L'%') {
            // Other characters are taken as single bytes; the caller has already trapped on any
            // non-ASCII character in the path.
            out += static_cast<char>(value[i]);
            continue;
        }
        // A '%' needs two more characters; if either is missing or is not a digit, the fuzzer
        // traps. "%2F" adds byte 0x2F and skips both digits.
        const int high = i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(value[i + 2]) : -1;
        if (low < 0)
            __builtin_trap();
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kalto::windows_chat;
    // The first 8 bytes become two ints, copied with memcpy because data need not be aligned. Each
    // remaining byte becomes one character: bytes below 0xF0 become code points 0 to 0xEF, and the
    // top sixteen become 0x1F6F0 to 0x1F6FF.
    if (size < 8)
        return 0;
    int numbers[2];
    std::memcpy(numbers, data, sizeof numbers);
    data += 8;
    size -= 8;
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i)
        text += static_cast<wchar_t>(data[i] < 0xF0 ? data[i] : 0x1F600 + data[i]);

    // The escaped text is wrapped in quotes and parsed as a JSON string; it must read back as the
    // UTF-8 of the original text.
    const std::wstring escaped = escapeJsonString(text);
    const std::string quoted = "\"" + toUtf8(escaped) + "\"";
    if (kalto::windows_json::parseDocument(quoted).text != toUtf8(text))
        __builtin_trap();

    // The path is visible ASCII with exactly its three parameters, and the cursor decodes back to
    // the UTF-8 of the text it was given.
    const std::wstring path =
        previousMessagesPath(static_cast<ConversationKind>(numbers[0] & 3), numbers[0], text, numbers[1]);
    // An empty path skips every check below.
    if (!path.empty()) {
        std::size_t separators = 0;
        for (const wchar_t c : path) {
            if (c <= 0x20 || c >= 0x7F)
                __builtin_trap();
            separators += c == L'&' || c == L'?' || c == L'#';
        }
        // If "?last_message_id=" is absent, find returns npos and adding 17 wraps to 16, so start
        // < 17 catches it.
        const std::size_t start = path.find(L"?last_message_id=") + 17;
        const std::size_t end = path.find(L"&count=");
        if (separators != 3 || start < 17 || end == std::wstring::npos || end < start)
            __builtin_trap();
        if (percentDecoded(path.substr(start, end - start)) != toUtf8(text))
            __builtin_trap();
    }

    // Results of the frame builders are only parsed and then discarded. substr(2) drops the
    // frame's first two characters before parsing.
    const std::wstring frame = socketMessageFrame(numbers[0], text, numbers[1], numbers[0],
                                                  ConversationKind::Group, numbers[1], text);
    if (!frame.empty())
        kalto::windows_json::parseDocument(toUtf8(frame.substr(2)));
    kalto::windows_json::parseDocument(toUtf8(socketNamespaceFrame(text, text, numbers[1]).substr(2)));
    return 0;
}
