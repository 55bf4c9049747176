#pragma once

#include <QAudioDevice>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QObject>
#include <QUrl>

class QThread;

namespace kalto::linux_app {

// The voice-message recorder on a media thread of its own: the capture session, the microphone
// input and the recorder live there, so a media backend that blocks while it starts or ends a
// recording never holds the window. The calls return at once and run in order on the media
// thread; what the recorder reports comes back as signals, and its state, output location, error
// and format are kept here as last reported. A recording that hears nothing in its first moments
// starts over by itself, unseen here. GUI thread only.
class VoiceRecorder : public QObject {
    Q_OBJECT

public:
    explicit VoiceRecorder(QObject* parent = nullptr);
    // Waits a few seconds for the media thread; one still blocked in the backend is left to end
    // with the process rather than ended by force.
    ~VoiceRecorder() override;

    // A new capture session on `microphone` (the previous one and its input are let go), mono, in
    // `format`, written to `location`.
    void record(const QAudioDevice& microphone, const QMediaFormat& format, const QUrl& location);
    void stop();
    // Lets the microphone go; the recorder finishes its file.
    void detachInput();

    // Counts as recording from the call to record until the recorder reports that it stopped.
    QMediaRecorder::RecorderState recorderState() const { return state; }
    QUrl actualLocation() const { return location; }
    QMediaRecorder::Error error() const { return lastError; }
    QMediaFormat mediaFormat() const { return format; }

    // True once every call made so far has run on the media thread, within `timeoutMs`.
    bool settle(int timeoutMs);

    // From the media thread's reports (internal).
    void report(bool withState, QMediaRecorder::RecorderState newState, const QUrl& newLocation,
                QMediaRecorder::Error newError, const QMediaFormat& newFormat);

signals:
    void durationChanged(qint64 elapsedMs);
    void errorOccurred();
    void recorderStateChanged(QMediaRecorder::RecorderState state);

private:
    QThread* thread;
    // Lives on `thread`; parent of the capture objects.
    QObject* worker;
    QMediaRecorder::RecorderState state = QMediaRecorder::StoppedState;
    QUrl location;
    QMediaRecorder::Error lastError = QMediaRecorder::NoError;
    QMediaFormat format;
};

} // namespace kalto::linux_app
