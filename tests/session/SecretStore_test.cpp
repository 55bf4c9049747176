// SecretStore against a real Secret Service: gnome-keyring on the private D-Bus session that
// run-isolated.sh --keyring starts (suite SecretStoreKeyring), and an empty private bus with no
// secret service at all (suite SecretStoreWithoutService).

#include "SecretStore.h"

#include "kalto_build_config.h"
#include "session_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using kalto::linux_app::SecretStore;

// One report from a store callback, kept in arrival order: the text handed back (a read's value,
// empty for writes and deletes) and whether the operation succeeded.
struct Result {
    QString value;
    bool ok = false;
};

// The build's application id is the service attribute of the keychain entry and also names the
// configuration file looked for below, so the helpers check the same entry the store is expected
// to use.
const QString kService = QString::fromUtf8(kalto::build::kApplicationId);

// Attribute pairs passed to secret-tool after its verb; the tests expect them to match the entry
// the store writes, since a lookup with them must return the store's value.
QStringList secretToolEntry() {
    return {QStringLiteral("server"), kService,
            QStringLiteral("user"),   QStringLiteral("oauth-refresh-token"),
            QStringLiteral("type"),   QStringLiteral("plaintext")};
}

// What the desktop's own tool finds in the keychain: nullopt when it finds nothing.
std::optional<QString> secretToolLookup() {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + secretToolEntry());
    // A tool that cannot start, hangs past 10 s or exits non-zero counts as nothing found, so an
    // empty keychain and a broken tool look the same here.
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return std::nullopt;
    // The output is returned untrimmed and compared whole against the written value.
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Any file under the private config home that holds the secret: the plain-text fallback.
QStringList filesContaining(const QByteArray& secret) {
    QStringList found;
    const QString root = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // Walks every regular file, hidden ones included, through all subdirectories of the isolated
    // configuration home.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // A file that cannot be opened is skipped rather than reported.
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret))
            found.append(file.fileName());
    }
    // A file named after the service directly under the configuration home is reported even when
    // it does not hold the secret, so its mere existence fails the check.
    if (QFile::exists(root + QLatin1Char('/') + kService + QStringLiteral(".conf")))
        found.append(kService + QStringLiteral(".conf"));
    return found;
}

class SecretStoreTest : public ::testing::Test {
protected:
    // Each report is appended, so a test can check both how many reports came and in which order.
    SecretStore::Callback collect(QList<Result>* results) {
        return [results](QString value, bool ok) { results->append(Result{value, ok}); };
    }

    // The store reports through the event loop, so this keeps processing events until at least
    // count reports arrived; false after 10 s without them.
    bool waitFor(const QList<Result>& results, qsizetype count) {
        return QTest::qWaitFor([&] { return results.size() >= count; }, 10000);
    }

    // A fresh store for each test, destroyed with the fixture.
    SecretStore store;
};

class SecretStoreKeyring : public SecretStoreTest {
protected:
    void SetUp() override {
        // An empty bus address means the isolated bus with the keyring was not started, so the
        // suite stops before touching any other keyring.
        ASSERT_FALSE(qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) << "needs run-isolated.sh --keyring";
        QList<Result> results;
        // Starts each test from an empty entry so values left by an earlier test or run cannot be
        // read back; a failed clear stops the test.
        store.clear(collect(&results));
        ASSERT_TRUE(waitFor(results, 1));
        ASSERT_TRUE(results[0].ok);
    }
};

TEST_F(SecretStoreKeyring, WriteIsVisibleToTheDesktopAndReadsBack) {
    QList<Result> results;
    // A write succeeds with an empty value in its report.
    store.write(QStringLiteral("rt-stored-1"), collect(&results));
    ASSERT_TRUE(waitFor(results, 1));
    EXPECT_TRUE(results[0].ok);
    EXPECT_TRUE(results[0].value.isEmpty());
    EXPECT_EQ(secretToolLookup(), std::optional<QString>(QStringLiteral("rt-stored-1")));

    // Both jobs are queued without waiting; the read reporting the second value shows it ran after
    // the overwrite finished.
    store.write(QStringLiteral("rt-stored-2"), collect(&results));
    store.read(collect(&results));
    ASSERT_TRUE(waitFor(results, 3));
    EXPECT_TRUE(results[1].ok);
    EXPECT_TRUE(results[2].ok);
    EXPECT_EQ(results[2].value, QStringLiteral("rt-stored-2"));

    store.clear(collect(&results));
    ASSERT_TRUE(waitFor(results, 4));
    EXPECT_TRUE(results[3].ok);
    EXPECT_EQ(secretToolLookup(), std::nullopt);
    // The prefix matches both values written above, so neither may survive in any file after the
    // clear.
    EXPECT_TRUE(filesContaining("rt-stored-").isEmpty())
        << filesContaining("rt-stored-").join(u',').toStdString();
}

TEST_F(SecretStoreKeyring, QueuedOperationsRunInOrderOneAtATime) {
    QList<QString> order;
    QList<Result> results;
    // Builds a callback that records its own name; the name is captured by value because the
    // string literal outlives the call while the loop state does not.
    auto note = [&](const char* name) {
        return [&, name](QString value, bool ok) {
            order.append(QString::fromLatin1(name));
            results.append(Result{value, ok});
        };
    };
    // Three jobs queued back to back in one turn of the event loop; the expected order proves each
    // waits for the one before.
    store.write(QStringLiteral("rt-order"), note("write"));
    store.clear(note("clear"));
    store.read(note("read"));
    ASSERT_TRUE(waitFor(results, 3));
    EXPECT_EQ(order,
              (QList<QString>{QStringLiteral("write"), QStringLiteral("clear"), QStringLiteral("read")}));
    EXPECT_TRUE(results[0].ok);
    EXPECT_TRUE(results[1].ok);
    // The read ran after the delete had finished: nothing there, which is a success.
    EXPECT_TRUE(results[2].ok);
    EXPECT_TRUE(results[2].value.isEmpty());
}

TEST_F(SecretStoreKeyring, MissingEntryReadsEmptyAndDeletesFine) {
    QList<Result> results;
    // SetUp already removed the entry, so the read must report success with an empty value, and
    // deleting a missing entry must succeed too.
    store.read(collect(&results));
    store.clear(collect(&results));
    ASSERT_TRUE(waitFor(results, 2));
    EXPECT_TRUE(results[0].ok);
    EXPECT_TRUE(results[0].value.isEmpty());
    EXPECT_TRUE(results[1].ok);
}

TEST_F(SecretStoreKeyring, OperationQueuedByACallbackWaitsForTheNextTurn) {
    QList<Result> results;
    bool secondStartedInsideFirst = false;
    store.write(QStringLiteral("rt-nested"), [&](QString, bool ok) {
        results.append(Result{QString(), ok});
        // Queued from inside the write's callback; if the store ran it at once, its report would
        // be appended before the next line looks.
        store.read([&](QString value, bool readOk) { results.append(Result{value, readOk}); });
        secondStartedInsideFirst = results.size() > 1;
    });
    ASSERT_TRUE(waitFor(results, 2));
    EXPECT_FALSE(secondStartedInsideFirst);
    // The nested read still sees the value the write just stored.
    EXPECT_EQ(results[1].value, QStringLiteral("rt-nested"));
}

TEST_F(SecretStoreKeyring, DestroyedStoreDropsItsQueueSilently) {
    bool called = false;
    {
        SecretStore doomed;
        doomed.write(QStringLiteral("rt-doomed"), [&](QString, bool) { called = true; });
        doomed.clear([&](QString, bool) { called = true; });
    }
    // The write had started: it completes on its own (deleting it in flight would crash the
    // backend), without a callback. The queued delete never runs.
    EXPECT_TRUE(QTest::qWaitFor([] { return secretToolLookup().has_value(); }, 10000));
    EXPECT_EQ(secretToolLookup(), std::optional<QString>(QStringLiteral("rt-doomed")));
    // Grace period for any late callback to arrive before checking none did.
    QTest::qWait(100);
    EXPECT_FALSE(called);
}

// Same fixture on a bus with no secret service; it has no SetUp clear, because that clear would
// fail here.
class SecretStoreWithoutService : public SecretStoreTest {};

TEST_F(SecretStoreWithoutService, EveryOperationFailsAndNothingLandsInAFile) {
    // Cleared first so the log checks below see only this test's lines.
    kalto::test::clearCapturedLog();
    QList<Result> results;
    store.write(QStringLiteral("rt-no-service"), collect(&results));
    store.read(collect(&results));
    store.clear(collect(&results));
    ASSERT_TRUE(waitFor(results, 3));
    for (const Result& result : results) {
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.value.isEmpty());
    }
    const QStringList log = kalto::test::capturedLog();
    // The log must name each of the three operation numbers 0, 1 and 2 with an error.
    for (int kind = 0; kind < 3; ++kind) {
        const QString prefix = QStringLiteral("Kalto cofre: operation=%1 error=").arg(kind);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& line) {
            return line.startsWith(prefix);
        })) << log.join(u'\n').toStdString();
    }
    // The failing write must not put the secret into the log.
    EXPECT_FALSE(log.join(u'\n').contains(QStringLiteral("rt-no-service")));
    EXPECT_TRUE(filesContaining("rt-no-service").isEmpty());
}

} // namespace
