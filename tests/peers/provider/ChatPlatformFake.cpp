#include "ChatPlatformFake.h"

#include "ProviderFake.h"

namespace kalto::test {

bool ChatPlatformFake::verb(const char* name, const QJsonObject& body) {
    return !provider.control("POST", QByteArray("/control/chat/") + name, body).isNull();
}

bool ChatPlatformFake::acceptSession(const QString& userId, const QString& sessionId, const QString& cookie) {
    return verb("session", {{"userId", userId}, {"sessionId", sessionId}, {"cookie", cookie}});
}

bool ChatPlatformFake::refuseSessions() {
    return verb("refuse", {});
}

bool ChatPlatformFake::addConversation(const QJsonObject& conversation) {
    return verb("conversation", conversation);
}

bool ChatPlatformFake::addContact(const QJsonObject& contact) {
    return verb("contact", contact);
}

bool ChatPlatformFake::addGroup(const QJsonObject& group) {
    return verb("group", group);
}

bool ChatPlatformFake::addTicket(const QJsonObject& ticket) {
    return verb("ticket", ticket);
}

bool ChatPlatformFake::setQueue(int total, int hidden) {
    return verb("queue", {{"total", total}, {"hidden", hidden}});
}

bool ChatPlatformFake::answerNext(const QString& route, const QJsonObject& answer) {
    QJsonObject body = answer;
    body.insert(QStringLiteral("route"), route);
    return verb("answer", body);
}

bool ChatPlatformFake::delay(const QString& route, int milliseconds) {
    return verb("delay", {{route, milliseconds}});
}

QJsonArray ChatPlatformFake::requests(const QString& route) {
    return provider.requests(route);
}

} // namespace kalto::test
