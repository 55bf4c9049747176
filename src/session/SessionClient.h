#pragma once

// The account session: browser sign-in with a device code, provisioning from the account
// preferences, token refresh, restore at start-up and local sign-out. Owned by MainWindow as a
// member object; lives on the GUI thread and must only be used from it.

#include "SecretStore.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

class QJsonValue;
class QNetworkReply;
class QUrl;

namespace kalto::linux_app {

// Sign-in gateway base URL; each endpoint name is appended to it. Set from the build settings.
extern QString gateway;

// The first usable value under any of the keys, anywhere in the tree: keys in list order, each
// through the whole tree depth first. Only a non-empty string or a number counts (a number as the
// text of its 64-bit integer value). A null string when nothing is found.
QString field(const QJsonValue& value, const QList<QString>& keys);

class SessionClient : public QObject {
    Q_OBJECT

public:
    explicit SessionClient(QObject* parent = nullptr);
    ~SessionClient() override;

    void login();
    void logout();
    void restore();
    void refresh();

    // The current SessionPayload; empty while signed out.
    QJsonObject session;

signals:
    void ready(const QJsonObject& payload);
    void cleared();
    void status(const QString& text);
    void failure(const QString& text);
    void loggedOut(bool savedCredentialRemoved);

private:
    using Callback = std::function<void(int status, const QByteArray& body, QNetworkReply* reply)>;

    void request(const QUrl& url, const QByteArray& method, const QJsonObject& body, const QString& bearer,
                 Callback callback);
    void cancel();
    void exchange();
    void provision(QJsonObject tokens);
    void accept(QJsonObject payload);
    void storeRefreshToken(const QString& token, bool reportFailure);
    qint64 loginElapsed() const;

    QNetworkAccessManager network;
    SecretStore secretStore;
    QTimer pollTimer;
    QTimer refreshTimer;
    QSet<QNetworkReply*> pendingReplies;

    QString deviceCode;
    QString currentRefreshToken;
    int generation = 0;
    QElapsedTimer loginClock;
    bool exchangeBusy = false;
    bool refreshBusy = false;
    bool provisionBusy = false;
    // Lets tests move the sign-in clock forward instead of waiting five minutes.
    std::function<qint64(const QElapsedTimer&)> elapsedOf;

    friend class SessionClientProbe;
};

} // namespace kalto::linux_app
