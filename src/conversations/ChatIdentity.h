#pragma once

// Who a message is from and where it goes: the chat user id of a session as the number that
// message frames carry, and the kind of a conversation row. Pure; any thread.

#include "windows_chat.h"
#include "windows_chat_payload.h"

#include <QString>

namespace kalto::conversations {

// The chat user id as a positive 32-bit integer: decimal digits without a leading zero that fit the
// frames' "user_id". 0 when the text is anything else, which makes the session unusable: a user id
// the frames cannot carry would send every message as another user.
int chatUserNumber(const QString& chatUserId);

// Support when the row is a ticket, else Group for a group, else Direct.
windows_chat::ConversationKind conversationKind(const windows_chat_payload::RecentConversation& row);

} // namespace kalto::conversations
