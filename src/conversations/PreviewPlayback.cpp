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
//
// Each preview loads its file afresh, the same file too, for which QMediaPlayer would keep its
// stream: GStreamer's pulsesink restarts a kept stream from a clock it reads while the server hangs,
// gets garbage, and writes the sound minutes ahead of what the server plays, so the stream stays
// silent, its position still, after the server answers. A new stream waits for the server instead,
// holding the thread.
void PreviewPlayback::setSource(const QUrl& source) {
    post(
        [source](QMediaPlayer& player) {
            if (!source.isEmpty())
                player.setSource(QUrl());
            player.setSource(source);
        },
        !source.isEmpty());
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
