#include "RingTone.h"

#include "PcmLoop.h"

#include <QAudioSink>
#include <QFile>

#include <optional>

namespace kalto::linux_app {

namespace {

const char kSource[] = ":/kalto/ring.wav";

} // namespace

// The tone is read from the program's resources and played through an audio sink on this thread.
// Nothing is made before the first ring, and nothing of it decodes on a thread of its own: Qt's
// sound effect loads its sample on a cache thread that deadlocks the process's exit when the exit
// comes while it still loads, and the media player's start and stop can stall this thread.
RingTone::RingTone(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("ringTone"));
}

void RingTone::play() {
    if (sink == nullptr && !makeSound())
        qWarning("Kalto ring tone: %s cannot be played", kSource);
    if (sink != nullptr) {
        sink->stop();
        loop->close();
        loop->open(QIODevice::ReadOnly);
        sink->start(loop);
    }
    setPlaying(true);
}

void RingTone::stop() {
    if (sink != nullptr) {
        sink->stop();
        loop->close();
    }
    setPlaying(false);
}

bool RingTone::makeSound() {
    QFile file(QString::fromLatin1(kSource));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::optional<PcmSound> sound = readPcmWave(file.readAll());
    if (!sound)
        return false;
    // The default output when the first call rings.
    sink = new QAudioSink(sound->format, this);
    loop = new PcmLoop(std::move(sound->frames), this);
    return true;
}

void RingTone::setPlaying(bool on) {
    if (on == playing)
        return;
    playing = on;
    emit playingChanged();
}

} // namespace kalto::linux_app
