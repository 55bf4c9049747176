// The program's second module: what the window builds after its first frame, with the libraries
// that only these need.

#include "CommunicationsView.h"
#include "InstanceChannel.h"
#include "LateServices.h"
#include "SessionClient.h"

#include "PcmLoop.h"

#include <QAudioSink>
#include <QFile>

namespace kalto::linux_app {
namespace {

// The tone is read from the program's resources and played through an audio sink on this thread.
// Nothing is made before the first ring, and nothing of it decodes on a thread of its own: Qt's
// sound effect loads its sample on a cache thread that deadlocks the process's exit when the exit
// comes while it still loads, and the media player's start and stop can stall this thread.
class SoundRingTone final : public RingTone {
    Q_OBJECT
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)

public:
    explicit SoundRingTone(QObject* parent) : RingTone(parent) { setObjectName(QStringLiteral("ringTone")); }

    // From the tone's beginning, also when it is sounding already.
    void play() override {
        if (sink == nullptr && !makeSound())
            qWarning("Kalto ring tone: %s cannot be played", qPrintable(kSource));
        if (sink != nullptr) {
            sink->stop();
            loop->close();
            loop->open(QIODevice::ReadOnly);
            sink->start(loop);
        }
        setPlaying(true);
    }

    void stop() override {
        if (sink != nullptr) {
            sink->stop();
            loop->close();
        }
        setPlaying(false);
    }

    bool isPlaying() const override { return playing; }

signals:
    void playingChanged();

private:
    static inline const QString kSource = QStringLiteral(":/kalto/ring.wav");

    bool makeSound() {
        QFile file(kSource);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        std::optional<PcmSound> sound = readPcmWave(file.readAll());
        if (!sound)
            return false;
        // The default output when the first call rings.
        sink = new QAudioSink(sound->format, this);
        loop = new PcmLoop(std::move(sound->frames), this);
        return true;
    }

    void setPlaying(bool on) {
        if (on == playing)
            return;
        playing = on;
        emit playingChanged();
    }

    QAudioSink* sink = nullptr;
    PcmLoop* loop = nullptr;
    bool playing = false;
};

class ModuleServices final : public LateServices {
public:
    SessionApi* session(QObject* parent) const override { return new SessionClient(parent); }
    ConversationsPage* conversations() const override { return new CommunicationsView; }
    RingTone* ringTone(QObject* parent) const override { return new SoundRingTone(parent); }
    void listenForInstances(const QString& socketName, QObject* owner,
                            std::function<void(const QByteArray& line)> arrived) const override {
        kalto::linux_app::listenForInstances(socketName, owner, std::move(arrived));
    }
    bool forwardToInstance(const QString& socketName, const QString& argument, int waitMs) const override {
        return kalto::linux_app::forwardToInstance(socketName, argument, waitMs);
    }
};

} // namespace
} // namespace kalto::linux_app

extern "C" __attribute__((visibility("default"))) const kalto::linux_app::LateServices* kalto_late_services() {
    static const kalto::linux_app::ModuleServices services;
    return &services;
}

#include "LateServicesModule.moc"
