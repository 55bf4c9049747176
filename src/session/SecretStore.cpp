#include "SecretStore.h"

#include "kalto_build_config.h"

#include <QtGlobal>
#include <qt6keychain/keychain.h>

#include <utility>

namespace kalto::linux_app {

namespace {
const QString kEntryKey = QStringLiteral("oauth-refresh-token");
} // namespace

SecretStore::SecretStore(QObject* parent) : QObject(parent) {}

SecretStore::~SecretStore() {
    // The Secret Service backend calls back into its job when the D-Bus answer comes, even after
    // the job was deleted; a job deleted in flight therefore crashes the program later. Let it
    // finish without us: it deletes itself when done, and its callback is dropped.
    if (running) {
        running->disconnect(this);
        running->setParent(nullptr);
    }
}

void SecretStore::write(const QString& value, Callback callback) {
    queue.append(Operation{Write, value, std::move(callback)});
    next();
}

void SecretStore::read(Callback callback) {
    queue.append(Operation{Read, QString(), std::move(callback)});
    next();
}

void SecretStore::clear(Callback callback) {
    queue.append(Operation{Clear, QString(), std::move(callback)});
    next();
}

void SecretStore::next() {
    if (busy || queue.isEmpty())
        return;
    busy = true;
    Operation operation = queue.takeFirst();

    const QString service = QString::fromUtf8(build::kApplicationId);
    QKeychain::Job* job = nullptr;
    switch (operation.kind) {
    case Write: {
        auto* writeJob = new QKeychain::WritePasswordJob(service, this);
        writeJob->setTextData(operation.value);
        job = writeJob;
        break;
    }
    case Clear:
        job = new QKeychain::DeletePasswordJob(service, this);
        break;
    default:
        job = new QKeychain::ReadPasswordJob(service, this);
        break;
    }
    job->setKey(kEntryKey);
    // Without a usable secret service the operation must fail rather than write the token to a file.
    job->setInsecureFallback(false);

    connect(
        job, &QKeychain::Job::finished, this,
        [this, kind = operation.kind, callback = std::move(operation.callback)](QKeychain::Job* finished) {
            const QKeychain::Error error = finished->error();
            QString value;
            if (kind == Read && error == QKeychain::NoError)
                value = static_cast<QKeychain::ReadPasswordJob*>(finished)->textData();
            const bool failed =
                error != QKeychain::NoError && (kind == Write || error != QKeychain::EntryNotFound);
            if (failed)
                qWarning("Kalto cofre: operation=%d error=%d", kind, static_cast<int>(error));
            if (callback)
                callback(failed ? QString() : value, !failed);
            running = nullptr;
            busy = false;
            next();
        });
    running = job;
    job->start();
}

} // namespace kalto::linux_app
