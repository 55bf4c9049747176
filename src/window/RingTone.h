#pragma once

#include <QObject>

#include <atomic>
#include <memory>

class QTimer;

namespace kalto::linux_app {

class RingPlayer;
class SoundThread;

// The incoming call's ring tone, looped until stopped. Its object name is "ringTone" and its
// `playing` property says whether it should sound; the sound itself is made on a thread of its
// own. GUI thread only: every call returns at once, whatever the sound server does.
class RingTone : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)

public:
    explicit RingTone(QObject* parent);
    // Silences the tone and ends its thread, waiting a moment at most; one held by the sound server
    // is left behind.
    ~RingTone() override;

    // From the tone's beginning, on the default output of this moment, also when it is sounding
    // already.
    void play();
    void stop();
    bool isPlaying() const { return playing; }

    // Silences the tone for good; later plays do nothing. Returns at once.
    void shutDown();

signals:
    void playingChanged();

private:
    void post(bool sound);
    // Leaves the tone's thread behind when a call has held it for `ms`; the next post makes a fresh
    // one. True when it did.
    bool leaveIfHeld(int ms);
    void setPlaying(bool on);

    // Made at the first ring; its player lives there.
    std::unique_ptr<SoundThread> media;
    RingPlayer* player = nullptr;
    // The latest request posted: a sound thread skips the ones overtaken while it was held.
    std::shared_ptr<std::atomic<int>> latest;
    // While the tone should sound: a thread held for good is replaced.
    QTimer* watch;
    bool playing = false;
    bool closed = false;
};

} // namespace kalto::linux_app
