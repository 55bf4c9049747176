/*
 * Host-side steps for end-to-end tests. runShell runs a shell script with positional arguments,
 * and trustInSystemStore uses it to bind-mount a copied CA store holding the test CA.
 * installFakeBrowser writes an xdg-open that logs each URL it gets. processStacks walks a process
 * tree through /proc and gathers gdb backtraces of every member found.
 */
#include "E2eHost.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtGlobal>

namespace kalto::test {

// After -ec come the script and then "sh" as $0, so the arguments start at $1; -e stops the script
// at its first failing command. Merged channels give *error both output and errors, in order.
bool runShell(const QString& script, const QStringList& arguments, QString* error) {
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("/bin/sh"),
                QStringList{QStringLiteral("-ec"), script, QStringLiteral("sh")} + arguments);
    // A run past 20 seconds fails like a crash or a nonzero exit, and error holds whatever output
    // was read by then.
    if (!shell.waitForFinished(20000) || shell.exitStatus() != QProcess::NormalExit ||
        shell.exitCode() != 0) {
        *error = QString::fromLocal8Bit(shell.readAll());
        return false;
    }
    return true;
}

bool trustInSystemStore(const QString& caFile, const QString& workDirectory, QString* error) {
    // It refuses outside the isolated run, where the bind mount would cover the machine's own
    // store.
    if (qEnvironmentVariable("KALTO_ISOLATED") != QLatin1String("1")) {
        *error = QStringLiteral("run this through tools/run-isolated.sh");
        return false;
    }
    // $1 is the work directory and $2 the CA file. The CA is added as its own file, appended to
    // the bundle and linked under its OpenSSL subject-hash name. The loop takes the first free
    // suffix, so with hash.0 taken the link is hash.1.
    return runShell(QStringLiteral(R"(
certs="$1/certs"
cp -a /etc/ssl/certs "$certs"
cp "$2" "$certs/kalto-test-ca.pem"
cat "$2" >> "$certs/ca-certificates.crt"
hash=$(openssl x509 -hash -noout -in "$2")
n=0
while [ -e "$certs/$hash.$n" ]; do n=$((n + 1)); done
ln -s kalto-test-ca.pem "$certs/$hash.$n"
mount --bind "$certs" /etc/ssl/certs
)"),
                    {workDirectory, caFile}, error);
}

bool installFakeBrowser(const QString& binDirectory, const QString& urlFile) {
    QDir().mkpath(binDirectory);
    QFile script(binDirectory + QStringLiteral("/xdg-open"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    // The URL file path is written into the script inside single quotes, and each call appends one
    // line.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + urlFile.toUtf8() + "'\n");
    script.close();
    // The script gets owner-only read, write and execute, and the result reports whether it can be
    // run.
    return script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

namespace {

// The process itself first, then what it started (a runuser's kalto, say), depth first.
void collectFamily(qint64 pid, QList<qint64>& family) {
    family.append(pid);
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // Children are listed per thread, so the children file of every task is read.
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            // Empty or non-numeric pieces convert to 0 and are skipped, and the contains check
            // keeps a pid from being visited twice.
            if (const qint64 id = child.trimmed().toLongLong(); id > 0 && !family.contains(id))
                collectFamily(id, family);
        }
    }
}

} // namespace

QString processStacks(qint64 pid) {
    if (pid <= 0)
        return QString();
    QList<qint64> family;
    collectFamily(pid, family);
    QString text;
    for (const qint64 member : family) {
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        gdb.start(QStringLiteral("gdb"),
                  {QStringLiteral("-batch"), QStringLiteral("-p"), QString::number(member),
                   QStringLiteral("-ex"), QStringLiteral("thread apply all bt 30")});
        text += QStringLiteral("\n--- threads of process %1 ---\n").arg(member);
        // When gdb cannot start, a note is left and the loop goes on with the next member.
        if (!gdb.waitForStarted(5000)) {
            text += QStringLiteral("(gdb cannot be run: %1)\n").arg(gdb.errorString());
            continue;
        }
        // A gdb that hangs is killed after 30 seconds. Only the last 30000 characters of its
        // output are kept, so long traces lose their start.
        if (!gdb.waitForFinished(30000))
            gdb.kill();
        text += QString::fromLocal8Bit(gdb.readAll()).right(30000);
    }
    return text;
}

} // namespace kalto::test
