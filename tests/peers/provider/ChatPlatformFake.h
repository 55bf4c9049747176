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

private:
    bool verb(const char* name, const QJsonObject& body);

    ProviderFake& provider;
};

} // namespace kalto::test
