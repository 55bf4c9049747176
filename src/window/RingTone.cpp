#include "RingTone.h"

#include <QSoundEffect>
#include <QUrl>

namespace kalto::linux_app {

RingTone::RingTone(QObject* parent) : QObject(parent), effect(new QSoundEffect(this)) {
    effect->setSource(QUrl(QStringLiteral("qrc:/kalto/ring.wav")));
    effect->setLoopCount(QSoundEffect::Infinite);
}

void RingTone::play() {
    effect->play();
}

void RingTone::stop() {
    effect->stop();
}

bool RingTone::isPlaying() const {
    return effect->isPlaying();
}

} // namespace kalto::linux_app
