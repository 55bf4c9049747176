// Frame and path builders over arbitrary code points: the escaped texts must read back as JSON
// strings holding the same characters, and a path never carries more than its three parameters.
#include "windows_chat.h"
#include "windows_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kalto::windows_chat;
    if (size < 8)
        return 0;
    int numbers[2];
    std::memcpy(numbers, data, sizeof numbers);
    data += 8;
    size -= 8;
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i)
        text += static_cast<wchar_t>(data[i] < 0xF0 ? data[i] : 0x1F600 + data[i]);

    const std::wstring escaped = escapeJsonString(text);
    const std::string quoted = "\"" + toUtf8(escaped) + "\"";
    if (kalto::windows_json::parseDocument(quoted).text != toUtf8(text))
        __builtin_trap();

    const std::wstring path =
        previousMessagesPath(static_cast<ConversationKind>(numbers[0] & 3), numbers[0], text, numbers[1]);
    std::size_t separators = 0;
    for (const wchar_t c : path)
        separators += c == L'&' || c == L'?' || c == L'#';
    if (!path.empty() && separators != 3)
        __builtin_trap();

    const std::wstring frame = socketMessageFrame(numbers[0], text, numbers[1], numbers[0],
                                                  ConversationKind::Group, numbers[1], text);
    if (!frame.empty())
        kalto::windows_json::parseDocument(toUtf8(frame.substr(2)));
    kalto::windows_json::parseDocument(toUtf8(socketNamespaceFrame(text, text, numbers[1]).substr(2)));
    return 0;
}
