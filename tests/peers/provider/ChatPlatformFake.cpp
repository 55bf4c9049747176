/*
 * Translates chat-platform test actions into calls on the provider fake's control server. Each
 * setter POSTs a JSON body to a path under /control/chat/, or under /control/socket/ for the
 * socket peer, and reports success as whether the control call came back with a non-null document.
 * The reads return the answer's array: history and socket events. Request logs come straight from
 * ProviderFake::requests. Only a reference to the ProviderFake is kept, so that object must
 * outlive this one.
 */
#include "ChatPlatformFake.h"

#include "ProviderFake.h"

namespace kalto::test {

bool ChatPlatformFake::verb(const char* name, const QJsonObject& body) {
    // Any non-null document counts as success, whatever it contains; a null one means the control
    // server gave no answer.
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
    // The route travels in the same body as the answer's fields. An answer that has its own
    // "route" key is overwritten by the parameter.
    body.insert(QStringLiteral("route"), route);
    return verb("answer", body);
}

bool ChatPlatformFake::delay(const QString& route, int milliseconds) {
    // The route itself is the key, so delay("/x", 200) sends {"/x": 200}.
    return verb("delay", {{route, milliseconds}});
}

QJsonArray ChatPlatformFake::requests(const QString& route) {
    return provider.requests(route);
}

bool ChatPlatformFake::addMessage(const QString& conversation, const QJsonObject& message) {
    QJsonObject body = message;
    // As with answerNext, a "conversation" field already in the message is replaced by the
    // parameter.
    body.insert(QStringLiteral("conversation"), conversation);
    return verb("message", body);
}

bool ChatPlatformFake::addMessages(const QString& conversation, int from, int to, int userId) {
    return verb("messages", {{"conversation", conversation}, {"from", from}, {"to", to}, {"userId", userId}});
}

bool ChatPlatformFake::pushMessage(const QString& conversation, int userId, const QString& content) {
    return verb("push", {{"conversation", conversation}, {"userId", userId}, {"content", content}});
}

QJsonArray ChatPlatformFake::history(const QString& conversation) {
    // Unlike the verbs, this returns the answer's array. A null or non-array answer gives an empty
    // array.
    return provider.control("POST", "/control/chat/history", {{"conversation", conversation}}).array();
}

bool ChatPlatformFake::ignoreCursor(bool ignore) {
    return verb("ignore-cursor", {{"ignore", ignore}});
}

bool ChatPlatformFake::setAttendant(bool isAttendant, int status) {
    QJsonObject body{{"isAttendant", isAttendant}};
    // Status -1 (any negative) leaves the key out of the body entirely, while 0 and above are
    // sent.
    if (status >= 0)
        body.insert(QStringLiteral("status"), status);
    return verb("attendant", body);
}

bool ChatPlatformFake::socket(const char* name, const QJsonObject& body) {
    return !provider.control("POST", QByteArray("/control/socket/") + name, body).isNull();
}

QJsonArray ChatPlatformFake::socketEvents() {
    // A GET with no body. It yields an empty array when the control server did not answer.
    return provider.control("GET", "/control/socket/events").array();
}

} // namespace kalto::test
