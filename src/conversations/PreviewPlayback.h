#pragma once

#include <QObject>

#include <functional>

class QMediaPlayer;
class QThread;
class QUrl;

namespace kalto::linux_app {

// The draft preview's player on a thread of its own. Qt 6.4's GStreamer player can block the
// thread that calls setSource for good (seen about twice in 300 starts under load); that thread is
// never the window's here. Each call returns at once and runs, in order, on the media thread,
// where the player and its audio output are made at the first call. GUI thread only.
class PreviewPlayback : public QObject {
    Q_OBJECT

public:
    explicit PreviewPlayback(QObject* parent = nullptr);
    // Waits a few seconds for the media thread; one still blocked in the backend is left to end
    // with the process rather than ended by force.
    ~PreviewPlayback() override;

    void setSource(const QUrl& source);
    void play();
    void stop();

    // True once every call made so far has run on the media thread, within `timeoutMs`.
    bool settle(int timeoutMs);

private:
    void post(std::function<void(QMediaPlayer&)> call);

    QThread* thread;
    // Lives on `thread`; parent of the player and its audio output.
    QObject* worker;
};

} // namespace kalto::linux_app
