#pragma once

#include <QAudioDevice>
#include <QObject>
#include <QString>

class QThread;

namespace kalto::linux_app {

// The voice-message recorder on a media thread of its own: the microphone's stream and the Ogg/Opus
// writer live there, so a sound server that blocks while a stream opens or closes never holds the
// window. The calls return at once and run in order on the media thread; what the recording
// reports comes back as signals. GUI thread only.
//
// The microphone's samples go straight into the file as they arrive, however late the first of
// them comes (a headset switching profiles, a loaded machine): a slow stream is waited for, never
// started again.
class VoiceRecorder : public QObject {
    Q_OBJECT

public:
    explicit VoiceRecorder(QObject* parent = nullptr);
    // Waits a few seconds for the media thread; one still blocked in the sound server is left to
    // end with the process rather than ended by force.
    ~VoiceRecorder() override;

    // A new recording of `microphone`, mono, written as Ogg/Opus to `path` from its first sound on
    // (no sound, no file), of `longestMs` at the most.
    void record(const QAudioDevice& microphone, const QString& path, qint64 longestMs);
    // Ends the recording with everything the microphone gave until now, which a stream with a long
    // latency still owes for a moment, then lets the microphone go.
    void stop();
    // Ends the recording now and lets the microphone go; what it owes is not waited for.
    void cancel();

    // From the call to record until the recording reports that it ended.
    bool isRecording() const { return recording; }
    // The file of the last recording.
    QString outputPath() const { return path; }
    // The last recording ended by a fault of the microphone's stream or of its file.
    bool failed() const { return fault; }

    // True once every call made so far has run on the media thread, within `timeoutMs`.
    bool settle(int timeoutMs);

    // From the media thread (internal): the recording ended.
    void finished(bool failed);

signals:
    // The length of the sound written so far.
    void durationChanged(qint64 elapsedMs);
    // Sent before `stopped` when the recording ended by a fault.
    void errorOccurred();
    void stopped();

private:
    QThread* thread;
    // Lives on `thread`; owns the microphone's stream and the file being written.
    QObject* worker;
    bool recording = false;
    bool fault = false;
    QString path;
};

} // namespace kalto::linux_app
