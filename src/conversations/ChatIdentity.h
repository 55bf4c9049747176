#pragma once

// The chat user id of a session as the number that message frames carry. Pure; any thread.

#include <QString>

namespace kalto::conversations {

// The chat user id as a positive 32-bit integer: decimal digits without a leading zero that fit the
// frames' "user_id". 0 when the text is anything else, which makes the session unusable: a user id
// the frames cannot carry would send every message as another user.
int chatUserNumber(const QString& chatUserId);

} // namespace kalto::conversations
