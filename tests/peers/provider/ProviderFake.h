#pragma once

// Test helper: starts the provider fake (server.js) with a certificate of a CA made for this run
// and trusts that CA inside this process only. The fake listens on the HTTPS port 443 of the
// private network namespace that run-isolated.sh gives the test, where the provider's host names
// map to loopback. Owned by the test; GUI thread.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kalto::test {

class ProviderFake {
public:
    ProviderFake();
    ~ProviderFake();
    ProviderFake(const ProviderFake&) = delete;
    ProviderFake& operator=(const ProviderFake&) = delete;

    // Makes the CA and the server certificate, starts the fake and waits until it listens.
    // Adds the CA to this process's default TLS configuration. False with a reason on failure.
    bool start(QString* error, int httpsPort = 443);
    // Further host names the server certificate must cover (wildcards allowed); before start.
    void addHostNames(const QStringList& names);
    void stop();

    // Control calls (see lib/control.js); a null document when the control server did not answer.
    QJsonDocument control(const QByteArray& method, const QByteArray& path, const QJsonObject& body = {});
    bool reset();
    bool configure(const QJsonObject& changes);
    bool script(const QString& route, const QJsonArray& responses);
    bool unscript(const QString& route);
    bool grant(const QJsonObject& tokens);
    QJsonArray requests(const QString& route = QString());
    QJsonObject state();

    QString caCertificatePath() const;
    // What the fake wrote to stderr so far, for failure messages.
    QByteArray diagnostics();

private:
    bool makeCertificates(QString* error);

    QTemporaryDir directory;
    QProcess process;
    quint16 controlPort = 0;
    QByteArray errors;
    QStringList extraHostNames;
};

} // namespace kalto::test
