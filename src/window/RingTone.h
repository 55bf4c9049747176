#pragma once

#include <QObject>

#include <atomic>
#include <memory>

class QThread;

namespace kalto::linux_app {

class RingPlayer;

// The incoming call's ring tone, looped until stopped. Its object name is "ringTone" and its
// `playing` property says whether it should sound; the sound itself is made on a thread of its
// own. GUI thread only: every call returns at once, whatever the sound server does.
class RingTone : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)

public:
    explicit RingTone(QObject* parent);
    // Silences the tone and ends its thread, waiting a moment at most (endSoundThread).
    ~RingTone() override;

    // From the tone's beginning, on the default output of this moment, also when it is sounding
    // already.
    void play();
    void stop();
    bool isPlaying() const { return playing; }

    // Silences the tone for good and lets its thread end; later plays do nothing. Returns at once.
    void shutDown();

signals:
    void playingChanged();

private:
    void post(bool sound);
    void setPlaying(bool on);

    QThread* thread;
    // Lives on `thread`.
    RingPlayer* player;
    // The latest request posted: the sound thread skips the ones overtaken while it was blocked.
    std::shared_ptr<std::atomic<int>> latest;
    bool playing = false;
    bool closed = false;
};

} // namespace kalto::linux_app
