#pragma once

#include <QLockFile>
#include <QString>

namespace kalto::linux_app {

// What a start does when it asks for the single-instance lock.
enum class LockRole {
    Run,      // the lock is ours: this is the running instance
    HandOver, // another process holds it: hand the argument over and end
    Refuse,   // the lock could not be made at all: say why and end
};

// The data folder's file system, read when the lock could not be made.
struct LockFolderFacts {
    bool noRoom = false;  // no free block or no free file entry is left
    bool writable = true; // this user may write into the folder (or its nearest existing parent)
};

struct LockVerdict {
    LockRole role = LockRole::Run;
    QString message; // what the user is told when the start is refused
};

// A lock that could not be made must never read as a running instance: only a lock that another
// process holds is handed over. `folder` is the data folder, named in the message.
LockVerdict lockVerdict(QLockFile::LockError error, const LockFolderFacts& facts, const QString& folder);

// Reads the facts for `folder`; a folder that could not be made is judged by its nearest existing
// parent.
LockFolderFacts lockFolderFacts(const QString& folder);

} // namespace kalto::linux_app
