#pragma once

#include "call_state.h"
#include "sip_transport.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalto {

// What start() needs to register one SIP account. Every text is UTF-8.
struct SipConfig {
    std::string domain;           // account URI host; default host of dialled and transfer targets
    std::string username;         // the extension: URI user and digest user name
    std::string password;         // digest password, plain text
    std::string registrar;        // empty: the domain
    std::string proxy;            // empty: the registrar; always used with loose routing
    std::string codecs;           // "PCMA,PCMU,opus": only these, in this order
    std::string natMode;          // "stun", "ice", "tcp"...; empty for the automatic mode
    std::string stunServer;       // the only STUN server when not empty
    std::string contactUriParams; // extra Contact URI parameters of REGISTER, as is
    std::string transport;        // "udp", "tcp" or "tls" in any case, or empty
    bool useMediaProxy = false;   // only logged
};

struct RegistrationState {
    bool active = false; // registered and the last status was 2xx
    int code = 0;        // SIP status of the last attempt
    int expiresSec = 0;
    std::string reason;
};

// One sound device as the stack lists it; `id` is its index in that list, the value
// selectAudioDevices takes.
struct AudioDevice {
    int id = 0;
    std::string name;    // UTF-8, as the stack reports it
    int inputCount = 0;  // 0: cannot capture
    int outputCount = 0; // 0: cannot play
};

// Callbacks run on the thread that raises the event: the caller's thread for what an operation
// reports itself, pjproject's threads for what the stack reports. Each may be left empty. None
// may call back into the engine: some run while the stack holds its own locks.
struct EngineEvents {
    std::function<void(const std::string& text)> log;
    std::function<void(const std::string& text)> sipPacket;
    std::function<void(const std::string& text)> registrationText;
    std::function<void(const RegistrationState& state)> registration;
    std::function<void(CallState state, const std::string& text)> callState;
    std::function<void(const std::string& callId)> callIdentifier;
    // Asked, on the thread in stop(), while stop() waits for the registrar and the calls: whether
    // anyone still waits for stop() to return. While someone does, stop() gives up within its own
    // bound of 2 s; once nobody does, it waits for a REGISTER in flight as long as the stack's
    // transaction lives, and then removes the binding. Empty: someone always waits.
    std::function<bool()> stopAwaited;
};

class PjsuaBackend;

// A SIP user agent for one account and one call at a time over pjsua2.
//
// The stack is a process-wide singleton: one started engine per process. One thread drives the
// engine (start, stop, the operations, destruction); start and stop must not overlap. Failures
// are exceptions: std::runtime_error with the engine's own texts, std::invalid_argument for a bad
// transport or server text, and pj::Error from the stack passed through. stop() and the
// destructor never throw.
class SoftphoneEngine {
public:
    explicit SoftphoneEngine(EngineEvents events);
    ~SoftphoneEngine();
    SoftphoneEngine(const SoftphoneEngine&) = delete;
    SoftphoneEngine& operator=(const SoftphoneEngine&) = delete;

    // After a failed start, call stop() before starting again.
    void start(const SipConfig& config);
    void stop();
    void reregister();

    void makeCall(const std::string& target);
    void answer();
    void reject();
    void hangup();
    void setMuted(bool mute);
    // Sends the hold (or resume) re-INVITE, or schedules it while another INVITE of the call is
    // pending, and returns without waiting for the peer. `answered` then runs once, on a stack
    // thread, with the peer's verdict: true for a 2xx, false for a refusal, for a call that ends
    // first or for a request that cannot be sent later; after a 491 the request goes again after
    // the delay of RFC 3261 14.1 first. It does not run when this throws (a stack failure, or a
    // request still unanswered) nor after stop(). It must not call back into the engine.
    void setHold(bool hold, std::function<void(bool accepted)> answered = {});
    void transfer(const std::string& target);
    void sendDtmf(const std::string& digits);
    void activateAudioDevice();
    void refreshAudio();

    // The stack's sound devices, in its order. Throws when not started.
    std::vector<AudioDevice> audioDevices();
    // Selects devices by id; -1 and -2 name the system's default capture and playback device.
    // Throws when not started or when the stack refuses them.
    void selectAudioDevices(int capture, int playback);

    // Safe from any thread at any time.
    void setSipTraceEnabled(bool on);

    // What went wrong in a failure that one of this engine's operations threw: a standard
    // exception's text, or the stack's own description of its error; empty when unknown.
    std::string describeFailure(std::exception_ptr failure) const;

private:
    std::unique_ptr<PjsuaBackend> impl_;
};

// Keeps the process's standard error bounded: each distinct line is written at most three times a
// minute; further repeats are counted and the count written with the line's next appearance in a
// later minute. libspeexdsp's echo canceller warns once per 20 ms frame whenever playback and
// capture drift apart, as on a sound device that keeps no time. Each thread's lines are judged
// whole, however they are written (in several calls, in pieces once a library such as PipeWire's
// ALSA plugin makes stderr line buffered), and never glued to another thread's. Text passes at
// once, as stderr's own does (a line without its newline yet too), except while it may still become
// a repeat that is held back or another thread's unfinished line is out; all that is held goes out
// at exit. The filter lasts until the process ends. Idempotent; start() calls it, and main may call
// it first (before other threads write to stderr) to cover the whole run.
void boundStandardError();

} // namespace kalto
