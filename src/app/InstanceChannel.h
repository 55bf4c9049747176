#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace kalto::linux_app {

// The local socket through which a later start of the program hands its argument to the one that
// runs.

// Listens on `socketName` (this user's only); `arrived` gets the one line each later start sends,
// at most 1 KiB. The server belongs to `owner`.
void listenForInstances(const QString& socketName, QObject* owner,
                        std::function<void(const QByteArray& line)> arrived);

// Sends `argument` to the instance listening on `socketName`, as a compact JSON array holding it.
// A running instance listens right after it takes the lock, so a start that finds the lock taken
// keeps trying for `waitMs` to cover that moment. False when nobody answered.
bool forwardToInstance(const QString& socketName, const QString& argument, int waitMs);

} // namespace kalto::linux_app
