#include "RingTone.h"

#include "PcmLoop.h"
#include "SoundThread.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QFile>
#include <QMediaDevices>
#include <QTimer>

#include <optional>

namespace kalto::linux_app {

namespace {

const char kSource[] = ":/kalto/ring.wav";
// A sink that the sound server dropped (it ended or restarted) is made again this often while the
// tone should sound.
constexpr int kRetryMs = 1000;
// While the tone should sound, how often its thread is looked at, and how long a call may hold it
// before its sink can no longer start: past libpulse's 30 s for the server's answer.
constexpr int kWatchMs = 1000;
constexpr int kHopelessMs = 32000;

} // namespace

// Owns the tone's audio sink on the sound thread. Each ring plays on the default output of its
// moment, so a headset made default since, or a sound server started again, is used.
//
// A sink is stopped between rings, not destroyed: Qt 6.4's PulseAudio sink, destroyed on this
// thread soon after it stopped, now and then crashed in its own destructor. One that can no longer
// serve (another default output, or an error such as a lost server) is stopped and set aside for
// the process's end; that happens only when the sound setup changes.
class RingPlayer : public QObject {
public:
    // The timer is a child, so that it moves to the sound thread with the player.
    RingPlayer() : retry(this) {
        retry.setSingleShot(true);
        retry.setInterval(kRetryMs);
        connect(&retry, &QTimer::timeout, this, [this] { sound(true); });
    }
    ~RingPlayer() override { silence(); }

    void sound(bool on) {
        silence();
        if (on && load())
            start();
    }

private:
    bool load() {
        if (!tone) {
            QFile file(QString::fromLatin1(kSource));
            if (file.open(QIODevice::ReadOnly))
                tone = readPcmWave(file.readAll());
            if (!tone)
                qWarning("Kalto ring tone: %s cannot be played", kSource);
            else
                loop = new PcmLoop(tone->frames, this);
        }
        return tone.has_value();
    }

    void start() {
        waitForSoundBackend();
        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        if (sink != nullptr && (sink->error() != QAudio::NoError || device != output))
            setAside();
        if (sink == nullptr) {
            device = output;
            sink = new QAudioSink(output, tone->format);
            connect(sink, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
                if (state == QAudio::StoppedState && sink->error() != QAudio::NoError && wanted)
                    retry.start();
            });
        }
        wanted = true;
        // From the tone's first frame again.
        loop->close();
        loop->open(QIODevice::ReadOnly);
        sink->start(loop);
        // A sink that cannot open (no server yet) is stopped at once, without a change of state.
        if (sink->state() == QAudio::StoppedState && sink->error() != QAudio::NoError)
            retry.start();
    }

    // Stopped before anything it uses goes: a sink left playing can abort the process.
    void silence() {
        wanted = false;
        retry.stop();
        if (sink != nullptr)
            sink->stop();
    }

    void setAside() {
        sink->disconnect(this);
        sink->stop();
        sink = nullptr;
    }

    std::optional<PcmSound> tone;
    PcmLoop* loop = nullptr;
    // No parent: never destroyed (see above).
    QAudioSink* sink = nullptr;
    QAudioDevice device;
    bool wanted = false;
    QTimer retry;
};

// Qt's PulseAudio backend waits on the sound server in the calling thread when a sink starts or
// stops and when the devices are first asked for; a stalled server would hold that thread for
// good. So the sink lives on a sound thread of its own (SoundThread), which the window only posts
// to and never waits for, except for a moment when it goes. A thread that the server holds is left
// behind: at the next ring, or while a ring should sound and the thread has been held so long that
// its sink can never start (libpulse gives up on the stream, and Qt 6.4 then waits for it for good).
RingTone::RingTone(QObject* parent)
    : QObject(parent), latest(std::make_shared<std::atomic<int>>(0)), watch(new QTimer(this)) {
    setObjectName(QStringLiteral("ringTone"));
    watch->setInterval(kWatchMs);
    connect(watch, &QTimer::timeout, this, [this] {
        if (leaveIfHeld(kHopelessMs))
            post(true);
    });
}

RingTone::~RingTone() {
    shutDown();
    // ~SoundThread: one still held by the sound server is left behind.
}

void RingTone::play() {
    if (closed)
        return;
    leaveIfHeld(kSoundThreadMomentMs);
    post(true);
    watch->start();
    setPlaying(true);
}

void RingTone::stop() {
    if (!closed)
        post(false);
    watch->stop();
    setPlaying(false);
}

void RingTone::shutDown() {
    if (closed)
        return;
    post(false);
    closed = true;
    watch->stop();
    setPlaying(false);
}

bool RingTone::leaveIfHeld(int ms) {
    if (!media || !media->heldFor(ms))
        return false;
    qWarning("Kalto ring tone: the sound server holds the tone's thread; a fresh one rings");
    media->abandon();
    media.reset();
    player = nullptr;
    return true;
}

void RingTone::post(bool sound) {
    // Nothing sounds without a thread: none is made to be silent.
    if (!media && !sound)
        return;
    if (!media) {
        media = std::make_unique<SoundThread>(QStringLiteral("kalto-ring"));
        player = new RingPlayer;
        player->moveToThread(media->qthread());
        media->post([player = player, context = media->context()] { player->setParent(context); });
    }
    const int request = ++*latest;
    // The player goes with its thread, after every call posted there.
    media->post([player = player, latest = latest, request, sound] {
        // A request overtaken while the thread was held is skipped.
        if (*latest == request)
            player->sound(sound);
    });
}

void RingTone::setPlaying(bool on) {
    if (on == playing)
        return;
    playing = on;
    emit playingChanged();
}

} // namespace kalto::linux_app
