// The list decoders take a tree the caller has parsed: recent conversations, the waiting queue and
// the participant count.
#include "windows_chat_payload.h"
#include "windows_json.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kalto::windows_chat_payload;
    // Input that fails to parse is skipped.
    const std::string text(reinterpret_cast<const char*>(data), size);
    kalto::windows_json::Value root;
    try {
        root = kalto::windows_json::parseDocument(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Each decoder has its own try block, so a throw from one does not stop the others. Every row
    // must have a positive id and a non-negative unread count, and must not be both group and
    // support.
    try {
        for (const RecentConversation& row : decodeRecentConversations(root)) {
            if (row.id <= 0 || row.unreadCount < 0 || (row.isGroup && row.isSupport))
                __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    try {
        if (decodeQueueHiddenCount(root) < 0)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    // Both take a pointer to the tree; their results are ignored.
    activeParticipantCount(&root);
    phone(&root);
    return 0;
}
