// What a start does with the single-instance lock: only a lock that another process holds is
// handed over; a lock that could not be made says why.

#include "StartLock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace kalto::linux_app {
namespace {

const QString kFolder = QStringLiteral("/home/ana/.local/share/Kalto/Kalto");
const QString kNoRoom =
    QStringLiteral("Não foi possível abrir o Kalto: não há espaço livre no disco da pasta "
                   "/home/ana/.local/share/Kalto/Kalto. Libere espaço e abra o Kalto de novo.");
const QString kNoPermission = QStringLiteral(
    "Não foi possível abrir o Kalto: sem permissão para gravar na pasta /home/ana/.local/share/Kalto/Kalto.");
const QString kNotMade =
    QStringLiteral("Não foi possível abrir o Kalto: o arquivo de trava não pôde ser criado "
                   "na pasta /home/ana/.local/share/Kalto/Kalto.");

struct Row {
    const char* name;
    QLockFile::LockError error;
    LockFolderFacts facts;
    LockRole role;
    QString message;
};

class LockVerdictTest : public ::testing::TestWithParam<Row> {};

TEST_P(LockVerdictTest, DecidesTheRoleAndSaysWhy) {
    const Row& row = GetParam();
    const LockVerdict verdict = lockVerdict(row.error, row.facts, kFolder);
    EXPECT_EQ(verdict.role, row.role);
    EXPECT_EQ(verdict.message.toStdString(), row.message.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockVerdictTest,
    ::testing::Values(
        Row{"taken", QLockFile::NoError, {}, LockRole::Run, {}},
        // A full disk does not matter to a lock that another process holds.
        Row{"held_by_another", QLockFile::LockFailedError, {true, false}, LockRole::HandOver, {}},
        Row{"full_disk", QLockFile::UnknownError, {true, true}, LockRole::Refuse, kNoRoom},
        Row{"full_disk_read_only", QLockFile::UnknownError, {true, false}, LockRole::Refuse, kNoRoom},
        Row{"folder_not_writable", QLockFile::UnknownError, {false, false}, LockRole::Refuse, kNoPermission},
        Row{"permission", QLockFile::PermissionError, {false, false}, LockRole::Refuse, kNoPermission},
        // Qt's permission error is the system's refusal itself, whatever the disk's room.
        Row{"permission_on_full_disk",
            QLockFile::PermissionError,
            {true, true},
            LockRole::Refuse,
            kNoPermission},
        Row{"other", QLockFile::UnknownError, {false, true}, LockRole::Refuse, kNotMade}),
    [](const auto& info) { return std::string(info.param.name); });

// The facts of a real folder with room; one that does not exist yet is judged by its nearest
// parent. Full and read-only disks are tried with the program itself.
TEST(LockFolderFacts, ReadsTheNearestExistingFolder) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    for (const QString& folder : {root.path(), root.filePath(QStringLiteral("not/made/yet"))}) {
        SCOPED_TRACE(folder.toStdString());
        const LockFolderFacts facts = lockFolderFacts(folder);
        EXPECT_FALSE(facts.noRoom);
        EXPECT_TRUE(facts.writable);
    }
}

} // namespace
} // namespace kalto::linux_app
