#pragma once

#include <QByteArray>
#include <QSaveFile>
#include <QString>

namespace kalto::linux_app {

// Replaces a file whole or not at all. QSaveFile alone does not promise that: Qt 6.4's commit()
// reports success after a write that failed for lack of space and puts an empty file in place of
// the good one. Every write and the final flush are checked here before the commit, so after any
// failure the previous file is left as it was. Not thread-safe; one object per save.
class CheckedSave {
public:
    explicit CheckedSave(const QString& path);
    // A save that was not committed is discarded; the previous file stays.
    ~CheckedSave();
    CheckedSave(const CheckedSave&) = delete;
    CheckedSave& operator=(const CheckedSave&) = delete;

    bool open();
    // False once any write failed; later writes are refused, so a stream of chunks can be written
    // and judged once at the commit.
    bool write(const QByteArray& data);
    // True only when every byte reached the file and the file replaced the previous one.
    bool commit();
    QString errorString() const;

private:
    void discard();

    QSaveFile file;
    bool failed = false;
    // Kept apart: discarding the temporary file replaces QSaveFile's own error text.
    QString failure;
};

// The whole content at once; false (with the reason in `error` when given) leaves the previous
// file untouched.
bool saveWhole(const QString& path, const QByteArray& content, QString* error = nullptr);

} // namespace kalto::linux_app
