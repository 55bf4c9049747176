#pragma once

// What the end-to-end test and the ring benchmark do to the host around the real program: shell
// steps, the test CA in the system store of the private mount namespace, a stand-in browser.

#include <QString>
#include <QStringList>

namespace kalto::test {

// Runs `script` with /bin/sh -e and `arguments` as $1...; its output becomes *error on failure.
bool runShell(const QString& script, const QStringList& arguments, QString* error);

// Mounts a copy of the system CA store with `caFile` added over /etc/ssl/certs, so the unchanged
// program trusts the fakes. Only inside the private mount namespace of tools/run-isolated.sh: the
// machine's own store is never touched.
bool trustInSystemStore(const QString& caFile, const QString& workDirectory, QString* error);

// An xdg-open in `binDirectory` that appends each URL it is asked to open to `urlFile`.
bool installFakeBrowser(const QString& binDirectory, const QString& urlFile);

// Every thread's stack (gdb) of the running process `pid` and of the processes it started, for a
// test whose wait for a child ran out: it names where the child hangs.
QString processStacks(qint64 pid);

} // namespace kalto::test
