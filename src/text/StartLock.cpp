#include "StartLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>
#include <unistd.h>

namespace kalto::linux_app {

LockVerdict lockVerdict(QLockFile::LockError error, const LockFolderFacts& facts, const QString& folder) {
    const QString path = QDir::toNativeSeparators(folder);
    switch (error) {
    case QLockFile::NoError:
        return {LockRole::Run, {}};
    case QLockFile::LockFailedError:
        return {LockRole::HandOver, {}};
    case QLockFile::PermissionError:
        break;
    case QLockFile::UnknownError:
        // Qt reports a write that ran out of space, and a folder that could not be made, only as
        // unknown: the file system says which it was.
        if (facts.noRoom)
            return {
                LockRole::Refuse,
                QStringLiteral("Não foi possível abrir o Kalto: não há espaço livre no disco da pasta %1. "
                               "Libere espaço e abra o Kalto de novo.")
                    .arg(path)};
        if (facts.writable)
            return {
                LockRole::Refuse,
                QStringLiteral("Não foi possível abrir o Kalto: o arquivo de trava não pôde ser criado na "
                               "pasta %1.")
                    .arg(path)};
        break;
    }
    return {
        LockRole::Refuse,
        QStringLiteral("Não foi possível abrir o Kalto: sem permissão para gravar na pasta %1.").arg(path)};
}

LockFolderFacts lockFolderFacts(const QString& folder) {
    QString existing = QDir::cleanPath(QDir(folder).absolutePath());
    while (!QFileInfo(existing).isDir() && existing != QDir::rootPath())
        existing = QFileInfo(existing).path();
    const QByteArray native = QFile::encodeName(existing);
    LockFolderFacts facts;
    struct statvfs disk {};
    if (::statvfs(native.constData(), &disk) == 0) {
        // Some file systems (btrfs) count no file entries at all: only a count that ran out counts.
        facts.noRoom = disk.f_bavail == 0 || (disk.f_files != 0 && disk.f_favail == 0);
        facts.writable = (disk.f_flag & ST_RDONLY) == 0;
    }
    facts.writable = facts.writable && ::access(native.constData(), W_OK) == 0;
    return facts;
}

} // namespace kalto::linux_app
