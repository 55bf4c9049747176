#include "SoundThread.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kalto::linux_app {

namespace {

// Threads left behind, until they are deleted. GUI thread only.
QList<QThread*> leftBehind;

std::mutex backendLock;
std::condition_variable backendChanged;
// Under backendLock.
enum class Backend { None, SettingUp, Ready, Ended } backend = Backend::None;
QThread* backendThread = nullptr;
QObject* backendRoot = nullptr;

} // namespace

bool endSoundThread(QThread* thread) {
    if (thread->wait(kSoundThreadMomentMs)) {
        delete thread;
        return true;
    }
    leaveSoundThread(thread);
    return false;
}

void leaveSoundThread(QThread* thread) {
    qWarning("Kalto sound: %s is held by the sound server; left to end when it answers",
             qPrintable(thread->objectName()));
    leftBehind.append(thread);
    QObject::connect(thread, &QObject::destroyed, [thread] { leftBehind.removeOne(thread); });
    // Deleted by the window's loop once it has ended; ~QThread waits for the end of its finish.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
}

// Finished counts only once the thread has done all it does as it ends (its deferred deletes
// among them), not when it reports finished, which comes before: the audio library must not be
// torn down under it.
bool soundThreadLeftBlocked() {
    return std::any_of(leftBehind.cbegin(), leftBehind.cend(),
                       [](const QThread* thread) { return !thread->isFinished(); });
}

void waitForSoundBackend() {
    std::unique_lock lock(backendLock);
    if (backend == Backend::None) {
        backend = Backend::SettingUp;
        backendThread = new QThread;
        backendThread->setObjectName(QStringLiteral("kalto-sound"));
        // Ended from the program's main thread, which owns it.
        if (QCoreApplication* application = QCoreApplication::instance())
            backendThread->moveToThread(application->thread());
        backendRoot = new QObject;
        backendRoot->moveToThread(backendThread);
        QObject::connect(backendThread, &QThread::finished, backendRoot, &QObject::deleteLater);
        backendThread->start();
        QMetaObject::invokeMethod(
            backendRoot,
            [] {
                // The first use sets the backend up here, and its later work comes here too.
                QMediaDevices::defaultAudioOutput();
                const std::lock_guard ready(backendLock);
                if (backend == Backend::SettingUp)
                    backend = Backend::Ready;
                backendChanged.notify_all();
            },
            Qt::QueuedConnection);
        qAddPostRoutine(endSoundBackend);
    }
    // Once ended, a sound thread that still comes waits for good: it is one being left behind.
    backendChanged.wait(lock, [] { return backend == Backend::Ready; });
}

void endSoundBackend() {
    QThread* thread = nullptr;
    bool settingUp = false;
    {
        const std::lock_guard lock(backendLock);
        if (backendThread == nullptr)
            return;
        settingUp = backend == Backend::SettingUp;
        backend = Backend::Ended;
        thread = std::exchange(backendThread, nullptr);
        // In order, after the setting up should it still be on its way.
        QMetaObject::invokeMethod(
            std::exchange(backendRoot, nullptr), [] { QThread::currentThread()->quit(); },
            Qt::QueuedConnection);
    }
    // Still waiting for the server to answer its first call: not waited for at all.
    if (settingUp)
        leaveSoundThread(thread);
    else
        endSoundThread(thread);
}

void endSoundOrExit(int status) {
    endSoundBackend();
    if (soundThreadLeftBlocked()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // Ended after the window's loop, which would have deleted them.
    while (!leftBehind.isEmpty())
        delete leftBehind.takeFirst();
}

SoundThread::SoundThread(const QString& name) : thread(new QThread), root(new QObject) {
    thread->setObjectName(name);
    root->moveToThread(thread);
    // What works there goes with the thread, on the thread.
    QObject::connect(thread, &QThread::finished, root, &QObject::deleteLater);
    thread->start();
}

SoundThread::~SoundThread() {
    if (left)
        return;
    // Whatever the server holds it in, it will not end within a moment.
    if (heldFor(kSoundThreadMomentMs)) {
        abandon();
        return;
    }
    quitAfterPosted();
    endSoundThread(thread);
}

void SoundThread::post(std::function<void()> call) {
    ++posted;
    QElapsedTimer since;
    since.start();
    pending.append(since);
    QMetaObject::invokeMethod(
        root,
        [call = std::move(call), returned = returned] {
            call();
            ++*returned;
        },
        Qt::QueuedConnection);
}

bool SoundThread::heldFor(int ms) {
    // The oldest calls first: what has returned is no longer pending.
    const int outstanding = posted - returned->load();
    while (pending.size() > outstanding)
        pending.removeFirst();
    return !pending.isEmpty() && pending.first().elapsed() >= ms;
}

void SoundThread::abandon() {
    if (left)
        return;
    left = true;
    quitAfterPosted();
    leaveSoundThread(thread);
}

// In order: the calls posted before still run (a player is stopped before it goes). What works on
// the thread goes here, inside its loop, never as a deferred delete at its finish: Qt's PulseAudio
// stream runs the thread's events as it is destroyed, and there they would include the deferred
// delete of `root`, which would destroy the same objects a second time.
void SoundThread::quitAfterPosted() {
    QMetaObject::invokeMethod(
        root,
        [root = root] {
            while (QObject* child = root->findChild<QObject*>(QString(), Qt::FindDirectChildrenOnly))
                delete child;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
}

bool SoundThread::settle(int timeoutMs) {
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        root, [done] { done->release(); }, Qt::QueuedConnection);
    return done->tryAcquire(1, timeoutMs);
}

} // namespace kalto::linux_app
