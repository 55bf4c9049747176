#pragma once

// Attachment drafts as data: the name a file is staged and saved under, the checks a file passes
// before it becomes a draft, and the multipart body of an upload. Pure functions (the staging
// read opens the file it is given); any thread.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

class QIODevice;

namespace kalto::linux_app {

// Largest attachment, in either direction: 20 MiB.
inline constexpr qint64 kAttachmentLimit = 20971520;

// A file name that is safe to show, to send and to create in a chosen folder: the part after the
// last "/", without control or format characters (bidi overrides included), without leading
// dots, at most 180 UTF-16 code units and 255 UTF-8 bytes, cut between characters and keeping
// its extension. "arquivo" when nothing usable is left.
QString safeName(const QString& nameOrPath);

// The bytes of a file about to become a draft, or the text that tells the user why not.
struct AttachmentRead {
    QByteArray data;
    QString error; // empty when data holds the whole file
};

// One read of at most one byte more than the limit from an open device whose size was taken
// beforehand; a count that differs from that size means the file changed while being read.
AttachmentRead readAttachment(QIODevice& device, qint64 expectedSize);

// What staging a local file yields: the draft's name, MIME type and bytes, or an error text.
struct StagedAttachment {
    QString fileName;
    QString mimeType;
    QByteArray data;
    QString error; // empty when the draft is usable
};

// Takes the size from the file system, accepts 1 to kAttachmentLimit bytes of a readable file,
// reads it once and names it with safeName; the MIME type comes from the file name and content.
StagedAttachment stageAttachment(const QString& path);

// A finished recording stages like a chosen file, except that one the recorder left empty (or did
// not write at all) says that nothing was recorded: the user chose no file to blame.
StagedAttachment stageRecording(const QString& path);

// The object as compact JSON text (no spaces or line breaks).
QString compact(const QJsonObject& object);

// Everything an upload is made of.
struct UploadFacts {
    int clientId = 0;
    int conversationId = 0;
    int entityType = 0;
    bool isSupport = false;
    QString chatUserId;
    QString fileName;
    QString mimeType;
    QByteArray data;
    // Separates the parts; the caller picks a random one (uploadBoundary) so that no file holds it.
    QByteArray boundary;
};

struct UploadRequest {
    QString path;           // below the chat base URL
    QByteArray contentType; // "multipart/form-data; boundary=..."
    QByteArray body;
};

// The multipart/form-data upload of one draft: the file part, whose filename parameter carries the
// JSON metadata (quoted: backslash and double quote escaped), then the text parts.
UploadRequest buildUpload(const UploadFacts& facts);

// A fresh random multipart boundary.
QByteArray uploadBoundary();

// A recording stops at its first duration report past this many milliseconds; the screen's own
// timer stops it at kRecordingCapMs when the media backend reports no duration at all.
inline constexpr qint64 kRecordingLongestMs = 119999;
inline constexpr int kRecordingCapMs = 120000;

// The record button's caption while recording: "Parar · " and the whole seconds.
QString recordingCaption(qint64 elapsedMs);
bool recordingOverCap(qint64 elapsedMs);

// After a stop, the stream still owes the sound captured until then, a whole latency late on a slow
// microphone. It is waited for while it keeps coming; a stream that gives nothing for
// kRecordingQuietMs has stopped (a sound server that hangs), and no stop waits longer than
// kRecordingTailCapMs in all.
inline constexpr qint64 kRecordingQuietMs = 3000;
inline constexpr qint64 kRecordingTailCapMs = 10000;
// A recording cut short that kept less than this has nothing worth a draft.
inline constexpr qint64 kRecordingLeastKeptMs = 500;

struct RecordingTailFacts {
    qint64 owedMs = 0;    // captured until the stop
    qint64 writtenMs = 0; // in the file so far
    qint64 sinceStopMs = 0;
    qint64 quietMs = 0; // since the stream last gave sound, or opened when it gave none yet
};
enum class RecordingTail { Wait, Whole, Cut };
RecordingTail recordingTail(const RecordingTailFacts& facts);

// What the screen says of a recording cut short that kept `keptMs`.
QString recordingCutText(qint64 keptMs);

// The file a recording is written to before it becomes a draft, in the screen's temporary folder.
QString recordingFileName(const QString& extension);

// Name and type of a staged recording, from the UTC time it was staged.
struct RecordedDraftName {
    QString fileName;
    QString mimeType;
};
RecordedDraftName recordedDraftName(const QDateTime& stagedAtUtc, bool ogg);

// `path` lies inside `folder` (both cleaned first, so "folder/../x" does not); the screen deletes
// only such files.
bool insideFolder(const QString& folder, const QString& path);

} // namespace kalto::linux_app
