// Attachment names, staging checks and the upload body, as tables of cases.

#include "AttachmentRules.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace kalto::linux_app {
namespace {

// Builds long inputs by concatenation. A count of zero or less gives an empty string.
QString repeated(const QString& piece, int times) {
    QString result;
    for (int i = 0; i < times; ++i)
        result += piece;
    return result;
}

TEST(SafeName, KeepsOnlyAUsableFileName) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // 4 UTF-8 bytes, 2 UTF-16 units
    // The rows show the rules. Only the last path part is kept. Control, format and bidirectional
    // characters and lone surrogates are dropped, and leading dots are stripped. "arquivo" is used
    // when nothing is left. The name is capped at 180 UTF-16 units and 255 UTF-8 bytes.
    struct Case {
        const char* row;
        QString input;
        QString expected;
    } cases[] = {
        {"line break dropped from the last path part", QStringLiteral("dir/sub/x\ny.txt"),
         QStringLiteral("xy.txt")},
        {"only control characters", QStringLiteral("\x01\x02\x7f\t"), QStringLiteral("arquivo")},
        {"200 characters without extension", repeated(QStringLiteral("a"), 200),
         repeated(QStringLiteral("a"), 180)},
        {"long name keeps its extension", repeated(QStringLiteral("a"), 200) + QStringLiteral(".pdf"),
         repeated(QStringLiteral("a"), 176) + QStringLiteral(".pdf")},
        {"right-to-left override", QStringLiteral("fatura\u202Etxt.exe"), QStringLiteral("faturatxt.exe")},
        {"isolates, zero-width joiner and byte-order mark", QStringLiteral("\u2066a\u2069\u200Db\uFEFF.txt"),
         QStringLiteral("ab.txt")},
        {"C1 control", QStringLiteral("a\u0085b"), QStringLiteral("ab")},
        {"lone surrogate", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), QStringLiteral("ab")},
        {"hidden file", QStringLiteral(".bashrc"), QStringLiteral("bashrc")},
        {"several leading dots", QStringLiteral("...x.txt"), QStringLiteral("x.txt")},
        {"dot", QStringLiteral("."), QStringLiteral("arquivo")},
        {"dot dot", QStringLiteral(".."), QStringLiteral("arquivo")},
        {"path ending in dot dot", QStringLiteral("a/.."), QStringLiteral("arquivo")},
        {"path climbing out", QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
        {"empty", QString(), QStringLiteral("arquivo")},
        {"quote and backslash are ordinary characters", QStringLiteral("a\"b\\c.txt"),
         QStringLiteral("a\"b\\c.txt")},
        {"accented name that fits", QStringLiteral("relatório final.pdf"),
         QStringLiteral("relatório final.pdf")},
        {"two-byte characters up to 255 bytes stay",
         repeated(QStringLiteral("é"), 125) + QStringLiteral(".pdf"),
         repeated(QStringLiteral("é"), 125) + QStringLiteral(".pdf")},
        {"three-byte characters cut at 255 bytes",
         repeated(QStringLiteral("€"), 120) + QStringLiteral(".pdf"),
         repeated(QStringLiteral("€"), 83) + QStringLiteral(".pdf")},
        {"emoji never split", repeated(emoji, 70) + QStringLiteral(".txt"),
         repeated(emoji, 62) + QStringLiteral(".txt")},
        {"an overlong extension is cut like the rest",
         QStringLiteral("a.") + repeated(QStringLiteral("b"), 200),
         QStringLiteral("a.") + repeated(QStringLiteral("b"), 178)},
    };
    // For the € row, 83 × 3 bytes + ".pdf" is 253 bytes, while 84 would give 256, so 83 stay. For
    // the emoji row, 62 × 4 + 4 is 252 bytes. For the overlong extension, "a." plus 178 b is
    // exactly 180 units, so that extension is not kept whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const QString name = safeName(c.input);
        EXPECT_EQ(name, c.expected);
        // These three checks hold for every row, whatever the expected value. The round trip
        // through UTF-8 only returns the same string when no half of a surrogate pair is left.
        EXPECT_LE(name.size(), 180);
        EXPECT_LE(name.toUtf8().size(), 255);
        EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name) << "not valid UTF-16";
    }
}

// Each test gets its own temporary directory, removed when the fixture is destroyed. write()
// records open or short-write failures as non-fatal expectations and still returns the path.
class StageAttachment : public ::testing::Test {
protected:
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }
    QTemporaryDir dir;
};

// The rows straddle both ends of the range: 0 and limit + 1 are refused with the same message,
// while 1 and exactly the limit are accepted.
TEST_F(StageAttachment, AcceptsOneByteToTwentyMebibytes) {
    const QString refused = QStringLiteral("Escolha um arquivo legível de até 20 MB.");
    struct Case {
        const char* row;
        qint64 size;
        bool accepted;
    } cases[] = {{"one byte", 1, true},
                 {"exactly the limit", kAttachmentLimit, true},
                 {"one byte over", kAttachmentLimit + 1, false},
                 {"empty", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // Every row writes to the same name, and opening WriteOnly truncates the file, so each row
        // sees only its own bytes. The largest row holds limit + 1 bytes in memory and on disk.
        const QString path = write(QStringLiteral("file.bin"), QByteArray(c.size, 'k'));
        const StagedAttachment staged = stageAttachment(path);
        if (c.accepted) {
            EXPECT_TRUE(staged.error.isEmpty()) << staged.error.toStdString();
            EXPECT_EQ(staged.data.size(), c.size);
            EXPECT_EQ(staged.fileName, QStringLiteral("file.bin"));
        } else {
            EXPECT_EQ(staged.error, refused);
            EXPECT_TRUE(staged.data.isEmpty());
        }
    }
    // A missing path and a directory get the same text as a bad size, so one message covers every
    // refusal here.
    EXPECT_EQ(stageAttachment(dir.filePath(QStringLiteral("missing"))).error, refused);
    EXPECT_EQ(stageAttachment(dir.path()).error, refused) << "a folder is no file";
}

// stageRecording has its own message for an empty or missing file. A recording over the limit
// still gets the attachment refusal text.
TEST_F(StageAttachment, AnEmptyRecordingSaysNothingWasRecorded) {
    const QString nothing = QStringLiteral("Nada foi gravado. Verifique o microfone e tente novamente.");
    EXPECT_EQ(stageRecording(write(QStringLiteral("audio-1.ogg"), QByteArray())).error, nothing);
    EXPECT_EQ(stageRecording(dir.filePath(QStringLiteral("audio-2.ogg"))).error, nothing) << "no file left";
    const StagedAttachment recorded =
        stageRecording(write(QStringLiteral("audio-3.ogg"), QByteArray(64, 'o')));
    EXPECT_TRUE(recorded.error.isEmpty()) << recorded.error.toStdString();
    EXPECT_EQ(recorded.data.size(), 64);
    EXPECT_EQ(
        stageRecording(write(QStringLiteral("audio-4.ogg"), QByteArray(kAttachmentLimit + 1, 'o'))).error,
        QStringLiteral("Escolha um arquivo legível de até 20 MB."));
}

TEST_F(StageAttachment, NamesAndTypesTheDraft) {
    // The name from the path passes through the same cleaning as safeName: the leading dot and the
    // right-to-left override are gone. The .pdf extension gives the type.
    const StagedAttachment pdf = stageAttachment(
        write(QStringLiteral(".nota\u202E.pdf"), QByteArray("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")));
    EXPECT_EQ(pdf.fileName, QStringLiteral("nota.pdf"));
    EXPECT_EQ(pdf.mimeType, QStringLiteral("application/pdf"));
    // Content decides when the name says nothing.
    const StagedAttachment png =
        stageAttachment(write(QStringLiteral("imagem"), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    EXPECT_EQ(png.mimeType, QStringLiteral("image/png"));
}

// readAttachment is given the size seen earlier and refuses any difference, whether the file grew
// or shrank. A refused read returns no data.
TEST(ReadAttachment, AFileThatChangedSizeIsRefused) {
    const QString changed = QStringLiteral("O arquivo mudou durante a leitura. Selecione novamente.");
    struct Case {
        const char* row;
        qint64 bytes;
        qint64 expected;
        bool accepted;
    } cases[] = {{"same size", 10, 10, true},
                 {"grew", 12, 10, false},
                 {"shrank", 8, 10, false},
                 {"grew past the limit", kAttachmentLimit + 5, kAttachmentLimit, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        QByteArray content(c.bytes, 'z');
        // The QBuffer holds exactly c.bytes bytes, so the device can be longer or shorter than the
        // expected size.
        QBuffer device(&content);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        const AttachmentRead read = readAttachment(device, c.expected);
        EXPECT_EQ(read.error.isEmpty(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(read.error, changed);
            EXPECT_TRUE(read.data.isEmpty());
        }
        // One read of at most one byte over the limit, whatever the file holds.
        EXPECT_LE(device.pos(), kAttachmentLimit + 1);
    }
}

// Keys come out sorted ("b" was inserted first but is written after "a"). The only blank left is
// the one inside a string value.
TEST(Compact, WritesJsonWithoutBlanks) {
    const QJsonObject object{{QStringLiteral("b"), 1},
                             {QStringLiteral("a"), QStringLiteral("x y")},
                             {QStringLiteral("c"), QJsonArray{1, 2}}};
    EXPECT_EQ(compact(object), QStringLiteral("{\"a\":\"x y\",\"b\":1,\"c\":[1,2]}"));
}

// Fixed inputs for buildUpload. The data holds CR LF, "--B" and a NUL in 11 bytes, so the expected
// bodies show the file bytes copied raw and not cut at the NUL.
UploadFacts facts(const QString& fileName, bool support) {
    UploadFacts f;
    f.clientId = 123;
    f.conversationId = 42;
    f.entityType = 1;
    f.isSupport = support;
    f.chatUserId = QStringLiteral("501");
    f.fileName = fileName;
    f.mimeType = QStringLiteral("application/pdf");
    f.data = QByteArray("%PDF\r\n--B\0x", 11);
    f.boundary = "B0UND";
    return f;
}

TEST(BuildUpload, DirectAndSupportBodies) {
    // The files[] part's filename parameter is a quoted JSON object: entity is the conversation
    // (42) and its type (1), fileId is clientId 123. The raw data follows, then an "id" part
    // holding 123.
    const QByteArray file = "--B0UND\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\""
                            "{\\\"entity\\\":{\\\"id\\\":42,\\\"type\\\":1},\\\"fileId\\\":123,"
                            "\\\"fileName\\\":\\\"nota.pdf\\\"}\"\r\nContent-Type: application/pdf\r\n\r\n" +
                            QByteArray("%PDF\r\n--B\0x", 11) +
                            "\r\n--B0UND\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n123\r\n";
    struct Case {
        const char* row;
        bool support;
        QString path;
        QByteArray tail;
    } cases[] = {
        {"direct conversation", false, QStringLiteral("/storage/files/upload"),
         "--B0UND\r\nContent-Disposition: form-data; name=\"entity\"\r\n\r\n{\"id\":42,\"type\":1}\r\n"
         "--B0UND--\r\n"},
        {"support ticket", true, QStringLiteral("/storage/supports/user/files/upload"),
         "--B0UND\r\nContent-Disposition: form-data; "
         "name=\"origin_entity\"\r\n\r\n{\"id\":501,\"type\":0}\r\n"
         "--B0UND\r\nContent-Disposition: form-data; name=\"destin_entity\"\r\n\r\n{\"id\":42,\"type\":1}\r\n"
         "--B0UND\r\nContent-Disposition: form-data; name=\"is_owner\"\r\n\r\n1\r\n"
         "--B0UND--\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const UploadRequest upload = buildUpload(facts(QStringLiteral("nota.pdf"), c.support));
        EXPECT_EQ(upload.path, c.path);
        EXPECT_EQ(upload.contentType, QByteArray("multipart/form-data; boundary=B0UND"));
        EXPECT_EQ(upload.body, file + c.tail);
    }
}

// a"b\c becomes a\"b\\c as JSON. Quoting the parameter then escapes each backslash and quote
// again, giving a\\\"b\\\\c inside filename="…".
TEST(BuildUpload, MetadataIsEscapedTwice) {
    struct Case {
        const char* row;
        QString fileName;
        QByteArray filenameParameter;
    } cases[] = {
        // JSON escapes the quote and the backslash; quoting the parameter escapes both again.
        {"quote and backslash", QStringLiteral("a\"b\\c.txt"),
         "filename=\"{\\\"entity\\\":{\\\"id\\\":42,\\\"type\\\":1},\\\"fileId\\\":123,"
         "\\\"fileName\\\":\\\"a\\\\\\\"b\\\\\\\\c.txt\\\"}\"\r\n"},
        {"non-ASCII name stays UTF-8", QStringLiteral("ação.pdf"),
         "filename=\"{\\\"entity\\\":{\\\"id\\\":42,\\\"type\\\":1},\\\"fileId\\\":123,"
         "\\\"fileName\\\":\\\"a\xc3\xa7\xc3\xa3o.pdf\\\"}\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_TRUE(buildUpload(facts(c.fileName, false)).body.contains(c.filenameParameter));
    }
}

TEST(BuildUpload, SupportOriginIsZeroForAnUnusableUserId) {
    // An empty id, letters, one past the largest 32-bit unsigned value, and a bare minus each
    // yield origin id 0.
    for (const char* id : {"", "abc", "4294967296", "-"}) {
        SCOPED_TRACE(id);
        UploadFacts f = facts(QStringLiteral("a.txt"), true);
        f.chatUserId = QString::fromLatin1(id);
        EXPECT_TRUE(buildUpload(f).body.contains("name=\"origin_entity\"\r\n\r\n{\"id\":0,\"type\":0}\r\n"));
    }
}

// Two calls in a row must differ, and each boundary has at least 32 bytes.
TEST(UploadBoundary, IsFreshEachTime) {
    const QByteArray first = uploadBoundary();
    EXPECT_GE(first.size(), 32);
    EXPECT_NE(first, uploadBoundary());
}

TEST(Recording, CaptionCapAndNames) {
    struct Case {
        qint64 elapsedMs;
        QString caption;
        bool over;
    } cases[] = {{0, QStringLiteral("Parar · 0 s"), false},
                 {1999, QStringLiteral("Parar · 1 s"), false},
                 {119999, QStringLiteral("Parar · 119 s"), false},
                 {120000, QStringLiteral("Parar · 120 s"), true}};
    // The caption rounds down to whole seconds (1999 ms shows 1 s). The cap includes its bound:
    // 119999 ms is not over, 120000 ms is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsedMs);
        EXPECT_EQ(recordingCaption(c.elapsedMs), c.caption);
        EXPECT_EQ(recordingOverCap(c.elapsedMs), c.over);
    }

    // The file name is "audio-", a lowercase UUID in 8-4-4-4-12 hex groups, then the given
    // extension. Two calls give different names.
    const QString name = recordingFileName(QStringLiteral("ogg"));
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^audio-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.ogg$"))
            .match(name)
            .hasMatch())
        << name.toStdString();
    EXPECT_NE(name, recordingFileName(QStringLiteral("ogg")));

    // A local time is named by its UTC time.
    const QDateTime staged(QDate(2026, 12, 14), QTime(9, 5, 7), QTimeZone(-3 * 3600));
    const RecordedDraftName ogg = recordedDraftName(staged, true);
    EXPECT_EQ(ogg.fileName, QStringLiteral("audio-20261214-120507.ogg"));
    EXPECT_EQ(ogg.mimeType, QStringLiteral("audio/ogg"));
    const RecordedDraftName m4a = recordedDraftName(staged, false);
    EXPECT_EQ(m4a.fileName, QStringLiteral("audio-20261214-120507.m4a"));
    EXPECT_EQ(m4a.mimeType, QStringLiteral("audio/mp4"));
}

// After a stop: the owed sound is waited for while it keeps coming, a quiet stream is cut short.
TEST(Recording, TheTailAfterAStop) {
    struct Case {
        const char* row;
        RecordingTailFacts facts;
        RecordingTail tail;
    } cases[] = {
        {"all of it arrived", {9000, 9000, 100, 10}, RecordingTail::Whole},
        {"within the slack", {9000, 8980, 100, 10}, RecordingTail::Whole},
        {"a slow stream still delivering", {14000, 11500, 2000, 50}, RecordingTail::Wait},
        {"a slow stream's first sound still to come", {2000, 0, 1000, 2900}, RecordingTail::Wait},
        {"quiet for a while", {12000, 1950, 3000, 3000}, RecordingTail::Cut},
        {"quiet since long before the stop", {12000, 1950, 0, 10000}, RecordingTail::Cut},
        {"still delivering, past the bound", {30000, 20000, 10000, 50}, RecordingTail::Cut},
        {"just under the bound", {30000, 20000, 9999, 50}, RecordingTail::Wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(recordingTail(c.facts), c.tail);
    }
    // 1950 ms is reported as 2 s and 600 ms as 1 s, unlike the caption, which shows 1999 ms as 1
    // s.
    EXPECT_EQ(recordingCutText(1950),
              QStringLiteral("A gravação foi interrompida; só os primeiros 2 s foram mantidos."));
    EXPECT_EQ(recordingCutText(600),
              QStringLiteral("A gravação foi interrompida; só os primeiros 1 s foram mantidos."));
}

// Only paths strictly below the folder count. The folder itself, a sibling sharing its prefix, a
// path climbing out with "..", a different letter case and an empty path are all refused, while an
// extra suffix on a file name is accepted.
TEST(InsideFolder, OnlyFilesBelowTheFolder) {
    struct Case {
        const char* row;
        const char* path;
        bool inside;
    } cases[] = {
        {"file in the folder", "/tmp/kalto-x/audio-1.ogg", true},
        {"file with a suffix the backend added", "/tmp/kalto-x/audio-1.ogg.ogv", true},
        {"the folder itself", "/tmp/kalto-x", false},
        {"a sibling sharing the prefix", "/tmp/kalto-xy/audio-1.ogg", false},
        {"climbing out", "/tmp/kalto-x/../home/user/notes.txt", false},
        {"case differs", "/tmp/Kalto-x/audio-1.ogg", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(insideFolder(QStringLiteral("/tmp/kalto-x"), QString::fromUtf8(c.path)), c.inside);
    }
}

} // namespace
} // namespace kalto::linux_app
