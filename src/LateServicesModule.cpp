// The program's second module: what the window builds after its first frame, with the libraries
// that only these need.

#include "CommunicationsView.h"
#include "InstanceChannel.h"
#include "LateServices.h"
#include "SessionClient.h"

#include <QSoundEffect>
#include <QUrl>

namespace kalto::linux_app {
namespace {

class SoundRingTone final : public RingTone {
public:
    explicit SoundRingTone(QObject* parent) : RingTone(parent), effect(new QSoundEffect(this)) {
        effect->setSource(QUrl(QStringLiteral("qrc:/kalto/ring.wav")));
        effect->setLoopCount(QSoundEffect::Infinite);
    }

    void play() override { effect->play(); }
    void stop() override { effect->stop(); }
    bool isPlaying() const override { return effect->isPlaying(); }

private:
    QSoundEffect* effect;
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
