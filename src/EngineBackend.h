#pragma once

#include "SoftphoneEngine.h"

#include <functional>
#include <string>
#include <vector>

namespace kalto {

// What SoftphoneEngine forwards to: the SIP stack's side of the engine, built as a loadable
// module (libkalto_sip_engine.so) so that the stack's libraries load with the first engine
// instead of at program start. Each method does what SoftphoneEngine's method of the same name
// documents, with the same exceptions.
class EngineBackend {
public:
    EngineBackend() = default;
    virtual ~EngineBackend() = default;
    EngineBackend(const EngineBackend&) = delete;
    EngineBackend& operator=(const EngineBackend&) = delete;

    virtual void start(const SipConfig& config) = 0;
    virtual void stop() = 0;
    virtual void reregister() = 0;

    virtual void makeCall(const std::string& target) = 0;
    virtual void answer() = 0;
    virtual void reject() = 0;
    virtual void hangup() = 0;
    virtual void setMuted(bool mute) = 0;
    virtual void setHold(bool hold, std::function<void(bool accepted)> answered) = 0;
    virtual void transfer(const std::string& target) = 0;
    virtual void sendDtmf(const std::string& digits) = 0;
    virtual void activateAudioDevice() = 0;
    virtual void refreshAudio() = 0;

    virtual std::vector<AudioDevice> audioDevices() = 0;
    virtual void selectAudioDevices(int capture, int playback) = 0;

    virtual void setSipTraceEnabled(bool on) = 0;
};

// The module's one export: a new backend that reports through `events`, owned by the caller.
// Throws as a constructor does; never returns null.
using CreateEngineBackend = EngineBackend* (*)(EngineEvents&& events);
inline constexpr char kCreateEngineBackendSymbol[] = "kalto_create_engine_backend";

} // namespace kalto
