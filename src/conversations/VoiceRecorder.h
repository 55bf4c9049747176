#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QTimer;

namespace kalto::linux_app {

class SoundThread;

// The voice-message recorder. The default microphone's stream and the Ogg/Opus writer live on a
// sound thread of their own (SoundThread), device lookup included, so a sound server that blocks
// never holds the window. The calls return at once; what a recording reports comes back as
// signals. GUI thread only.
//
// The microphone's samples go straight into the file as they arrive, however late the first of
// them comes (a headset switching profiles, a loaded machine): a slow stream is waited for, never
// started again. After a stop, the sound the stream still owes is waited for while it keeps coming;
// a stream that goes quiet before giving it all ends the recording cut short. A stream the server
// has not opened within a few seconds, or a stop the sound thread has not finished within a few
// seconds of its longest wait, ends the recording with a fault: the thread is then left behind and
// the next recording gets a fresh one.
class VoiceRecorder : public QObject {
    Q_OBJECT

public:
    // Cut: the stream stopped giving sound before it gave all it owed a stop (a sound server that
    // hangs); the file holds what it gave.
    enum class Fault { None, NoMicrophone, Failed, Cut };
    Q_ENUM(Fault)

    explicit VoiceRecorder(QObject* parent = nullptr);
    // Lets the microphone go, waiting a moment at most for the sound thread.
    ~VoiceRecorder() override;

    // A new recording of the default microphone, mono, written as Ogg/Opus to `path` from its first
    // sound on (no sound, no file), of `longestMs` at the most. One stopped before may still be
    // finishing its file beside it. A recording running is cancelled first.
    void record(const QString& path, qint64 longestMs);
    // Ends the running recording at once; its file keeps everything the microphone gave until now,
    // which a stream with a long latency still owes for a moment, and `ended` tells when it is done.
    void stop();
    // Ends the running recording at once and lets the microphone go; it reports nothing more, and
    // its file is removed.
    void cancel();

    // From the call to record until stop, cancel or its end.
    bool isRecording() const { return running != 0; }
    // A recording not cancelled has not reported its end yet.
    bool isFinishing() const { return !takes.isEmpty(); }

    // True once every call made so far has run on the sound thread, within `timeoutMs`.
    bool settle(int timeoutMs);

signals:
    // The length of the sound the running recording has written so far.
    void durationChanged(qint64 elapsedMs);
    // A recording that was not cancelled ended: its file at `path` holds `keptMs` of sound unless
    // `fault` says it failed.
    void ended(const QString& path, kalto::linux_app::VoiceRecorder::Fault fault, qint64 keptMs);

private:
    struct Take {
        QString path;
        // Lives on the sound thread.
        QPointer<QObject> capture;
        // Until the stream opened, then from a stop until the end.
        QTimer* deadline = nullptr;
        bool opened = false;
        bool stopped = false;
    };

    void opened(int id);
    void finished(int id, Fault fault, qint64 keptMs);
    // The sound thread is held: every recording on it ends with a fault, and the next one gets a
    // fresh thread.
    void leaveThread();
    void forget(int id);
    static void dropDeadline(const Take& take);

    std::unique_ptr<SoundThread> media;
    QHash<int, Take> takes;
    int running = 0;
    int lastId = 0;
};

} // namespace kalto::linux_app
