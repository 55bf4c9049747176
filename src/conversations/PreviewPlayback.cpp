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
    // Silenced before it goes with its thread; one held already is left as it is.
    if (media && !media->heldFor(kHeldMs))
        stop();
}

// Stopping or emptying makes no player: a player not made yet has nothing to stop, and making one
// sets up the whole sound backend.
void PreviewPlayback::setSource(const QUrl& source) {
    post([source](QMediaPlayer& player) { player.setSource(source); }, !source.isEmpty());
}

void PreviewPlayback::play() {
    post([](QMediaPlayer& player) { player.play(); }, true);
}

void PreviewPlayback::stop() {
    post([](QMediaPlayer& player) { player.stop(); }, false);
}

bool PreviewPlayback::settle(int timeoutMs) {
    return !media || media->settle(timeoutMs);
}

void PreviewPlayback::post(std::function<void(QMediaPlayer&)> call, bool makesPlayer) {
    if (media && media->heldFor(kHeldMs)) {
        // Its player goes with it, and what was posted there stays silent should the server answer
        // after all; a preview sets its source before each play.
        *stale = true;
        media->abandon();
        media.reset();
    }
    // Nor a thread.
    if (!media && !makesPlayer)
        return;
    if (!media) {
        media = std::make_unique<SoundThread>(QStringLiteral("kalto-preview"));
        stale = std::make_shared<std::atomic<bool>>(false);
    }
    QObject* context = media->context();
    media->post([context, stale = stale, makesPlayer, call = std::move(call)] {
        if (*stale)
            return;
        auto* player = context->findChild<QMediaPlayer*>();
        if (!player && !makesPlayer)
            return;
        if (!player) {
            waitForSoundBackend();
            player = new QMediaPlayer(context);
            player->setAudioOutput(new QAudioOutput(context));
        }
        call(*player);
    });
}

} // namespace kalto::linux_app
