#include "CheckedSave.h"

#include <QFileDevice>
#include <QIODevice>

namespace kalto::linux_app {

CheckedSave::CheckedSave(const QString& path) : file(path) {}

CheckedSave::~CheckedSave() {
    if (file.isOpen())
        discard();
}

bool CheckedSave::open() {
    failed = !file.open(QIODevice::WriteOnly);
    return !failed;
}

bool CheckedSave::write(const QByteArray& data) {
    if (failed || !file.isOpen())
        return false;
    // A short write counts as a failure: the rest would be missing from the committed file.
    failed = file.write(data) != data.size();
    return !failed;
}

bool CheckedSave::commit() {
    if (!file.isOpen())
        return false;
    // The bytes still buffered are written here; this is where a full disk shows, and where
    // QSaveFile's own commit would overlook it.
    if (failed || !file.flush() || file.error() != QFileDevice::NoError) {
        failed = true;
        discard();
        return false;
    }
    return file.commit();
}

QString CheckedSave::errorString() const {
    return failure.isEmpty() ? file.errorString() : failure;
}

void CheckedSave::discard() {
    failure = file.errorString();
    // After cancelWriting, commit removes the temporary file and never touches the target.
    file.cancelWriting();
    file.commit();
}

bool saveWhole(const QString& path, const QByteArray& content, QString* error) {
    CheckedSave save(path);
    const bool saved = save.open() && save.write(content) && save.commit();
    if (!saved && error != nullptr)
        *error = save.errorString();
    return saved;
}

} // namespace kalto::linux_app
