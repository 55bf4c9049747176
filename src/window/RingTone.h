#pragma once

#include <QObject>

class QSoundEffect;

namespace kalto::linux_app {

// The incoming call's ring tone, looped until stopped. GUI thread only.
class RingTone : public QObject {
public:
    explicit RingTone(QObject* parent);

    void play();
    void stop();
    bool isPlaying() const;

private:
    QSoundEffect* effect;
};

} // namespace kalto::linux_app
