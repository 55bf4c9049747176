/*
 * Turns a picked file or a finished recording into a draft attachment and turns a draft into an
 * upload request. stageRecording and stageAttachment check the file's size on disk, read it once
 * through readAttachment and name it with safeName. buildUpload then writes the multipart body
 * around those bytes, using a boundary the caller gets from uploadBoundary. The recording helpers
 * decide captions, when a stopped stream's tail counts as complete, and the names a recording gets
 * on disk and as a draft. No state is shared between calls.
 */
#include "AttachmentRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>

namespace kalto::linux_app {

namespace {

constexpr qsizetype kNameUnits = 180;
constexpr qsizetype kNameBytes = 255;
// Longer "extensions" are part of the name, not a type to keep.
constexpr qsizetype kLongestExtension = 16;

bool unwanted(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate: // a lone half: no character at all
        return true;
    default:
        return false;
    }
}

// Both limits must hold. For example, 100 copies of "ã" are 100 UTF-16 units and 200 UTF-8 bytes,
// so they fit, while 130 copies need 260 bytes and do not.
bool fits(const QString& name) {
    return name.size() <= kNameUnits && name.toUtf8().size() <= kNameBytes;
}

// Drops whole characters from the end until `stem` + `extension` fits.
QString cut(QString stem, const QString& extension) {
    // Removing one unit can strand the high half of a surrogate pair, so that half goes too, and
    // the stem always ends on a whole character.
    while (!stem.isEmpty() && !fits(stem + extension)) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + extension;
}

} // namespace

QString safeName(const QString& nameOrPath) {
    // Only "/" separates folders here: with no slash lastIndexOf gives -1, so mid(0) keeps the
    // whole text, and a backslash stays part of the name.
    const QString last = nameOrPath.mid(nameOrPath.lastIndexOf(QLatin1Char('/')) + 1);

    QString kept;
    kept.reserve(last.size());
    // A high surrogate followed by a low one is judged as the single character they form and is
    // kept or dropped as a pair. Any other surrogate is judged alone, falls in Other_Surrogate and
    // is dropped.
    for (qsizetype i = 0; i < last.size(); ++i) {
        char32_t c = last.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < last.size() && last.at(i + 1).isLowSurrogate();
        if (pair)
            c = QChar::surrogateToUcs4(last.at(i), last.at(i + 1));
        if (!unwanted(c)) {
            kept.append(last.at(i));
            if (pair)
                kept.append(last.at(i + 1));
        }
        if (pair)
            ++i;
    }

    // A leading dot hides the file, and "." and ".." name folders.
    qsizetype dots = 0;
    while (dots < kept.size() && kept.at(dots) == QLatin1Char('.'))
        ++dots;
    kept.remove(0, dots);

    // This covers input that held only dots, only dropped characters, or ended in "/".
    if (kept.isEmpty())
        return QStringLiteral("arquivo");
    if (fits(kept))
        return kept;

    // Leading dots are gone by now, so dot is -1 or positive. The extension with its dot may be at
    // most 16 units: ".pdf" is kept while the stem shrinks, and a longer tail after the last dot
    // is cut like the rest of the name.
    const qsizetype dot = kept.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && kept.size() - dot <= kLongestExtension)
        return cut(kept.left(dot), kept.mid(dot));
    return cut(kept, QString());
}

AttachmentRead readAttachment(QIODevice& device, qint64 expectedSize) {
    AttachmentRead result;
    // Reading one byte past the limit lets a file that grew after its size was taken show up as a
    // count mismatch, even when it was already at the limit.
    result.data = device.read(kAttachmentLimit + 1);
    if (result.data.size() != expectedSize) {
        result.data.clear();
        result.error = QStringLiteral("O arquivo mudou durante a leitura. Selecione novamente.");
    }
    return result;
}

StagedAttachment stageAttachment(const QString& path) {
    StagedAttachment result;
    const QFileInfo info(path);
    const qint64 size = info.size();
    QFile file(path);
    // The size comes from the file system before the file is opened, and readAttachment later
    // checks the bytes it actually read against that size.
    if (!info.isFile() || size < 1 || size > kAttachmentLimit || !file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Escolha um arquivo legível de até 20 MB.");
        return result;
    }
    AttachmentRead read = readAttachment(file, size);
    if (!read.error.isEmpty()) {
        result.error = read.error;
        return result;
    }
    result.fileName = safeName(info.fileName());
    // MatchDefault lets the database weigh the file's content as well as its name.
    result.mimeType = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchDefault).name();
    result.data = std::move(read.data);
    return result;
}

StagedAttachment stageRecording(const QString& path) {
    const QFileInfo info(path);
    // An empty or missing file is turned away here with the recording's own message, before
    // stageAttachment could report it as an unreadable choice.
    if (!info.isFile() || info.size() < 1) {
        StagedAttachment result;
        result.error = QStringLiteral("Nada foi gravado. Verifique o microfone e tente novamente.");
        return result;
    }
    return stageAttachment(path);
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

namespace {

QByteArray quoted(QByteArray text) {
    text.replace('\\', "\\\\");
    text.replace('"', "\\\"");
    return text;
}

void textPart(QByteArray& body, const QByteArray& boundary, const QByteArray& name, const QString& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value.toUtf8() + "\r\n";
}

} // namespace

UploadRequest buildUpload(const UploadFacts& facts) {
    const QJsonObject entity{{QStringLiteral("type"), facts.entityType},
                             {QStringLiteral("id"), facts.conversationId}};
    const QJsonObject metadata{{QStringLiteral("fileName"), facts.fileName},
                               {QStringLiteral("entity"), entity},
                               {QStringLiteral("fileId"), facts.clientId}};

    UploadRequest result;
    result.contentType = "multipart/form-data; boundary=" + facts.boundary;
    QByteArray& body = result.body;
    body.reserve(facts.data.size() + 1024);
    // The reserve adds 1024 bytes to the data size for the part headers, so most bodies grow
    // without reallocating. The filename parameter carries the compact metadata JSON rather than a
    // plain name.
    body += "--" + facts.boundary + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"" +
            quoted(compact(metadata).toUtf8()) + "\"\r\nContent-Type: " + facts.mimeType.toUtf8() +
            "\r\n\r\n";
    body += facts.data;
    body += "\r\n";
    textPart(body, facts.boundary, "id", QString::number(facts.clientId));
    // Support uploads send origin, destination and ownership parts to the support path; other
    // uploads send only the entity part.
    if (facts.isSupport) {
        bool fitsInt = false;
        const int userId = facts.chatUserId.toInt(&fitsInt);
        // If the chat user id is not a number that fits an int, the origin goes out with id 0.
        const QJsonObject origin{{QStringLiteral("type"), 0}, {QStringLiteral("id"), fitsInt ? userId : 0}};
        textPart(body, facts.boundary, "origin_entity", compact(origin));
        textPart(body, facts.boundary, "destin_entity", compact(entity));
        textPart(body, facts.boundary, "is_owner", QStringLiteral("1"));
        result.path = QStringLiteral("/storage/supports/user/files/upload");
    } else {
        textPart(body, facts.boundary, "entity", compact(entity));
        result.path = QStringLiteral("/storage/files/upload");
    }
    // The boundary followed by "--" closes the body after the last part.
    body += "--" + facts.boundary + "--\r\n";
    return result;
}

QByteArray uploadBoundary() {
    QByteArray random(16, Qt::Uninitialized);
    // The 16 bytes are filled as four 32-bit words and come out as 32 hex digits after the prefix.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    return "kalto-" + random.toHex();
}

QString recordingCaption(qint64 elapsedMs) {
    // Integer division truncates, so 59999 ms reads as 59 s.
    return QStringLiteral("Parar · %1 s").arg(elapsedMs / 1000);
}

bool recordingOverCap(qint64 elapsedMs) {
    return elapsedMs > kRecordingLongestMs;
}

RecordingTail recordingTail(const RecordingTailFacts& facts) {
    // What a stream may still owe when it counts as having given everything.
    constexpr qint64 kSlackMs = 20;
    // With owedMs 5000, a writtenMs of 4985 counts as whole because 4985 + 20 reaches 5000. A
    // writtenMs of 4000 waits until the stream is quiet for 3000 ms or 10000 ms have passed since
    // the stop, and is then cut.
    if (facts.writtenMs + kSlackMs >= facts.owedMs)
        return RecordingTail::Whole;
    if (facts.quietMs >= kRecordingQuietMs || facts.sinceStopMs >= kRecordingTailCapMs)
        return RecordingTail::Cut;
    return RecordingTail::Wait;
}

QString recordingCutText(qint64 keptMs) {
    // The value is rounded to the nearest second with at least 1: 1499 ms gives 1, 1500 ms gives
    // 2, and 0 ms still gives 1.
    const qint64 seconds = std::max<qint64>(1, (keptMs + 500) / 1000);
    return QStringLiteral("A gravação foi interrompida; só os primeiros %1 s foram mantidos.").arg(seconds);
}

QString recordingFileName(const QString& extension) {
    return QStringLiteral("audio-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('.') +
           extension;
}

RecordedDraftName recordedDraftName(const QDateTime& stagedAtUtc, bool ogg) {
    // The time is converted to UTC again, so a QDateTime passed in local time still yields the UTC
    // stamp.
    const QString stem =
        QStringLiteral("audio-") + stagedAtUtc.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (ogg)
        return {stem + QStringLiteral(".ogg"), QStringLiteral("audio/ogg")};
    return {stem + QStringLiteral(".m4a"), QStringLiteral("audio/mp4")};
}

bool insideFolder(const QString& folder, const QString& path) {
    if (folder.isEmpty() || path.isEmpty())
        return false;
    // Appending "/" keeps "/tmp/ab" from counting as inside "/tmp/a", and it makes the folder
    // itself count as outside.
    return QDir::cleanPath(path).startsWith(QDir::cleanPath(folder) + QLatin1Char('/'));
}

} // namespace kalto::linux_app
