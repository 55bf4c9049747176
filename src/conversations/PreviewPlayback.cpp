#include "PreviewPlayback.h"

#include "SoundThread.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace kalto::linux_app {

namespace {

// How long a call may wait on the sound thread before the next one goes to a fresh thread.
constexpr int kHeldMs = 3000;

} // namespace

PreviewPlayback::PreviewPlayback(QObject* parent) : QObject(parent) {}

PreviewPlayback::~PreviewPlayback() {
    // Silenced before it goes with its thread; none is made for that.
    if (media)
        media->post([context = media->context()] {
            if (auto* player = context->findChild<QMediaPlayer*>())
                player->stop();
        });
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
    return !media || media->settle(timeoutMs);
}

void PreviewPlayback::post(std::function<void(QMediaPlayer&)> call) {
    if (media && media->heldFor(kHeldMs)) {
        // Its player goes with it, and what was posted there stays silent should the server answer
        // after all; a preview sets its source before each play.
        *stale = true;
        media->abandon();
        media.reset();
    }
    if (!media) {
        media = std::make_unique<SoundThread>(QStringLiteral("kalto-preview"));
        stale = std::make_shared<std::atomic<bool>>(false);
    }
    QObject* context = media->context();
    media->post([context, stale = stale, call = std::move(call)] {
        if (*stale)
            return;
        auto* player = context->findChild<QMediaPlayer*>();
        if (!player) {
            waitForSoundBackend();
            player = new QMediaPlayer(context);
            player->setAudioOutput(new QAudioOutput(context));
        }
        call(*player);
    });
}

} // namespace kalto::linux_app
