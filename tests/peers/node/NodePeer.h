#pragma once

// What the Node.js test peers (the provider fake, the chat socket peer) share on the C++ side:
// their certificates, their start-up handshake ("READY {json}" on the first line of stdout), their
// stop, and their plain-HTTP control port on 127.0.0.1.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kalto::test {

// The test CA and a server certificate for `names` (plus the loopback addresses) in `directory`
// as ca.pem, server.pem and server.key; the CA is then trusted by this process's default TLS
// configuration only.
bool makeTrustedCertificates(const QString& directory, const QStringList& names, QString* error);

// Runs node with `arguments` (the script first) and waits for its READY line. The JSON's
// "control" port goes to *controlPort and what the peer printed after that line to *rest.
bool startNodePeer(QProcess& process, const QStringList& arguments, const QString& name, quint16* controlPort,
                   QByteArray* rest, QString* error);

// Terminates, then kills after five seconds.
void stopProcess(QProcess& process);

// One control call; blocking on purpose, so the event loop never runs under the code being tested.
// A null document when the peer did not answer 200.
QJsonDocument controlCall(quint16 port, const QByteArray& method, const QByteArray& path,
                          const QJsonObject& body = {});

} // namespace kalto::test
