#include "VoiceRecorder.h"

#include "AttachmentRules.h"
#include "SoundThread.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QFile>
#include <QMediaDevices>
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

// How often a stopped recording looks whether its stream still gives the sound it owes.
constexpr int kTailLookMs = 100;
// How long the server may take to open the microphone's stream, and the sound thread to finish a
// stopped recording beyond the stop's own longest wait, before the recording ends with a fault.
constexpr int kOpenWaitMs = 5000;
constexpr int kEndWaitMs = int(kRecordingTailCapMs) + 2000;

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

// One recording, on the sound thread from its first call on.
//
// Samples are written as they come, the first of them however late: a stream is never torn down
// and opened again, since each new one would need its whole start-up time again. Nothing is
// deleted from inside one of its own signals: a fault reported by the stream, or the last sound a
// stop waited for, ends the recording from a queued call. A recording that goes without reporting
// its end (cancelled, or its thread left behind) removes its file.
class Capture : public QObject {
    Q_OBJECT

public:
    Capture() {
        tailLook->setInterval(kTailLookMs);
        connect(tailLook, &QTimer::timeout, this, [this] { judgeTail(); });
    }
    ~Capture() override {
        close();
        if (!reported && !target.isEmpty())
            QFile::remove(target);
    }

    void record(const QString& path, qint64 longestMs) {
        target = path;
        // Asked here, never on the window's thread: the backend waits for the server.
        waitForSoundBackend();
        const QAudioDevice microphone = QMediaDevices::defaultAudioInput();
        if (microphone.isNull()) {
            report(VoiceRecorder::Fault::NoMicrophone);
            return;
        }
        format = microphoneFormat(microphone);
        longestSamples = longestMs * format.sampleRate() / 1000;
        // No parent, and never deleted inside another object's destruction (see close).
        source = new QAudioSource(microphone, format);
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
        lastSound = Clock::now();
        emit opened();
        connect(input, &QIODevice::readyRead, this, [this] { pull(); });
    }

    // Keeps the sound the stream captured until `pressed`, which it may deliver a whole latency
    // later, for as long as it keeps coming (recordingTail).
    void stop(Clock::time_point pressed) {
        if (!source || owedSamples >= 0)
            return;
        // The stream's own clock counts the sound captured so far, delivered or not; the stop
        // counts from the press, however long this thread took to get to it.
        const qint64 sinceMs = msSince(pressed);
        const qint64 capturedMs = source->processedUSecs() / 1000 - sinceMs;
        owedSamples = std::min(longestSamples, std::max<qint64>(0, capturedMs) * format.sampleRate() / 1000);
        stoppedAt = pressed;
        pull();
        if (source) {
            judgeTail();
            if (!reported)
                tailLook->start();
        }
    }

    void end(bool failed) { finish(failed ? VoiceRecorder::Fault::Failed : VoiceRecorder::Fault::None); }

    // Ends now without a word: the file goes with it.
    void discard() {
        tailLook->stop();
        deleteLater();
    }

signals:
    void opened();
    void progress(qint64 ms);
    void ended(kalto::linux_app::VoiceRecorder::Fault fault, qint64 keptMs);

private:
    static qint64 msSince(Clock::time_point then) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
    }

    qint64 toMs(qint64 samples) const { return samples * 1000 / format.sampleRate(); }

    void report(VoiceRecorder::Fault fault) {
        reported = true;
        emit ended(fault, format.sampleRate() > 0 ? toMs(written) : 0);
        deleteLater();
    }

    // A stream that went quiet before giving what it owes keeps what it gave, and says so; with
    // too little of it, the recording failed.
    void judgeTail() {
        if (reported || owedSamples < 0)
            return;
        const RecordingTail tail =
            recordingTail({toMs(owedSamples), toMs(written), msSince(stoppedAt), msSince(lastSound)});
        if (tail == RecordingTail::Whole) {
            end(false);
        } else if (tail == RecordingTail::Cut) {
            qWarning("Kalto recorder: the stream stopped giving sound; %lld of %lld ms kept", toMs(written),
                     toMs(owedSamples));
            finish(toMs(written) >= kRecordingLeastKeptMs ? VoiceRecorder::Fault::Cut
                                                          : VoiceRecorder::Fault::Failed);
        }
    }

    // Lets the microphone go, finishes the file and reports `fault`, or a failure when the file
    // could not be written whole.
    void finish(VoiceRecorder::Fault fault) {
        tailLook->stop();
        if (reported)
            return;
        const bool finished = close();
        report(writeFailed || !finished ? VoiceRecorder::Fault::Failed : fault);
    }

    void pull() {
        if (!input)
            return;
        pending += input->readAll();
        std::vector<float> mono = takeMono(format, pending);
        if (mono.empty())
            return;
        lastSound = Clock::now();
        // After a stop, only the sound from before it; never more than the longest recording.
        const qint64 room = (owedSamples >= 0 ? owedSamples : longestSamples) - written;
        mono.resize(size_t(std::clamp<qint64>(room, 0, qint64(mono.size()))));
        if (!mono.empty() && !write(mono)) {
            writeFailed = true;
            endSoon(true);
            return;
        }
        emit progress(toMs(written));
        if (owedSamples >= 0 &&
            recordingTail({toMs(owedSamples), toMs(written), 0, 0}) == RecordingTail::Whole)
            endSoon(false);
    }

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

    // From inside the stream's own signals; dropped with the object.
    void endSoon(bool failed) {
        QMetaObject::invokeMethod(
            this, [this, failed] { end(failed); }, Qt::QueuedConnection);
    }

    // Lets the microphone go and finishes the file; false when the file could not be finished.
    //
    // The stream is stopped here, which lets the device go, and deleted later, from the thread's own
    // loop: Qt's PulseAudio stream runs the thread's pending events as it is destroyed, and among
    // them may be the deletion of whatever is being destroyed around it.
    bool close() {
        input = nullptr;
        if (QAudioSource* old = std::exchange(source, nullptr)) {
            old->disconnect(this);
            old->stop();
            old->deleteLater();
        }
        if (!encoder)
            return true;
        const bool drained = ope_encoder_drain(encoder) == OPE_OK;
        ope_encoder_destroy(std::exchange(encoder, nullptr));
        return drained;
    }

    QAudioSource* source = nullptr;
    QIODevice* input = nullptr;
    QAudioFormat format;
    QString target;
    OggOpusEnc* encoder = nullptr;
    // Bytes of a frame not yet whole.
    QByteArray pending;
    qint64 written = 0;
    bool writeFailed = false;
    bool reported = false;
    // Set by a stop: the samples captured until then.
    qint64 owedSamples = -1;
    // The most a recording holds. A stream delivers a whole latency late, so what it still owes
    // when its length reaches the cap would run past it.
    qint64 longestSamples = 0;
    Clock::time_point stoppedAt;
    // When the stream last gave sound, or opened.
    Clock::time_point lastSound;
    // A child, so that it moves to the sound thread with the object.
    QTimer* tailLook = new QTimer(this);
};

} // namespace

VoiceRecorder::VoiceRecorder(QObject* parent) : QObject(parent) {}

VoiceRecorder::~VoiceRecorder() {
    cancel();
}

void VoiceRecorder::record(const QString& path, qint64 longestMs) {
    cancel();
    // A call held this long (a cancel's stream that never closed) holds every later one too.
    if (media && media->heldFor(kOpenWaitMs))
        leaveThread();
    if (!media)
        media = std::make_unique<SoundThread>(QStringLiteral("kalto-recorder"));

    const int id = ++lastId;
    auto* capture = new Capture;
    connect(capture, &Capture::opened, this, [this, id] { opened(id); });
    connect(capture, &Capture::progress, this, [this, id](qint64 ms) {
        if (id == running)
            emit durationChanged(ms);
    });
    connect(capture, &Capture::ended, this,
            [this, id](Fault fault, qint64 keptMs) { finished(id, fault, keptMs); });
    Take& take = takes[id];
    take.path = path;
    take.capture = capture;
    take.deadline = new QTimer(this);
    take.deadline->setSingleShot(true);
    connect(take.deadline, &QTimer::timeout, this, [this] { leaveThread(); });
    take.deadline->start(kOpenWaitMs);
    running = id;

    capture->moveToThread(media->qthread());
    QObject* context = media->context();
    media->post([capture, context, path, longestMs] {
        capture->setParent(context);
        capture->record(path, longestMs);
    });
}

void VoiceRecorder::stop() {
    const auto take = takes.find(std::exchange(running, 0));
    if (take == takes.end())
        return;
    take->stopped = true;
    // Until the stream opened its own deadline holds; the end's starts when it opens.
    if (take->opened)
        take->deadline->start(kEndWaitMs);
    media->post([capture = take->capture, pressed = Clock::now()] {
        if (capture)
            static_cast<Capture*>(capture.data())->stop(pressed);
    });
}

void VoiceRecorder::cancel() {
    const auto take = takes.find(std::exchange(running, 0));
    if (take == takes.end())
        return;
    media->post([capture = take->capture] {
        if (capture)
            static_cast<Capture*>(capture.data())->discard();
    });
    forget(take.key());
}

bool VoiceRecorder::settle(int timeoutMs) {
    return !media || media->settle(timeoutMs);
}

void VoiceRecorder::opened(int id) {
    const auto take = takes.find(id);
    if (take == takes.end())
        return;
    take->opened = true;
    if (take->stopped)
        take->deadline->start(kEndWaitMs);
    else
        take->deadline->stop();
}

void VoiceRecorder::finished(int id, Fault fault, qint64 keptMs) {
    const auto take = takes.constFind(id);
    if (take == takes.constEnd())
        return;
    const QString path = take->path;
    if (id == running)
        running = 0;
    forget(id);
    emit ended(path, fault, keptMs);
}

void VoiceRecorder::leaveThread() {
    qWarning("Kalto recorder: the sound server does not answer; the recording ends");
    media->abandon();
    media.reset();
    running = 0;
    // Whatever the thread does later, these recordings have ended.
    const QHash<int, Take> held = std::exchange(takes, {});
    for (const Take& take : held) {
        dropDeadline(take);
        emit ended(take.path, Fault::Failed, 0);
    }
}

void VoiceRecorder::forget(int id) {
    dropDeadline(takes.take(id));
}

// Later: it may be the timer whose time-out is running.
void VoiceRecorder::dropDeadline(const Take& take) {
    if (!take.deadline)
        return;
    take.deadline->stop();
    take.deadline->deleteLater();
}

} // namespace kalto::linux_app

#include "VoiceRecorder.moc"
