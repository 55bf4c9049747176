/*
 * Lists where a module may sit and opens the first candidate that loads, returning the named entry
 * or collecting each path's failure reason for the caller.
 */
#include "ModuleLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace kalto::linux_app {

QStringList moduleCandidates(const QString& fileName, const QString& installDir) {
    QStringList paths{QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName};
    // A relative or empty install directory adds nothing, so only the program's own directory is
    // tried.
    if (QDir::isAbsolutePath(installDir)) {
        const QString installed = installDir + QLatin1Char('/') + fileName;
        // Both paths coincide when the program runs from the install directory; the duplicate
        // would be tried twice.
        if (!paths.contains(installed))
            paths.append(installed);
    }
    return paths;
}

QFunctionPointer moduleEntry(const QString& fileName, const QString& installDir, const char* entry,
                             QStringList* errors) {
    for (const QString& path : moduleCandidates(fileName, installDir)) {
        if (!QFileInfo::exists(path)) {
            errors->append(path + QStringLiteral(": not found"));
            continue;
        }
        // The QLibrary object may go; the module stays loaded until the process ends.
        QLibrary library(path);
        // Resolving every symbol now makes a missing library symbol fail this load.
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (!library.load()) {
            errors->append(library.errorString());
            continue;
        }
        if (QFunctionPointer function = library.resolve(entry))
            return function;
        // A module that loads but lacks the entry falls through to the next candidate.
        errors->append(library.errorString());
    }
    return nullptr;
}

} // namespace kalto::linux_app
