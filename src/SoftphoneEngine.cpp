/*
 * A thin front for the softphone backend: the constructor asks the loaded module's factory for a
 * backend built around the given events, and each method shown passes its arguments straight on to
 * that backend. The backend sits behind a private Impl, so callers never see its type. Only start
 * does work of its own first, bounding standard error before the backend starts.
 */
#include "SoftphoneEngine.h"

#include "EngineBackend.h"
#include "EngineModule.h"

#include <utility>

namespace kalto {

class SoftphoneEngine::Impl {
public:
    // Owned here and set once by the constructor; the forwarding methods dereference it without a
    // check.
    std::unique_ptr<EngineBackend> backend;
};

// The stack's module loads here, with the first engine; a module that cannot be loaded fails the
// construction with the paths tried.
SoftphoneEngine::SoftphoneEngine(EngineEvents events) : impl_(std::make_unique<Impl>()) {
    // The factory hands back a raw pointer; reset takes ownership, so the backend dies with this
    // engine.
    impl_->backend.reset(engine_module::factory()(std::move(events)));
}

// Defaulted here, where Impl is a complete type, so the unique_ptr can destroy it and, with it,
// the backend.
SoftphoneEngine::~SoftphoneEngine() = default;

void SoftphoneEngine::start(const SipConfig& config) {
    // Here, not in the module: the filter replaces the process's one stderr, once.
    boundStandardError();
    impl_->backend->start(config);
}
void SoftphoneEngine::stop() {
    impl_->backend->stop();
}
void SoftphoneEngine::reregister() {
    impl_->backend->reregister();
}
void SoftphoneEngine::makeCall(const std::string& target) {
    impl_->backend->makeCall(target);
}
void SoftphoneEngine::answer() {
    impl_->backend->answer();
}
void SoftphoneEngine::reject() {
    impl_->backend->reject();
}
void SoftphoneEngine::hangup() {
    impl_->backend->hangup();
}
void SoftphoneEngine::setMuted(bool mute) {
    impl_->backend->setMuted(mute);
}
// The callback is moved into the backend; when it runs, and with what verdict, is up to the
// backend.
void SoftphoneEngine::setHold(bool hold, std::function<void(bool accepted)> answered) {
    impl_->backend->setHold(hold, std::move(answered));
}
void SoftphoneEngine::transfer(const std::string& target) {
    impl_->backend->transfer(target);
}
void SoftphoneEngine::sendDtmf(const std::string& digits) {
    impl_->backend->sendDtmf(digits);
}
void SoftphoneEngine::activateAudioDevice() {
    impl_->backend->activateAudioDevice();
}
void SoftphoneEngine::refreshAudio() {
    impl_->backend->refreshAudio();
}
std::vector<AudioDevice> SoftphoneEngine::audioDevices() {
    return impl_->backend->audioDevices();
}
// The capture and playback values pass on unchanged.
void SoftphoneEngine::selectAudioDevices(int capture, int playback) {
    impl_->backend->selectAudioDevices(capture, playback);
}
void SoftphoneEngine::setSipTraceEnabled(bool on) {
    impl_->backend->setSipTraceEnabled(on);
}

} // namespace kalto
