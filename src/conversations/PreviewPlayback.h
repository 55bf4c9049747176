#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

class QMediaPlayer;
class QUrl;

namespace kalto::linux_app {

class SoundThread;

// The draft preview's player on a sound thread of its own (SoundThread), where the player and its
// audio output are made at the first call: setting up Qt's sound backend waits for the sound
// server, and Qt 6.4's GStreamer player can block the thread that calls setSource for good (seen
// about twice in 300 starts under load). Each call returns at once and runs, in order, on the sound
// thread; one that the thread has not run within a few seconds leaves that thread behind, and the
// call goes to a fresh one. GUI thread only.
class PreviewPlayback : public QObject {
    Q_OBJECT

public:
    explicit PreviewPlayback(QObject* parent = nullptr);
    // Stops the player, waiting a moment at most for the sound thread.
    ~PreviewPlayback() override;

    // Loads `source` afresh, the same file too: no stream outlives a preview.
    void setSource(const QUrl& source);
    void play();
    void stop();

    // True once every call made so far has run on the sound thread, within `timeoutMs`.
    bool settle(int timeoutMs);

private:
    void post(std::function<void(QMediaPlayer&)> call, bool makesPlayer);

    std::unique_ptr<SoundThread> media;
    // Set once `media` is left behind.
    std::shared_ptr<std::atomic<bool>> stale;
};

} // namespace kalto::linux_app
