#pragma once

// The refresh token's entry in the desktop secret service. Jobs run one at a time in the order
// they were asked for; each callback runs once, on the GUI thread, when its job has finished.
// Owned by SessionClient; GUI thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace QKeychain {
class Job;
}

namespace kalto::linux_app {

class SecretStore : public QObject {
    Q_OBJECT

public:
    using Callback = std::function<void(QString value, bool ok)>;

    enum OperationKind : int { Read = 0, Write = 1, Clear = 2 };

    struct Operation {
        int kind = Read;
        QString value;
        Callback callback;
    };

    explicit SecretStore(QObject* parent = nullptr);
    ~SecretStore() override;

    void write(const QString& value, Callback callback);
    void read(Callback callback);
    void clear(Callback callback);

private:
    void next();

    QList<Operation> queue;
    bool busy = false;
    // The job in flight; on destruction it is left to finish on its own (see the destructor).
    QPointer<QKeychain::Job> running;
};

} // namespace kalto::linux_app
