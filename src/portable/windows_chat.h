#pragma once

// The texts the conversations screen sends to the chat platform without Qt's JSON classes: the
// Socket.IO namespace-connect frame, the text-message event frame and the path of one history
// page. Wide strings hold one Unicode code point per element. Pure functions: any thread may call
// them; refusals are the empty text, nothing throws for bad input.

#include <string>

namespace kalto::windows_chat {

enum class ConversationKind : int { Direct = 0, Group = 1, Support = 2 };

// Path and query of one history page, or empty when the id or the page size is not positive, the
// kind is unknown, or the cursor (the oldest shown message id) holds a value that is no Unicode code
// point. The cursor is percent-encoded (UTF-8, all but A-Z a-z 0-9 - . _ ~), so the result is ASCII
// and ready for a URL as it stands.
std::wstring previousMessagesPath(ConversationKind kind, int id, const std::wstring& lastMessageId,
                                  int pageSize);

// Engine.IO message + Socket.IO connect:
// 40{"tovusessionid":...,"client":...,"platform":N,"mobile_platform":N}
std::wstring socketNamespaceFrame(const std::wstring& sessionId, const std::wstring& client, int platform);

// Engine.IO message + Socket.IO event "chat_message_output"; empty when an id is not positive or the
// content is empty.
std::wstring socketMessageFrame(int clientMessageId, const std::wstring& content, int entityId,
                                int entityType, ConversationKind kind, int userId,
                                const std::wstring& datetime);

// Escapes for use between the double quotes of a JSON string.
std::wstring escapeJsonString(const std::wstring& text);

} // namespace kalto::windows_chat
