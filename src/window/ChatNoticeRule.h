#pragma once

namespace kalto::linux_app {

// What became of the conversations notification last put up, as far as the window learnt it.
struct ChatNoticeFacts {
    bool up = false;             // sent, and its display time has not run out since
    bool closed = false;         // the service that showed it reported it closed
    bool serviceChanged = false; // that service left the bus: its ids now name others' notifications
    bool seen = false;           // the user looked at the conversations since it was put up
};

enum class ChatNoticeStep {
    Replace,  // the next message replaces it, counted with the messages it holds
    StartAnew // the next message is a new notification, counted from one
};

ChatNoticeStep nextChatNotice(const ChatNoticeFacts& facts);

} // namespace kalto::linux_app
