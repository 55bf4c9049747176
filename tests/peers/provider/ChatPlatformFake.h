#pragma once

// Test helper: the chat platform of the provider fake (lib/chat.js) spoken to in its own terms:
// accepted sessions, conversations, contacts, groups, tickets and the queue, and the answer the
// next request of a route gets. Wraps the fake's control port; blocking, GUI thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kalto::test {

class ProviderFake;

class ChatPlatformFake {
public:
    explicit ChatPlatformFake(ProviderFake& provider) : provider(provider) {}

    bool acceptSession(const QString& userId, const QString& sessionId, const QString& cookie);
    bool refuseSessions();
    bool addConversation(const QJsonObject& conversation);
    bool addContact(const QJsonObject& contact);
    bool addGroup(const QJsonObject& group);
    // `ticket` names its list ("started", "awaiting", "visitors", "offline", "finished").
    bool addTicket(const QJsonObject& ticket);
    bool setQueue(int total, int hidden);
    // The next request of the route gets this answer instead of the platform's own.
    bool answerNext(const QString& route, const QJsonObject& answer);
    // Every normal answer of the route waits this long.
    bool delay(const QString& route, int milliseconds);
    // The requests the route received, oldest first.
    QJsonArray requests(const QString& route);

    // The live side (lib/chat-live.js). `conversation` is a key such as "direct:3".
    bool addMessage(const QString& conversation, const QJsonObject& message);
    // Messages with the ids from..to, each "mensagem <id>".
    bool addMessages(const QString& conversation, int from, int to, int userId);
    // A message that arrives now: stored, then pushed to every socket as "chat_message_input".
    bool pushMessage(const QString& conversation, int userId, const QString& content);
    QJsonArray history(const QString& conversation);
    // History pages answer with the newest messages whatever cursor they are asked for.
    bool ignoreCursor(bool ignore);
    // The signed-in user's support profile; a negative status leaves "attendant_status" out.
    bool setAttendant(bool isAttendant, int status);
    // The socket peer's controls ("config", "emit", "drop", "raw", "reset") and what it reported.
    bool socket(const char* verb, const QJsonObject& body = {});
    QJsonArray socketEvents();

private:
    bool verb(const char* name, const QJsonObject& body);

    ProviderFake& provider;
};

} // namespace kalto::test
