#pragma once

#include <QObject>

class QAudioSink;

namespace kalto::linux_app {

class PcmLoop;

// The incoming call's ring tone, looped until stopped. GUI thread only. Its object name is
// "ringTone" and its `playing` property says whether it sounds.
class RingTone : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)

public:
    explicit RingTone(QObject* parent);

    // From the tone's beginning, also when it is sounding already.
    void play();
    void stop();
    bool isPlaying() const { return playing; }

signals:
    void playingChanged();

private:
    bool makeSound();
    void setPlaying(bool on);

    QAudioSink* sink = nullptr;
    PcmLoop* loop = nullptr;
    bool playing = false;
};

} // namespace kalto::linux_app
