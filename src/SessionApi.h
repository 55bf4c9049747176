#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace kalto::linux_app {

// What the window sees of the account session. The session itself (SessionClient, with the
// network and the keychain behind it) comes from the program's second module, loaded after the
// first frame; the window and that module share this class, so its signals are one.
class SessionApi : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void login() = 0;
    virtual void logout() = 0;
    virtual void restore() = 0;
    virtual void refresh() = 0;

    // The current SessionPayload; empty while signed out.
    QJsonObject session;

signals:
    void ready(const QJsonObject& payload);
    void cleared();
    void status(const QString& text);
    void failure(const QString& text);
    void loggedOut(bool savedCredentialRemoved);
};

} // namespace kalto::linux_app
