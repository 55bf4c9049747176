#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace kalto::linux_app {

// Qt 6.4's PulseAudio backend waits in the calling thread, with no limit, for the sound server:
// when it first sets itself up (device lists included) and when a stream opens or closes. So every
// sound object lives on a thread of its own, never the window's. A thread that a stalled server
// holds cannot be interrupted: it is left behind, to end when the server answers, and the process
// must then end without the audio library's teardown, which would free what that thread waits on.

// How long quitting or closing a screen waits for a sound thread to end.
constexpr int kSoundThreadMomentMs = 500;

// Waits a moment for `thread`, which has been asked to quit, to end: deleted once it ended,
// otherwise left behind. True when it ended.
bool endSoundThread(QThread* thread);
// Leaves `thread`, which has been asked to quit, to end whenever the server lets it; it is deleted
// then. Returns at once.
void leaveSoundThread(QThread* thread);
// A sound thread left behind is still running: the process must end with std::_Exit.
bool soundThreadLeftBlocked();
// At the process's end, once its own work is done: ends the sound backend's thread, then, while a
// sound thread is still blocked, ends the process with `status` at once, without the audio
// library's teardown, which would free what that thread waits on (or wait for it).
void endSoundOrExit(int status);

// Qt's sound backend belongs to the thread that first uses it: after a failure it connects to the
// server again from that thread's event loop. So it is set up on a thread of the program's own that
// lives to the end, never on a sound thread that may be left behind. Called on a sound thread
// before its first use of sound; waits for as long as setting the backend up takes.
void waitForSoundBackend();
// Ends the backend's thread, waiting a moment at most (endSoundThread); before the process ends,
// and once more as the application object goes.
void endSoundBackend();

// A sound thread that runs the calls posted to it in order and tells when the server holds it.
// GUI thread only.
class SoundThread {
public:
    explicit SoundThread(const QString& name);
    // Ends the thread, waiting a moment at most; one already held is not waited for.
    ~SoundThread();
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;

    // Lives on the thread and goes with it: the parent of whatever works there.
    QObject* context() const { return root; }
    QThread* qthread() const { return thread; }

    void post(std::function<void()> call);
    // A call posted has not returned for longer than `ms`.
    bool heldFor(int ms);
    // Leaves the thread behind at once: it quits after the calls posted so far, whenever the server
    // lets them run. The object is then only good for deletion.
    void abandon();
    // True once every call posted so far has run, within `timeoutMs`.
    bool settle(int timeoutMs);

private:
    void quitAfterPosted();

    QThread* thread;
    QObject* root;
    // Calls returned on the thread, counted there.
    std::shared_ptr<std::atomic<int>> returned = std::make_shared<std::atomic<int>>(0);
    int posted = 0;
    // When each call not known to have returned was posted, oldest first.
    QList<QElapsedTimer> pending;
    bool left = false;
};

} // namespace kalto::linux_app
