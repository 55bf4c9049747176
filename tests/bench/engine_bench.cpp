// Start-to-registered and dial-to-connected times of the engine next to baresip doing the same
// two things against the same Kamailio on loopback. Needs the fixed SIP ports, so run it isolated:
//
//     tools/run-isolated.sh -- <build>/tests/bench/engine_bench [rounds]
//
// Registration: the engine from start() (the whole SIP stack is created) to the report of its
// first successful registration, which may come while start() is still finishing (how long
// start() blocks is shown too); baresip from launching the process to REGISTER_OK. The first
// round is also shown on its own: only it pays the set-up that later starts in the same process
// reuse (libsrtp), and it is what a user sees at the first sign-in.
// Call: makeCall() to Connected for the engine, the dial command to CALL_ESTABLISHED for
// baresip; both call the same auto-answering baresip, through the proxy's digest challenge.
// Stop: how long stop() blocks its caller (the window waits on it at sign-out and quit); the
// engine only, baresip has no counterpart call.

#include "SoftphoneEngine.h"
#include "sip_peers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kalto::CallState;
using kalto::testpeers::Baresip;
using kalto::testpeers::BaresipOptions;
using kalto::testpeers::Kamailio;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Wakes the bench when the engine reports what it waits for.
class Signals {
public:
    kalto::EngineEvents events() {
        kalto::EngineEvents e;
        e.registration = [this](const kalto::RegistrationState& state) {
            if (state.active) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (!registered_)
                        registeredAt_ = Clock::now();
                }
                set(registered_);
            }
        };
        e.callState = [this](CallState state, const std::string&) {
            if (state == CallState::Connected)
                set(connected_);
            if (state == CallState::Ended)
                set(ended_);
        };
        return e;
    }
    void reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        registered_ = connected_ = ended_ = false;
    }
    bool waitRegistered() { return wait(registered_); }
    // What the user sees is the report, not the return of start().
    Clock::time_point registeredAt() {
        std::lock_guard<std::mutex> guard(mutex_);
        return registeredAt_;
    }
    bool waitConnected() { return wait(connected_); }
    bool waitEnded() { return wait(ended_); }

private:
    void set(bool& flag) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            flag = true;
        }
        changed_.notify_all();
    }
    bool wait(bool& flag) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return flag; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool registered_ = false;
    Clock::time_point registeredAt_;
    bool connected_ = false;
    bool ended_ = false;
};

kalto::SipConfig engineConfig() {
    kalto::SipConfig config;
    config.domain = "127.0.0.1";
    config.username = "1001";
    config.password = "pw1001";
    config.registrar = "sip:127.0.0.1";
    config.codecs = "PCMA,PCMU,opus";
    config.transport = "udp";
    return config;
}

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    try {
        Kamailio kamailio;
        Baresip callee(BaresipOptions{.user = "1002"});
        require(callee.waitEvent("REGISTER_OK").has_value(), "callee did not register");

        std::vector<double> engineRegister, engineStart, engineCall, engineStop, baresipRegister, baresipCall;
        Signals signals;
        kalto::SoftphoneEngine engine(signals.events());
        for (int round = 0; round < rounds; ++round) {
            signals.reset();
            auto start = Clock::now();
            engine.start(engineConfig());
            engineStart.push_back(millisecondsSince(start));
            require(signals.waitRegistered(), "engine did not register");
            engineRegister.push_back(
                std::chrono::duration<double, std::milli>(signals.registeredAt() - start).count());

            start = Clock::now();
            engine.makeCall("1002");
            require(signals.waitConnected(), "engine call did not connect");
            engineCall.push_back(millisecondsSince(start));
            require(callee.waitEvent("CALL_ESTABLISHED").has_value(), "callee missed the engine call");
            engine.hangup();
            require(signals.waitEnded(), "engine call did not end");
            require(callee.waitEvent("CALL_CLOSED").has_value(), "callee missed the hang-up");
            start = Clock::now();
            engine.stop();
            engineStop.push_back(millisecondsSince(start));
            require(kamailio.waitRegistered("1001", false), "engine binding left behind");

            start = Clock::now();
            Baresip caller(BaresipOptions{.user = "1003"});
            require(caller.waitEvent("REGISTER_OK").has_value(), "baresip did not register");
            baresipRegister.push_back(millisecondsSince(start));

            start = Clock::now();
            require(caller.dial("1002").ok, "baresip dial refused");
            require(caller.waitEvent("CALL_ESTABLISHED").has_value(), "baresip call did not connect");
            baresipCall.push_back(millisecondsSince(start));
            require(callee.waitEvent("CALL_ESTABLISHED").has_value(), "callee missed the baresip call");
            caller.hangup();
            require(callee.waitEvent("CALL_CLOSED").has_value(), "callee missed the baresip hang-up");
        }

        const double registerRatio = median(engineRegister) / median(baresipRegister);
        const double callRatio = median(engineCall) / median(baresipCall);
        std::printf("%d rounds, medians in ms\n", rounds);
        std::printf("%-28s %10s %10s %8s\n", "", "engine", "baresip", "ratio");
        std::printf("%-28s %10.2f %10.2f %8.2f\n", "start -> registered", median(engineRegister),
                    median(baresipRegister), registerRatio);
        std::printf("%-28s %10.2f %10.2f %8.2f\n", "dial -> connected", median(engineCall),
                    median(baresipCall), callRatio);
        std::printf("%-28s %10.2f %10.2f %8.2f\n", "first start -> registered", engineRegister.front(),
                    baresipRegister.front(), engineRegister.front() / baresipRegister.front());
        std::printf("%-28s %10.2f %10s %8s\n", "start() returns", median(engineStart), "-", "-");
        std::printf("%-28s %10.2f %10s %8s\n", "first start() returns", engineStart.front(), "-", "-");
        std::printf("%-28s %10.2f %10s %8s\n", "stop", median(engineStop), "-", "-");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "engine_bench: %s\n", error.what());
        return 1;
    } catch (...) {
        // pj::Error from start() is no std::exception.
        std::fprintf(stderr, "engine_bench: the SIP stack failed\n");
        return 1;
    }
}
