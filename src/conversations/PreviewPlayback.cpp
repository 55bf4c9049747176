#include "PreviewPlayback.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QSemaphore>
#include <QThread>
#include <QUrl>
#include <QtDebug>

#include <memory>

namespace kalto::linux_app {

PreviewPlayback::PreviewPlayback(QObject* parent)
    : QObject(parent), thread(new QThread), worker(new QObject) {
    thread->setObjectName(QStringLiteral("kalto-preview"));
    worker->moveToThread(thread);
    // The player goes on the thread it lives on.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
}

PreviewPlayback::~PreviewPlayback() {
    post([](QMediaPlayer& player) { player.stop(); });
    thread->quit();
    if (thread->wait(5000)) {
        delete thread;
        return;
    }
    qWarning("Kalto preview: the media thread did not end; left to end with the program");
}

void PreviewPlayback::setSource(const QUrl& source) {
    post([source](QMediaPlayer& player) { player.setSource(source); });
}

void PreviewPlayback::play() {
    post([](QMediaPlayer& player) { player.play(); });
}

void PreviewPlayback::stop() {
    post([](QMediaPlayer& player) { player.stop(); });
}

bool PreviewPlayback::settle(int timeoutMs) {
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        worker, [done] { done->release(); }, Qt::QueuedConnection);
    return done->tryAcquire(1, timeoutMs);
}

void PreviewPlayback::post(std::function<void(QMediaPlayer&)> call) {
    QObject* owner = worker;
    QMetaObject::invokeMethod(
        owner,
        [owner, call = std::move(call)] {
            auto* player = owner->findChild<QMediaPlayer*>();
            if (!player) {
                player = new QMediaPlayer(owner);
                player->setAudioOutput(new QAudioOutput(owner));
            }
            call(*player);
        },
        Qt::QueuedConnection);
}

} // namespace kalto::linux_app
