#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

namespace kalto::linux_app {

// What the window sees of the conversations screen (CommunicationsView, from the program's second
// module): three calls and three signals.
class ConversationsPage : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // The account session's payload after a sign-in or a token refresh.
    virtual void setSession(const QJsonObject& payload) = 0;
    // Back to the signed-out state; the route is kept.
    virtual void clear() = 0;
    // "/conversations", "/contacts" or "/support/list"; any other text is ignored.
    virtual void navigate(const QString& route) = 0;

signals:
    void notification(const QString& title, const QString& message);
    void sessionExpired();
    void dialRequested(const QString& number);
};

} // namespace kalto::linux_app
