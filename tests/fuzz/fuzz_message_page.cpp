/*
 * Feeds arbitrary bytes to decodeMessagePage and traps when a page it returns breaks what callers
 * rely on: messages out of messageBefore order, a message with an empty id, or an attachment with
 * a non-positive id or empty name. A runtime_error counts as a proper rejection.
 */
#include "windows_chat_payload.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kalto::windows_chat_payload;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const MessagePage page = decodeMessagePage(text);
        if (!std::is_sorted(page.messages.begin(), page.messages.end(), messageBefore))
            __builtin_trap();
        for (const Message& message : page.messages) {
            if (message.id.empty())
                __builtin_trap();
            for (const auto& attachment : message.attachments) {
                if (attachment.id <= 0 || attachment.name.empty())
                    __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
