// Call objects against the stack's lifetime: a call that arrives while the engine stops, many
// short calls in a row that make the stack hand its call slots round again and again, and the
// remote's BYE crossing each operation of the SIP thread.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KALTO_TEST_LEAK_CHECK 1
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// While armed, holds the stack's thread as it enters the next call-state callback until the test
// has run an operation (or for `holdFor` at most): the moment in which the call already reads as
// over and its end is on the way, which is otherwise a few microseconds long.
class CallbackGate {
public:
    void arm(std::chrono::milliseconds holdFor = std::chrono::seconds(3)) {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = true;
        entered_ = false;
        released_ = false;
        holdFor_ = holdFor;
    }

    // The stack's thread. Never holds it for good: a broken engine must not hang the test.
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_)
            return;
        armed_ = false;
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, holdFor_, [this] { return released_; });
    }

    bool waitEntered(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return entered_; });
    }

    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = false;
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
    std::chrono::milliseconds holdFor_{0};
};

// Whether the leak sanitizer (on in the sanitizer build) finds memory that nothing reaches any
// more; never in a build without it.
bool leaksFound() {
#ifdef KALTO_TEST_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

CallbackGate gate;

} // namespace

// The engine calls this, when it is defined, as the stack's thread enters a call-state callback
// (defined here, so the engine's weak reference binds to it).
extern "C" void kalto_engine_call_state_entered(void) {
    gate.enter();
}

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
using testing::sippAck;
using testing::sippInviteFrom;
using testpeers::Baresip;
using testpeers::Kamailio;
using testpeers::KamailioOptions;
using testpeers::SipLogEntry;
using testpeers::Sipp;

std::size_t countCalls(const EngineRecorder& recorder, CallState state) {
    std::size_t n = 0;
    for (const auto& event : recorder.calls())
        n += event.state == state;
    return n;
}

// The registrar holds its answer to the un-REGISTER, as a distant one may; an INVITE that comes
// in during that wait finds the account still registered.
TEST(EngineStopTest, ACallArrivingWhileStoppingIsRefusedAndNeverOutlivesTheStack) {
    Kamailio kamailio(KamailioOptions{.unregisterDelayMs = 600});
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));

    EngineRecorder recorder;
    auto engine = std::make_unique<SoftphoneEngine>(recorder.events());
    engine->start(loopbackConfig());
    ASSERT_TRUE(recorder.waitRegistered()) << recorder.describe();
    ASSERT_TRUE(kamailio.waitRegistered("1001"));

    // stop() runs here, on the thread that started the engine; bob dials once the registrar has
    // the un-REGISTER in hand (bob is not used from this thread meanwhile).
    const std::size_t mark = kamailio.messages().size();
    std::optional<SipLogEntry> unregister;
    bool dialled = false;
    std::thread caller([&] {
        unregister = kamailio.waitMessage(
            [](const SipLogEntry& m) {
                return m.isRequest() && m.method == "REGISTER" && m.fromUser == "1001";
            },
            3s, mark);
        dialled = unregister && bob.dial("1001").ok;
    });
    engine->stop();
    caller.join();
    ASSERT_TRUE(unregister) << kamailio.logText();
    ASSERT_TRUE(dialled);

    // The INVITE reached the engine while it stopped, and was turned away.
    const auto invite = kamailio.waitMessage(
        [](const SipLogEntry& m) { return m.isRequest() && m.method == "INVITE" && m.toUser == "1001"; }, 3s,
        mark);
    ASSERT_TRUE(invite) << kamailio.logText();
    const auto closed = bob.waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed) << bob.logText();
    EXPECT_EQ(closed->param.rfind("480", 0), 0u) << closed->param;
    EXPECT_EQ(countCalls(recorder, CallState::Incoming), 0u) << recorder.describe();

    // A call left behind would be destroyed here, after its stack, and abort the process.
    engine.reset();

    EngineRecorder after;
    engine = std::make_unique<SoftphoneEngine>(after.events());
    engine->start(loopbackConfig());
    ASSERT_TRUE(after.waitRegistered()) << after.describe();
    ASSERT_TRUE(kamailio.waitRegistered("1001"));
    EXPECT_FALSE(after.waitCall(CallState::Incoming, 300ms)) << after.describe();
    engine.reset();
    EXPECT_EQ(countCalls(recorder, CallState::Incoming), 0u) << recorder.describe();
}

// stop() lets go of every call object, and of what pjsua2 made for the call's media, within the
// bound of a quit: a connected call, and a call whose end the stack is still reporting to it (its
// thread held there longer than stop's wait for the network).
TEST(EngineStopTest, StopFreesTheCallAndItsMediaWithinTheQuitsBound) {
    Kamailio kamailio;
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    for (const bool endBeingReported : {false, true}) {
        SCOPED_TRACE(endBeingReported ? "end being reported" : "connected");
        EngineRecorder recorder;
        auto engine = std::make_unique<SoftphoneEngine>(recorder.events());
        engine->start(loopbackConfig());
        ASSERT_TRUE(recorder.waitRegistered()) << recorder.describe();
        ASSERT_TRUE(kamailio.waitRegistered("1001"));
        bob.clearEvents();
        engine->makeCall("1002");
        ASSERT_TRUE(recorder.waitCall(CallState::Connected)) << recorder.describe();
        ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED")) << bob.logText();
        // The call's media objects exist.
        ASSERT_TRUE(recorder.waitLog("Áudio conectado")) << recorder.describe();
        if (endBeingReported) {
            gate.arm(1500ms);
            ASSERT_TRUE(bob.hangup().ok);
            ASSERT_TRUE(gate.waitEntered(5s)) << recorder.describe();
        }
        const std::size_t reported = recorder.callCount();
        const auto began = std::chrono::steady_clock::now();
        engine->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
        gate.release();
        if (!endBeingReported)
            EXPECT_TRUE(bob.waitEvent("CALL_CLOSED")) << bob.logText();
        engine.reset();
        EXPECT_EQ(recorder.callCount(), reported) << recorder.describe();
        EXPECT_FALSE(leaksFound());
    }
}

// SIPp plays two callers straight at the engine's contact, each placing short calls in a row;
// whichever finds the line taken gets 486, so the stack's slots go round faster than the calls
// the engine answers. An ended call the engine lets go of while its slot already serves a newer
// call would clear that call's events or hang it up: the caller then sees a request or answer
// it did not expect.
std::string callerScenario(const std::string& user, int talkMs) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="caller">
)" + sippInviteFrom(user) +
           R"(  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="486" optional="true" next="busy" />
  <recv response="200" rrs="true" />
)" + sippAck() +
           R"(  <pause milliseconds=")" + std::to_string(talkMs) + R"(" />
  <send retrans="500"><![CDATA[
BYE sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[last_From:]
[last_To:]
Call-ID: [call_id]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" next="done" />
  <label id="busy" />
  <send><![CDATA[
ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
[last_From:]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <label id="done" />
</scenario>
)";
}

TEST(EngineSlotTest, ManyShortCallsInARowEachKeepTheirEvents) {
    Kamailio kamailio;
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    ASSERT_TRUE(recorder.waitRegistered()) << recorder.describe();
    const auto contacts = kamailio.contacts("1001");
    ASSERT_FALSE(contacts.empty());
    std::smatch where;
    ASSERT_TRUE(std::regex_search(contacts.front(), where, std::regex(R"(@([0-9.]+):([0-9]+))")))
        << contacts.front();
    const std::string engineAddress = where[1].str() + ":" + where[2].str();

    constexpr int kCalls = 30;
    // Answers each ringing call from this thread, as the window would, and lets go of each ended
    // one here too (the next operation drops it), while the stack's thread hands out slots.
    std::atomic<bool> done{false};
    std::thread answering([&] {
        std::size_t from = 0;
        while (!done) {
            const auto calls = recorder.calls();
            for (; from < calls.size(); ++from) {
                try {
                    if (calls[from].state == CallState::Incoming)
                        engine.answer();
                    else if (calls[from].state == CallState::Ended)
                        engine.setMuted(false); // drops the ended call; harmless to a newer one
                } catch (...) {
                }
            }
            recorder.waitCall(CallState::Incoming, 10ms, from);
        }
    });

    Sipp first({.scenarioXml = callerScenario("2001", 100),
                .remote = engineAddress,
                .calls = kCalls,
                .extraArgs = {"-l", "1", "-r", "50", "-recv_timeout", "5000"}});
    Sipp second({.scenarioXml = callerScenario("2002", 20),
                 .remote = engineAddress,
                 .calls = 4 * kCalls,
                 .extraArgs = {"-l", "1", "-r", "40", "-recv_timeout", "5000"}});
    const int firstStatus = first.wait(60000ms);
    const int secondStatus = second.wait(60000ms);
    done = true;
    answering.join();
    EXPECT_EQ(firstStatus, 0) << first.output();
    EXPECT_EQ(secondStatus, 0) << second.output();

    // Every call the engine answered was reported up and then ended by its caller's BYE.
    const std::size_t connected = countCalls(recorder, CallState::Connected);
    EXPECT_GE(connected, static_cast<std::size_t>(kCalls / 2));
    const auto cleared = [&] {
        std::size_t n = 0;
        for (const auto& event : recorder.calls())
            n += event.state == CallState::Ended &&
                 event.text == "Chamada encerrada (200 Normal call clearing)";
        return n;
    };
    // The last report may trail the caller's last answer by a moment.
    for (int i = 0; i < 20 && cleared() < connected; ++i)
        recorder.waitCall(CallState::Idle, 50ms);
    EXPECT_EQ(cleared(), connected) << recorder.describe();
}

// The remote hangs up while the SIP thread runs an operation on the call. The stack marks the call
// disconnected, then lets go of its lock and reports the end on its own thread; an operation that
// finds the call over in between must neither free the object that report runs on nor lose the
// report. Each call must report its end exactly once. Each operation meets the end twice: once
// with the stack's thread held at the start of the report (so the crossing is certain), and in
// rounds where the operation runs again and again while the BYE comes in.
TEST(EngineCrossingTest, ARemoteByeCrossingAnOperationEndsTheCallOnce) {
    Kamailio kamailio;
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    ASSERT_TRUE(recorder.waitRegistered()) << recorder.describe();
    ASSERT_TRUE(kamailio.waitRegistered("1001"));

    struct Operation {
        const char* name;
        std::function<void()> run;
        bool repeatable; // may run again and again on the one call
    };
    const std::vector<Operation> operations{
        {"hangup", [&] { engine.hangup(); }, true},
        {"answer", [&] { engine.answer(); }, true},
        {"reject", [&] { engine.reject(); }, true},
        {"setMuted", [&] { engine.setMuted(true); }, true},
        {"setHold", [&] { engine.setHold(true); }, true},
        {"sendDtmf", [&] { engine.sendDtmf("1"); }, true},
        {"refreshAudio", [&] { engine.refreshAudio(); }, true},
        {"transfer", [&] { engine.transfer("1003"); }, false},
    };
    const auto runQuietly = [](const Operation& operation) -> std::string {
        try {
            operation.run();
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "<stack error>";
        }
        return "";
    };

    struct Round {
        std::string label;
        std::size_t from;
    };
    std::vector<Round> rounds;
    for (const Operation& operation : operations) {
        for (int round = 0; round < (operation.repeatable ? 3 : 1); ++round) {
            const bool held = round == 0;
            const std::size_t mark = recorder.callCount();
            rounds.push_back({std::string(operation.name) + (held ? " (held report)" : " (repeated)"), mark});
            bob.clearEvents();
            ASSERT_NO_THROW(engine.makeCall("1002")) << rounds.back().label << "\n" << recorder.describe();
            ASSERT_TRUE(recorder.waitCall(CallState::Connected, 5s, mark)) << recorder.describe();
            ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED")) << bob.logText();

            if (held)
                gate.arm();
            ASSERT_TRUE(bob.hangup().ok);
            if (held) {
                const bool entered = gate.waitEntered(5s);
                if (entered)
                    runQuietly(operation);
                gate.release();
                ASSERT_TRUE(entered) << recorder.describe();
            } else {
                // Until the engine finds the call over.
                for (int i = 0; i < 5000 && runQuietly(operation) != "Não há chamada ativa"; ++i) {
                }
            }
            // Counted below; a lost report fails there.
            (void)recorder.waitCall(CallState::Ended, 2s, mark);
            ASSERT_TRUE(bob.waitEvent("CALL_CLOSED")) << bob.logText();
        }
    }
    // A late second report of the last round would come before this call is up.
    const std::size_t last = recorder.callCount();
    engine.makeCall("1002");
    ASSERT_TRUE(recorder.waitCall(CallState::Connected, 5s, last)) << recorder.describe();

    const auto calls = recorder.calls();
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const std::size_t to = i + 1 < rounds.size() ? rounds[i + 1].from : last;
        std::size_t ended = 0;
        for (std::size_t k = rounds[i].from; k < to; ++k)
            ended += calls[k].state == CallState::Ended;
        EXPECT_EQ(ended, 1u) << rounds[i].label;
    }
    if (::testing::Test::HasFailure())
        ADD_FAILURE() << recorder.describe();
    engine.hangup();
    EXPECT_TRUE(recorder.waitCall(CallState::Ended, 5s, calls.size())) << recorder.describe();
}

} // namespace
} // namespace kalto
