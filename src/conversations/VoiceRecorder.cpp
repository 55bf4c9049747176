#include "VoiceRecorder.h"

#include <QAudioInput>
#include <QMediaCaptureSession>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <memory>
#include <utility>

namespace kalto::linux_app {

namespace {

// Runs `call` with the owner on its own thread, unless the owner is gone by then.
template <typename Call> void back(const QPointer<VoiceRecorder>& owner, Call call) {
    QMetaObject::invokeMethod(
        owner.data(),
        [owner, call] {
            if (owner)
                call(*owner);
        },
        Qt::QueuedConnection);
}

// What the recorder reports now; its state only when `withState` (a location can change before
// the recorder has left its stopped state).
void snapshot(QMediaRecorder* recorder, const QPointer<VoiceRecorder>& owner, bool withState) {
    back(owner, [state = recorder->recorderState(), location = recorder->actualLocation(),
                 error = recorder->error(), format = recorder->mediaFormat(),
                 withState](VoiceRecorder& to) { to.report(withState, state, location, error, format); });
}

// How long a recording waits for its first sound before it starts over, and how many times it may;
// a backend that records but never reports a duration must not be started over for ever.
constexpr int kFirstSoundMs = 1500;
constexpr int kMostStartsOver = 4;

// The media thread's side: made there at the first recording, used only there.
//
// Qt's GStreamer recorder can leave a recording silent on a busy machine, and nothing reports it:
// - the PulseAudio source takes a renegotiation request that comes before its stream has started
//   as one it already served, and the recorder links its encoder, which sends one, right after
//   the microphone starts: the source then never negotiates;
// - a source that already sends sound while the encoder is being linked is refused by the encoder's
//   parts not yet started, and stops for good.
// A recording that hears nothing for a while therefore starts over, unseen by the owner, with a new
// capture session and microphone.
class Capture : public QObject {
public:
    explicit Capture(VoiceRecorder* owner) : owner(owner) {}

    void record(const QAudioDevice& microphone, const QMediaFormat& format, const QUrl& target) {
        if (!recorder)
            makeRecorder();
        this->microphone = microphone;
        this->format = format;
        this->target = target;
        attempt = 0;
        stopping = startingOver = false;
        begin();
    }

    void stop() {
        if (!recorder)
            return;
        stopping = true;
        firstSound->stop();
        recorder->stop();
    }

    // Lets the microphone go; the recorder finishes its file.
    void detachInput() {
        if (!session)
            return;
        firstSound->stop();
        session->setAudioInput(nullptr);
        delete std::exchange(input, nullptr);
    }

private:
    void makeRecorder() {
        recorder = new QMediaRecorder(this);
        firstSound = new QTimer(this);
        firstSound->setSingleShot(true);
        firstSound->setInterval(kFirstSoundMs);
        connect(firstSound, &QTimer::timeout, this, &Capture::startOver);

        connect(recorder, &QMediaRecorder::durationChanged, this, [this](qint64 ms) {
            if (ms > 0)
                firstSound->stop();
            back(owner, [ms](VoiceRecorder& to) { emit to.durationChanged(ms); });
        });
        connect(recorder, &QMediaRecorder::actualLocationChanged, this,
                [this] { snapshot(recorder, owner, false); });
        connect(recorder, &QMediaRecorder::recorderStateChanged, this, [this](QMediaRecorder::RecorderState state) {
            if (state == QMediaRecorder::StoppedState && std::exchange(startingOver, false) && !stopping) {
                ++attempt;
                begin();
                return;
            }
            snapshot(recorder, owner, true);
        });
        connect(recorder, &QMediaRecorder::errorOccurred, this, [this] {
            stopping = true;
            snapshot(recorder, owner, true);
            back(owner, [](VoiceRecorder& to) { emit to.errorOccurred(); });
        });
    }

    // A new capture session with its own microphone input, and the recorder on it at once.
    void begin() {
        if (session) {
            session->setRecorder(nullptr);
            session->setAudioInput(nullptr);
            delete session;
        }
        delete std::exchange(input, nullptr);
        session = new QMediaCaptureSession(this);
        input = new QAudioInput(microphone, this);
        session->setAudioInput(input);
        session->setRecorder(recorder);
        recorder->setMediaFormat(format);
        recorder->setAudioChannelCount(1);
        recorder->setOutputLocation(target);
        recorder->record();
        if (recorder->recorderState() == QMediaRecorder::RecordingState)
            firstSound->start();
        else // a start that failed at once reports no change of state: say that it stopped
            snapshot(recorder, owner, true);
    }

    void startOver() {
        if (stopping || !input || recorder->recorderState() != QMediaRecorder::RecordingState ||
            attempt >= kMostStartsOver)
            return;
        qWarning("Kalto recorder: no sound from the microphone after %d ms; starting over (%d)", kFirstSoundMs,
                 attempt + 1);
        startingOver = true;
        recorder->stop();
    }

    const QPointer<VoiceRecorder> owner;
    QMediaRecorder* recorder = nullptr;
    QMediaCaptureSession* session = nullptr;
    QAudioInput* input = nullptr;
    QAudioDevice microphone;
    QMediaFormat format;
    QUrl target;
    // Until the recorder reports a duration above zero.
    QTimer* firstSound = nullptr;
    int attempt = 0;
    bool stopping = false;
    bool startingOver = false;
};

} // namespace

VoiceRecorder::VoiceRecorder(QObject* parent) : QObject(parent), thread(new QThread), worker(new Capture(this)) {
    thread->setObjectName(QStringLiteral("kalto-recorder"));
    worker->moveToThread(thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
}

VoiceRecorder::~VoiceRecorder() {
    stop();
    thread->quit();
    if (thread->wait(5000)) {
        delete thread;
        return;
    }
    qWarning("Kalto recorder: the media thread did not end; left to end with the program");
}

void VoiceRecorder::record(const QAudioDevice& microphone, const QMediaFormat& chosen, const QUrl& target) {
    // Recording from now on: a second start must wait for this one to report that it stopped.
    state = QMediaRecorder::RecordingState;
    lastError = QMediaRecorder::NoError;
    location = QUrl();
    format = chosen;
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture, [capture, microphone, chosen, target] { capture->record(microphone, chosen, target); },
        Qt::QueuedConnection);
}

void VoiceRecorder::stop() {
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture, [capture] { capture->stop(); }, Qt::QueuedConnection);
}

void VoiceRecorder::detachInput() {
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture, [capture] { capture->detachInput(); }, Qt::QueuedConnection);
}

bool VoiceRecorder::settle(int timeoutMs) {
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        worker, [done] { done->release(); }, Qt::QueuedConnection);
    return done->tryAcquire(1, timeoutMs);
}

void VoiceRecorder::report(bool withState, QMediaRecorder::RecorderState newState, const QUrl& newLocation,
                           QMediaRecorder::Error newError, const QMediaFormat& newFormat) {
    if (!newLocation.isEmpty())
        location = newLocation;
    lastError = newError;
    format = newFormat;
    if (!withState)
        return;
    const bool changed = newState != state;
    state = newState;
    if (changed)
        emit recorderStateChanged(newState);
}

} // namespace kalto::linux_app
