/*
 * Collects every event a SoftphoneEngine reports into one vector per kind, all guarded by a single
 * mutex, so a test thread can block until a matching event appears or a time-out passes. The
 * callbacks from events() append through add(), which changes the vectors under the lock and then
 * wakes every waiter on the condition variable. Each wait helper hands its scan to wait(), which
 * reruns it on every wake. Log lines and call events also go into one shared sequence that
 * describe() prints. Free functions build a loopback SIP configuration and the SIPp steps for an
 * incoming INVITE and its ACK.
 */
#pragma once

// Records what a SoftphoneEngine reports, for tests that wait on its events with time-outs.

#include "SoftphoneEngine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalto::testing {

using namespace std::chrono_literals;

class EngineRecorder {
public:
    struct CallEvent {
        CallState state;
        std::string text;
    };

    // Callbacks that feed this recorder; the recorder must outlive the engine.
    EngineEvents events() {
        EngineEvents e;
        // The inner lambda captures text by reference, which holds because add() runs it before
        // this callback returns.
        e.log = [this](const std::string& text) {
            add([&] {
                logs_.push_back(text);
                // sequence_ keeps log and call entries in arrival order, tagged "log:" or "call:",
                // so describe() shows how the two kinds interleaved.
                sequence_.push_back("log:" + text);
            });
        };
        // Packets, registration texts, registrations and call identifiers are stored only in their
        // own vectors, never in sequence_.
        e.sipPacket = [this](const std::string& text) { add([&] { packets_.push_back(text); }); };
        e.registrationText = [this](const std::string& text) {
            add([&] { registrationTexts_.push_back(text); });
        };
        e.registration = [this](const RegistrationState& state) {
            add([&] { registrations_.push_back(state); });
        };
        e.callState = [this](CallState state, const std::string& text) {
            add([&] {
                calls_.push_back({state, text});
                sequence_.push_back("call:" + text);
            });
        };
        e.callIdentifier = [this](const std::string& id) { add([&] { callIds_.push_back(id); }); };
        return e;
    }

    std::optional<RegistrationState>
    waitRegistration(const std::function<bool(const RegistrationState&)>& match,
                     std::chrono::milliseconds timeout = 5s, std::size_t from = 0) {
        std::optional<RegistrationState> found;
        // wait_for checks the predicate under the lock before it first blocks and after each wake,
        // so an event recorded before this call is found at once; on time-out, found stays empty.
        wait(timeout, [&] {
            // from skips events a test has already seen: with two registrations recorded, passing
            // from = 2 lets only the third and later ones match.
            for (std::size_t i = from; i < registrations_.size(); ++i) {
                if (match(registrations_[i])) {
                    found = registrations_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::optional<RegistrationState> waitRegistered(std::chrono::milliseconds timeout = 5s,
                                                    std::size_t from = 0) {
        // Matches the first recorded registration state whose active flag is set.
        return waitRegistration([](const RegistrationState& s) { return s.active; }, timeout, from);
    }

    // The first call event of `state` at index `from` or later.
    std::optional<CallEvent> waitCall(CallState state, std::chrono::milliseconds timeout = 5s,
                                      std::size_t from = 0) {
        std::optional<CallEvent> found;
        wait(timeout, [&] {
            // Returns the earliest match at or after from, even when later events of the same
            // state exist.
            for (std::size_t i = from; i < calls_.size(); ++i) {
                if (calls_[i].state == state) {
                    found = calls_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool waitLog(const std::string& text, std::chrono::milliseconds timeout = 5s, std::size_t from = 0) {
        return wait(timeout, [&] {
            for (std::size_t i = from; i < logs_.size(); ++i) {
                if (logs_[i] == text)
                    return true;
            }
            return false;
        });
    }

    bool waitLogStartingWith(const std::string& prefix, std::chrono::milliseconds timeout = 5s,
                             std::size_t from = 0) {
        return wait(timeout, [&] {
            for (std::size_t i = from; i < logs_.size(); ++i) {
                // rfind with position 0 matches only at the start, so this tests "starts with"; an
                // empty prefix matches any log line at from or later.
                if (logs_[i].rfind(prefix, 0) == 0)
                    return true;
            }
            return false;
        });
    }

    std::size_t logCount(const std::string& text) const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::size_t n = 0;
        // The comparison adds 1 for each equal line and 0 otherwise.
        for (const auto& line : logs_)
            n += line == text;
        return n;
    }

    std::vector<std::string> logs() const { return copy(logs_); }
    std::vector<std::string> packets() const { return copy(packets_); }
    std::vector<std::string> registrationTexts() const { return copy(registrationTexts_); }
    std::vector<RegistrationState> registrations() const { return copy(registrations_); }
    std::vector<CallEvent> calls() const { return copy(calls_); }
    std::vector<std::string> callIds() const { return copy(callIds_); }
    std::vector<std::string> sequence() const { return copy(sequence_); }
    // Copies the whole vector under the lock just to read its size; the three count methods share
    // this pattern.
    std::size_t callCount() const { return copy(calls_).size(); }
    std::size_t registrationCount() const { return copy(registrations_).size(); }
    std::size_t logSize() const { return copy(logs_).size(); }

    std::string describe() const {
        std::string text;
        // Each entry is indented two spaces on its own line, for use in failure messages.
        for (const auto& line : sequence())
            text += "  " + line + "\n";
        return text;
    }

private:
    template <typename F> void add(F&& change) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            change();
        }
        // Notifies after the lock is released, so woken waiters do not block straight away on a
        // mutex the notifier still holds.
        changed_.notify_all();
    }

    template <typename P> bool wait(std::chrono::milliseconds timeout, P&& found) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns the predicate's final value: true once it matched, false if the time-out ran out
        // first. The predicate form also absorbs spurious wakeups.
        return changed_.wait_for(lock, timeout, found);
    }

    template <typename T> T copy(const T& value) const {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns by value while locked, so the caller gets a snapshot that later events cannot
        // change.
        return value;
    }

    // mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> logs_;
    std::vector<std::string> packets_;
    std::vector<std::string> registrationTexts_;
    std::vector<RegistrationState> registrations_;
    std::vector<CallEvent> calls_;
    std::vector<std::string> callIds_;
    std::vector<std::string> sequence_;
};

// The configuration the SIP worker builds, for extension `user` on the loopback registrar.
inline SipConfig loopbackConfig(const std::string& user = "1001", const std::string& transport = "udp",
                                const std::string& host = "127.0.0.1") {
    SipConfig config;
    config.domain = host;
    config.username = user;
    config.password = "pw" + user;
    config.registrar = "sip:" + host;
    config.codecs = "PCMA,PCMU,opus";
    config.transport = transport;
    return config;
}

// A SIPp scenario's first step: an INVITE from `user` straight at the engine's contact (1001),
// offering PCMA only.
inline std::string sippInviteFrom(const std::string& user) {
    // The user is spliced between raw strings into From and Contact; bracketed fields such as
    // [remote_ip] and [len] are SIPp keywords that SIPp fills in when it sends. retrans="500" has
    // SIPp resend the INVITE every 500 ms over UDP until a reply arrives.
    return R"(  <send retrans="500"><![CDATA[
INVITE sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:)" +
           user + R"(@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:1001@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:)" +
           user + R"(@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 8
a=rtpmap:8 PCMA/8000
]]></send>
)";
}

// The ACK to the engine's 200 for that INVITE.
inline std::string sippAck() {
    // [last_From:] and [last_To:] copy those headers from the last message received, so the To
    // carries the engine's tag. CSeq 1 matches the INVITE's.
    return R"(  <send><![CDATA[
ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[last_From:]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
)";
}

} // namespace kalto::testing
