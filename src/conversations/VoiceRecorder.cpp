#include "VoiceRecorder.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QFile>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <opus/opusenc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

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

// How long a stop waits for the sound a stream with a long latency still owes; one whose
// microphone went quiet for good must still end.
constexpr int kTailWaitMs = 3000;
// What a stream may still owe when it counts as having given everything.
constexpr qint64 kTailSlackMs = 20;

// Opus works at 48 kHz, so nothing is resampled twice; a device that cannot give mono 16-bit at that
// rate is taken as it is and mixed down here.
QAudioFormat microphoneFormat(const QAudioDevice& microphone) {
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return microphone.isFormatSupported(format) ? format : microphone.preferredFormat();
}

// The whole frames of `bytes` as mono samples (the channels averaged), taken out of `bytes`.
std::vector<float> takeMono(const QAudioFormat& format, QByteArray& bytes) {
    const int frameBytes = format.bytesPerFrame();
    const int channels = format.channelCount();
    if (frameBytes <= 0 || channels <= 0)
        return {};
    const qsizetype frames = bytes.size() / frameBytes;
    std::vector<float> mono(size_t(frames), 0.0f);
    const char* at = bytes.constData();
    for (qsizetype frame = 0; frame < frames; ++frame) {
        float sum = 0;
        for (int channel = 0; channel < channels; ++channel, at += format.bytesPerSample())
            sum += format.normalizedSampleValue(at);
        mono[size_t(frame)] = sum / float(channels);
    }
    bytes.remove(0, frames * frameBytes);
    return mono;
}

using Clock = std::chrono::steady_clock;

bool faulty(QAudio::Error error) {
    return error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError;
}

// The media thread's side: made with the recorder, used only on the media thread.
//
// Samples are written as they come, the first of them however late: a stream is never torn down
// and opened again, since each new one would need its whole start-up time again. Nothing is
// deleted from inside one of its own signals: a fault reported by the stream, or the last sound a
// stop waited for, ends the recording from a queued call.
class Capture : public QObject {
public:
    explicit Capture(VoiceRecorder* owner) : owner(owner) {
        tailWait->setSingleShot(true);
        connect(tailWait, &QTimer::timeout, this, [this] { end(false); });
    }
    ~Capture() override { close(); }

    void record(const QAudioDevice& microphone, const QString& path, qint64 longestMs) {
        close();
        ++take;
        target = path;
        pending.clear();
        written = 0;
        writeFailed = false;
        owedSamples = -1;
        format = microphoneFormat(microphone);
        longestSamples = longestMs * format.sampleRate() / 1000;
        source = new QAudioSource(microphone, format, this);
        connect(source, &QAudioSource::stateChanged, this, [this] {
            if (faulty(source->error()))
                endSoon(true);
        });
        input = source->start();
        if (!input || faulty(source->error())) {
            qWarning("Kalto recorder: the microphone did not open (%d)", int(source->error()));
            end(true);
            return;
        }
        connect(input, &QIODevice::readyRead, this, [this] { pull(); });
    }

    // Keeps the sound the stream captured until `pressed`, which it may deliver a whole latency
    // later, waiting for it a moment at most.
    void stop(Clock::time_point pressed) {
        if (!source || owedSamples >= 0)
            return;
        // The stream's own clock counts the sound captured so far, delivered or not; the stop
        // counts from the press, however long this thread took to get to it.
        const qint64 sinceMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count();
        const qint64 capturedMs = source->processedUSecs() / 1000 - sinceMs;
        owedSamples = std::min(longestSamples, std::max<qint64>(0, capturedMs) * format.sampleRate() / 1000);
        pull();
        if (source && !owing())
            end(false);
        else if (source)
            tailWait->start(kTailWaitMs);
    }

    void end(bool failed) {
        tailWait->stop();
        if (!source)
            return;
        const bool finished = close();
        back(owner,
             [failed = failed || writeFailed || !finished](VoiceRecorder& to) { to.finished(failed); });
    }

private:
    void pull() {
        if (!input)
            return;
        pending += input->readAll();
        std::vector<float> mono = takeMono(format, pending);
        if (mono.empty())
            return;
        // After a stop, only the sound from before it; never more than the longest recording.
        const qint64 room = (owedSamples >= 0 ? owedSamples : longestSamples) - written;
        mono.resize(size_t(std::clamp<qint64>(room, 0, qint64(mono.size()))));
        if (!mono.empty() && !write(mono)) {
            writeFailed = true;
            endSoon(true);
            return;
        }
        back(owner,
             [ms = written * 1000 / format.sampleRate()](VoiceRecorder& to) { emit to.durationChanged(ms); });
        if (owedSamples >= 0 && !owing())
            endSoon(false);
    }

    bool owing() const { return written + kTailSlackMs * format.sampleRate() / 1000 < owedSamples; }

    bool write(const std::vector<float>& mono) {
        if (!encoder) {
            OggOpusComments* comments = ope_comments_create();
            int error = OPE_OK;
            encoder = ope_encoder_create_file(QFile::encodeName(target).constData(), comments,
                                              format.sampleRate(), 1, 0, &error);
            ope_comments_destroy(comments);
            if (!encoder) {
                qWarning("Kalto recorder: cannot write the recording: %s", ope_strerror(error));
                return false;
            }
        }
        if (ope_encoder_write_float(encoder, mono.data(), int(mono.size())) != OPE_OK)
            return false;
        written += qint64(mono.size());
        return true;
    }

    // From inside the stream's own signals.
    void endSoon(bool failed) {
        QMetaObject::invokeMethod(
            this,
            [this, failed, take = take] {
                if (take == this->take)
                    end(failed);
            },
            Qt::QueuedConnection);
    }

    // Lets the microphone go and finishes the file; false when the file could not be finished.
    bool close() {
        input = nullptr;
        if (QAudioSource* old = std::exchange(source, nullptr)) {
            old->disconnect(this);
            old->stop();
            delete old;
        }
        if (!encoder)
            return true;
        const bool drained = ope_encoder_drain(encoder) == OPE_OK;
        ope_encoder_destroy(std::exchange(encoder, nullptr));
        return drained;
    }

    const QPointer<VoiceRecorder> owner;
    QAudioSource* source = nullptr;
    QIODevice* input = nullptr;
    QAudioFormat format;
    QString target;
    OggOpusEnc* encoder = nullptr;
    // Bytes of a frame not yet whole.
    QByteArray pending;
    qint64 written = 0;
    bool writeFailed = false;
    // Set by a stop: the samples captured until then.
    qint64 owedSamples = -1;
    // The most a recording holds. A stream delivers a whole latency late, so what it still owes
    // when its length reaches the cap would run past it.
    qint64 longestSamples = 0;
    // A child, so that it moves to the media thread with the object.
    QTimer* tailWait = new QTimer(this);
    // Counts recordings, so that a queued end of an old one leaves a new one alone.
    int take = 0;
};

} // namespace

VoiceRecorder::VoiceRecorder(QObject* parent)
    : QObject(parent), thread(new QThread), worker(new Capture(this)) {
    thread->setObjectName(QStringLiteral("kalto-recorder"));
    worker->moveToThread(thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
}

VoiceRecorder::~VoiceRecorder() {
    cancel();
    thread->quit();
    if (thread->wait(5000)) {
        delete thread;
        return;
    }
    qWarning("Kalto recorder: the media thread did not end; left to end with the program");
}

void VoiceRecorder::record(const QAudioDevice& microphone, const QString& target, qint64 longestMs) {
    // Recording from now on: a second start must wait for this one to report that it ended.
    recording = true;
    fault = false;
    path = target;
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture, [capture, microphone, target, longestMs] { capture->record(microphone, target, longestMs); },
        Qt::QueuedConnection);
}

void VoiceRecorder::stop() {
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture, [capture, pressed = Clock::now()] { capture->stop(pressed); }, Qt::QueuedConnection);
}

void VoiceRecorder::cancel() {
    auto* capture = static_cast<Capture*>(worker);
    QMetaObject::invokeMethod(
        capture, [capture] { capture->end(false); }, Qt::QueuedConnection);
}

bool VoiceRecorder::settle(int timeoutMs) {
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        worker, [done] { done->release(); }, Qt::QueuedConnection);
    return done->tryAcquire(1, timeoutMs);
}

void VoiceRecorder::finished(bool failed) {
    recording = false;
    fault = failed;
    if (failed)
        emit errorOccurred();
    emit stopped();
}

} // namespace kalto::linux_app
