#include "ChatNoticeRule.h"

namespace kalto::linux_app {

ChatNoticeStep nextChatNotice(const ChatNoticeFacts& facts) {
    // A count is only worth adding to while the user can still see it and has not read the
    // messages; a replacement must never reach another program's notification.
    if (facts.up && !facts.closed && !facts.serviceChanged && !facts.seen)
        return ChatNoticeStep::Replace;
    return ChatNoticeStep::StartAnew;
}

} // namespace kalto::linux_app
