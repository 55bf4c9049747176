// The checked save against a real full disk: a small tmpfs mounted in the test's private mount
// namespace (tools/run-isolated.sh; root) and filled up, so that a write fails for lack of space
// exactly as it does on a full home partition.

#include "CheckedSave.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace kalto::linux_app {
namespace {

// As text, so that a failure shows the content readably.
std::string readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<unreadable>");
}

class CheckedSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // A test that cannot make its full disk must fail, never pass without having tried.
        ASSERT_EQ(::mount("kalto-full", QFile::encodeName(root.path()).constData(), "tmpfs", 0, "size=256k"),
                  0)
            << "mount tmpfs: " << std::strerror(errno) << " (run through tools/run-isolated.sh as root)";
        mounted = true;
        target = root.filePath(QStringLiteral("history.json"));
        ASSERT_TRUE(saveWhole(target, original));
    }

    void TearDown() override {
        if (mounted)
            ::umount2(QFile::encodeName(root.path()).constData(), MNT_DETACH);
    }

    // Takes every free block of the tmpfs.
    void fillDisk() {
        QFile filler(root.filePath(QStringLiteral("filler")));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        const QByteArray byte(1, 'f');
        while (filler.write(byte) == 1) {
        }
    }

    QStringList files() const { return QDir(root.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir root;
    bool mounted = false;
    QString target;
    const QByteArray original = QByteArray(R"([{"peer":"2001","time":"2026-12-14T10:00:00Z"}])");
};

TEST_F(CheckedSaveTest, AFullDiskLeavesThePreviousFileWhole) {
    fillDisk();
    // 300 bytes stay in the write buffer until the commit: the case QSaveFile reports as saved.
    const QByteArray small(300, 'n');
    const QByteArray large(64 * 1024, 'n');
    struct Case {
        const char* name;
        std::function<bool()> save;
    } const cases[] = {
        {"whole content, buffered", [&] { return saveWhole(target, small); }},
        {"whole content, larger than the buffer", [&] { return saveWhole(target, large); }},
        {"chunks, judged at the commit",
         [&] {
             CheckedSave save(target);
             if (!save.open())
                 return false;
             save.write(small);
             save.write(small);
             return save.commit();
         }},
        {"abandoned without a commit",
         [&] {
             CheckedSave save(target);
             return save.open() && save.write(small) && false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.save());
        EXPECT_EQ(readFile(target), original.toStdString());
        // No temporary file is left behind to hold the little space there is.
        EXPECT_EQ(files(), (QStringList{QStringLiteral("filler"), QStringLiteral("history.json")}));
    }

    QString error;
    EXPECT_FALSE(saveWhole(target, small, &error));
    EXPECT_FALSE(error.isEmpty());

    // Once there is room again the next save goes through.
    ASSERT_TRUE(QFile::remove(root.filePath(QStringLiteral("filler"))));
    EXPECT_TRUE(saveWhole(target, large));
    EXPECT_EQ(readFile(target), large.toStdString());
}

TEST_F(CheckedSaveTest, ASaveThatCannotOpenChangesNothing) {
    const QString blocked = root.filePath(QStringLiteral("missing/history.json"));
    QString error;
    EXPECT_FALSE(saveWhole(blocked, original, &error));
    EXPECT_FALSE(error.isEmpty());
    CheckedSave save(blocked);
    EXPECT_FALSE(save.open());
    EXPECT_FALSE(save.write(original));
    EXPECT_FALSE(save.commit());
    EXPECT_FALSE(QFile::exists(blocked));
}

} // namespace
} // namespace kalto::linux_app
