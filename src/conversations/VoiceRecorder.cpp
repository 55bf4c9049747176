#include "VoiceRecorder.h"

#include <QAudioInput>
#include <QMediaCaptureSession>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QtDebug>

#include <memory>

namespace kalto::linux_app {

namespace {

// The media thread's side: made there at the first recording, used only there.
struct Capture : QObject {
    QMediaRecorder* recorder = nullptr;
    QMediaCaptureSession* session = nullptr;
    QAudioInput* input = nullptr;
};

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

void connectReports(Capture* capture, const QPointer<VoiceRecorder>& owner) {
    QMediaRecorder* recorder = capture->recorder;
    QObject::connect(recorder, &QMediaRecorder::durationChanged, capture, [owner](qint64 ms) {
        back(owner, [ms](VoiceRecorder& to) { emit to.durationChanged(ms); });
    });
    QObject::connect(recorder, &QMediaRecorder::actualLocationChanged, capture,
                     [recorder, owner] { snapshot(recorder, owner, false); });
    QObject::connect(recorder, &QMediaRecorder::recorderStateChanged, capture,
                     [recorder, owner] { snapshot(recorder, owner, true); });
    QObject::connect(recorder, &QMediaRecorder::errorOccurred, capture, [recorder, owner] {
        snapshot(recorder, owner, true);
        back(owner, [](VoiceRecorder& to) { emit to.errorOccurred(); });
    });
}

} // namespace

VoiceRecorder::VoiceRecorder(QObject* parent) : QObject(parent), thread(new QThread), worker(new Capture) {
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
    const QPointer<VoiceRecorder> self(this);
    QMetaObject::invokeMethod(
        capture,
        [capture, self, microphone, chosen, target] {
            if (!capture->recorder) {
                capture->recorder = new QMediaRecorder(capture);
                connectReports(capture, self);
            }
            if (capture->session) {
                capture->session->setRecorder(nullptr);
                capture->session->setAudioInput(nullptr);
                delete capture->session;
            }
            delete capture->input;
            capture->input = new QAudioInput(microphone, capture);
            capture->session = new QMediaCaptureSession(capture);
            capture->session->setAudioInput(capture->input);
            capture->session->setRecorder(capture->recorder);
            capture->recorder->setMediaFormat(chosen);
            capture->recorder->setAudioChannelCount(1);
            capture->recorder->setOutputLocation(target);
            capture->recorder->record();
            // A start that failed at once reports no change of state: say that it stopped.
            if (capture->recorder->recorderState() == QMediaRecorder::StoppedState)
                snapshot(capture->recorder, self, true);
        },
        Qt::QueuedConnection);
}

void VoiceRecorder::stop() {
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture,
        [capture] {
            if (capture->recorder)
                capture->recorder->stop();
        },
        Qt::QueuedConnection);
}

void VoiceRecorder::detachInput() {
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture,
        [capture] {
            if (capture->session)
                capture->session->setAudioInput(nullptr);
        },
        Qt::QueuedConnection);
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
