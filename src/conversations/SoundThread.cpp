#include "SoundThread.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QtDebug>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kalto::linux_app {

namespace {

// Threads left behind that have not ended yet.
std::atomic<int> leftRunning{0};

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
    ++leftRunning;
    auto counted = std::make_shared<std::atomic<bool>>(true);
    const auto ended = [counted] {
        if (counted->exchange(false))
            --leftRunning;
    };
    // Direct: counted on the thread itself as it ends, whether or not the window's loop still runs.
    QObject::connect(thread, &QThread::finished, thread, ended, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // It may have ended before the connections.
    if (thread->isFinished()) {
        ended();
        thread->deleteLater();
    }
}

bool soundThreadLeftBlocked() {
    return leftRunning > 0;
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

// In order: the calls posted before still run (a player is stopped before it goes).
void SoundThread::quitAfterPosted() {
    QMetaObject::invokeMethod(
        root, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
}

bool SoundThread::settle(int timeoutMs) {
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        root, [done] { done->release(); }, Qt::QueuedConnection);
    return done->tryAcquire(1, timeoutMs);
}

} // namespace kalto::linux_app
