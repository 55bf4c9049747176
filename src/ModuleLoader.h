#pragma once

#include <QString>
#include <QStringList>

#include <QtGlobal>

namespace kalto::linux_app {

// Where a module of the program may be: beside the program, then in the install directory when
// that is absolute; never a path that the environment or the command line could choose.
QStringList moduleCandidates(const QString& fileName, const QString& installDir);

// Loads the first candidate that loads (all its symbols resolved, in a scope of its own, never
// unloaded) and returns its `entry`; null, with each path's reason in `errors`, when none does.
QFunctionPointer moduleEntry(const QString& fileName, const QString& installDir, const char* entry,
                             QStringList* errors);

} // namespace kalto::linux_app
