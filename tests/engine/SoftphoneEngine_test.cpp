// The engine without a SIP server: the not-started errors, start's validation and life cycle,
// the codec priorities as the stack applies them, and the SIP trace. Runs isolated: nothing
// listens on the loopback's 5060, so the REGISTER the engine sends goes nowhere.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "call_rules.h"
#include "stop_rules.h"

#include <pjsua2.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kalto {
namespace {

using testing::EngineRecorder;
using testing::loopbackConfig;
using namespace std::chrono_literals;

// Runs the action and turns the outcome into text: the what() of an Exception, "<other exception>"
// for any other thrown type, or "<nothing thrown>" if it returns normally. One EXPECT_EQ on the
// result then checks the type and the message together, and a wrong type or a missing throw shows
// up as a readable string in the failure.
template <typename Exception> std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    } catch (...) {
        return "<other exception>";
    }
    return "<nothing thrown>";
}

// Before any start, each listed operation must throw std::runtime_error with the same message. The
// stop and trace calls further down must neither throw nor emit any event.
TEST(SoftphoneEngineTest, EveryOperationNeedsAStartedEngine) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    // The map is keyed by operation name so that each failure can name its operation. Its
    // alphabetical iteration order does not matter here.
    const std::map<std::string, std::function<void()>> operations{
        {"makeCall", [&] { engine.makeCall("1002"); }},
        {"answer", [&] { engine.answer(); }},
        {"hangup", [&] { engine.hangup(); }},
        {"reject", [&] { engine.reject(); }},
        {"setMuted", [&] { engine.setMuted(true); }},
        {"setHold", [&] { engine.setHold(true); }},
        {"transfer", [&] { engine.transfer("1003"); }},
        {"sendDtmf", [&] { engine.sendDtmf("1"); }},
        {"reregister", [&] { engine.reregister(); }},
        {"activateAudioDevice", [&] { engine.activateAudioDevice(); }},
        {"refreshAudio", [&] { engine.refreshAudio(); }},
    };
    for (const auto& [name, operation] : operations)
        EXPECT_EQ(thrownText<std::runtime_error>(operation), "Registre a conta antes de chamar") << name;

    // Switching the trace on and stopping twice on a never-started engine are both allowed. The
    // empty recorder sequence shows that none of these calls reached any callback.
    engine.setSipTraceEnabled(true);
    engine.stop();
    engine.stop();
    EXPECT_TRUE(recorder.sequence().empty()) << recorder.describe();
}

// The engine gets an empty EngineEvents, so no callbacks are set. With tracing on it produces
// output that has nowhere to go, and start, hangup, activateAudioDevice and stop must still go
// through.
TEST(SoftphoneEngineTest, EmptyEventsAreSkippedSilently) {
    SoftphoneEngine engine({});
    engine.setSipTraceEnabled(true);
    engine.start(loopbackConfig());
    // The "no active call" message, rather than the not-started one, shows that the start went
    // through.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { engine.hangup(); }), "Não há chamada ativa");
    engine.activateAudioDevice();
    engine.stop();
}

// Each bad field must throw std::invalid_argument before the stack is created. The good start at
// the end, made with no stop in between, is what proves nothing was created.
TEST(SoftphoneEngineTest, BadConfigurationFailsBeforeAnythingIsCreated) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    SipConfig config = loopbackConfig();
    config.transport = "quic";
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { engine.start(config); }), "Transporte SIP inválido.");
    config = loopbackConfig();
    config.registrar = "pbx server";
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { engine.start(config); }), "Servidor SIP inválido.");
    config = loopbackConfig();
    // An unbracketed IPv6 literal is refused, since its colons would clash with the host:port
    // form.
    config.proxy = "2001:db8::1";
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { engine.start(config); }),
              "Use colchetes para um servidor SIP IPv6.");

    // No stack library was left behind: a good start needs no stop first.
    engine.start(loopbackConfig());
    // This log line is the last step of a successful start, as the next test's expected log list
    // shows.
    EXPECT_TRUE(recorder.waitLog("PJSIP iniciado. Registrando conta SIP..."));
    engine.stop();
}

TEST(SoftphoneEngineTest, StartLogsItsStepsAndRefusesASecondStart) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    // A second start on a running engine is refused. The exact log list below also shows that the
    // refused start wrote no log lines of its own.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { engine.start(loopbackConfig()); }),
              "Softphone já está iniciado");
    const std::vector<std::string> expected{"Rede SIP detectada: IPv4", "NAT: modo automático",
                                            "SIP trace nativo registrado",
                                            "PJSIP iniciado. Registrando conta SIP..."};
    EXPECT_EQ(recorder.logs(), expected);
    // The two stops check that stop can be repeated; the following start checks that the engine
    // can run again afterwards.
    engine.stop();
    engine.stop();

    // Stopped is as new: it starts again.
    engine.start(loopbackConfig());
    // Two copies of the final start line show that the second start ran the whole start sequence
    // again.
    EXPECT_EQ(recorder.logCount("PJSIP iniciado. Registrando conta SIP..."), 2u);
    engine.stop();
}

// The NAT words are trimmed and matched without regard to case (" STUN ", "Ice"). "forçar tcp" is
// not a recognised word, so it falls back to the automatic mode.
TEST(SoftphoneEngineTest, NatWordsAndMediaProxyAreLogged) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {" STUN ", "NAT: STUN forçado via configuração da conta"},
        {"Ice", "NAT: ICE habilitado via configuração da conta"},
        {"force tcp", "NAT: preferência TCP legada; transporte explícito tem prioridade"},
        {"forçar tcp", "NAT: modo automático"},
    };
    for (const auto& [words, line] : cases) {
        EngineRecorder recorder;
        SoftphoneEngine engine(recorder.events());
        SipConfig config = loopbackConfig();
        config.natMode = words;
        config.useMediaProxy = true;
        engine.start(config);
        // Exactly one line per start, for both the NAT mode and the media-proxy notice.
        EXPECT_EQ(recorder.logCount(line), 1u) << words << "\n" << recorder.describe();
        EXPECT_EQ(recorder.logCount("Opção 'usar proxy para mídia' recebida. Dependendo da rede, a flag "
                                    "pode não ter efeito. Esta versão mantém o roteamento padrão."),
                  1u);
        engine.stop();
    }
}

// A start that throws from inside the stack leaves the stack library in place. Only stop releases
// it, so a second start before the stop fails as well.
TEST(SoftphoneEngineTest, AFailedStartIsReleasedByStop) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    // The registrar is fine, but the account URI is not: the stack refuses the account after the
    // library, the transport and the trace module were created.
    SipConfig broken = loopbackConfig();
    // The blank makes the account URI invalid; the registrar and transport settings are still
    // good, so the failure comes later, from the stack.
    broken.domain = "bad host";
    EXPECT_THROW(engine.start(broken), pj::Error);
    // Even though part of the start ran, the engine reports itself as not started.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { engine.makeCall("1002"); }),
              "Registre a conta antes de chamar");
    // The stack library still exists until stop releases it.
    EXPECT_THROW(engine.start(loopbackConfig()), pj::Error);
    engine.stop();
    engine.start(loopbackConfig());
    EXPECT_TRUE(recorder.waitLog("PJSIP iniciado. Registrando conta SIP..."));
    engine.stop();
}

// With the trace switched off, a whole start and stop must deliver no packets at all.
TEST(SoftphoneEngineTest, TraceShowsSentMessagesOnlyWhileSwitchedOn) {
    EngineRecorder recorder;
    SoftphoneEngine engine(recorder.events());
    engine.start(loopbackConfig());
    engine.stop();
    EXPECT_TRUE(recorder.packets().empty());

    engine.setSipTraceEnabled(true);
    engine.start(loopbackConfig());
    // This is the expected prefix of a traced outgoing packet: direction, kind and peer, followed
    // by the first request line of the REGISTER.
    const std::string head =
        ">>> TX request 127.0.0.1:5060\r\nREGISTER sip:127.0.0.1:5060;transport=udp SIP/2.0\r\n";
    std::string traced;
    // The REGISTER is sent asynchronously, so the loop polls up to 100 times at 20 ms intervals,
    // about 2 s in all. It stops as soon as a matching packet is found.
    for (int attempt = 0; attempt < 100 && traced.empty(); ++attempt) {
        for (const auto& packet : recorder.packets()) {
            if (packet.rfind(head, 0) == 0)
                traced = packet;
        }
        if (traced.empty())
            std::this_thread::sleep_for(20ms);
    }
    // The engine is stopped before the ASSERT, because a failing ASSERT returns early and would
    // otherwise leave the stack running.
    engine.stop();
    ASSERT_FALSE(traced.empty()) << recorder.packets().size() << " packets";
    EXPECT_NE(traced.find("\r\nUser-Agent: Kalto Softphone Linux v0.2.8\r\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find("\r\nRoute: <sip:127.0.0.1:5060;transport=udp;lr>\r\n"), std::string::npos)
        << traced;
    EXPECT_NE(traced.find("\r\nFrom: <sip:1001@127.0.0.1>;tag="), std::string::npos) << traced;
    // The stack's own log lines come through the log writer as well.
    bool logLine = false;
    // Any packet that lacks the ">>> " trace prefix counts as a log line from the stack.
    for (const auto& packet : recorder.packets())
        logLine = logLine || packet.rfind(">>> ", 0) != 0;
    EXPECT_TRUE(logLine);
}

// --- Codec priorities, read back from the stack while the engine runs ------------------------

std::map<std::string, int> stackCodecPriorities() {
    // pjsua_enum_codecs fills at most count entries and writes back how many it filled. It needs a
    // live stack, which is why callers use it while an engine is running.
    pjsua_codec_info codecs[64];
    unsigned count = 64;
    EXPECT_EQ(pjsua_enum_codecs(codecs, &count), PJ_SUCCESS);
    std::map<std::string, int> priorities;
    // codec_id is a pj_str_t, which carries no terminating null, so its explicit slen is used to
    // build the string.
    for (unsigned i = 0; i < count; ++i)
        priorities[std::string(codecs[i].codec_id.ptr, static_cast<std::size_t>(codecs[i].codec_id.slen))] =
            codecs[i].priority;
    return priorities;
}

// Same enumeration as the previous function, but it keeps the stack's own list order instead of
// building a map.
std::vector<std::string> stackCodecOrder() {
    pjsua_codec_info codecs[64];
    unsigned count = 64;
    EXPECT_EQ(pjsua_enum_codecs(codecs, &count), PJ_SUCCESS);
    std::vector<std::string> ids;
    for (unsigned i = 0; i < count; ++i)
        ids.emplace_back(codecs[i].codec_id.ptr, static_cast<std::size_t>(codecs[i].codec_id.slen));
    return ids;
}

// Starts an engine with `codecs`, hands the stack's priorities to `check`, stops.
void withCodecs(const std::string& codecs,
                const std::function<void(const std::map<std::string, int>&)>& check) {
    SoftphoneEngine engine({});
    SipConfig config = loopbackConfig();
    config.codecs = codecs;
    engine.start(config);
    // The priorities are read between start and stop, because the stack only exists during that
    // span.
    check(stackCodecPriorities());
    engine.stop();
}

// A priority of 0 marks a codec as disabled, so only entries above 0 are kept.
std::map<std::string, int> enabledOnly(const std::map<std::string, int>& all) {
    std::map<std::string, int> enabled;
    for (const auto& [id, priority] : all) {
        if (priority > 0)
            enabled[id] = priority;
    }
    return enabled;
}

// The stack keeps 255 to itself and stores the top priority the engine asks for as 254.
constexpr int kTop = 254;

// The expected priorities drop by 25 for each listed position: 255, stored as 254, then 230, then
// 205. Names that match nothing still use up a position. For opus in twelfth place the step would
// go below zero, and the case expects 1. In "last name wins", the second entry's 230 replaces
// opus's earlier top priority.
TEST(SoftphoneEngineCodecTest, ListedCodecsOnlyInListedOrder) {
    struct Case {
        const char* name;
        std::string codecs;
        std::map<std::string, int> enabled;
    };
    const std::vector<Case> cases{
        {"worker list",
         "PCMA,PCMU,opus",
         {{"PCMA/8000/1", kTop}, {"PCMU/8000/1", 230}, {"opus/48000/2", 205}}},
        {"blanks, case and semicolons", " pcmu ; PCMA ", {{"PCMU/8000/1", kTop}, {"PCMA/8000/1", 230}}},
        {"empty piece does not count", "PCMA,,opus", {{"PCMA/8000/1", kTop}, {"opus/48000/2", 230}}},
        {"base name matches a rate", "g722", {{"G722/16000/1", kTop}}},
        {"last name wins", "opus,OPUS/48000/2", {{"opus/48000/2", 230}}},
        {"nothing matches", "nosuch", {}},
        {"twelfth position gets 1", "x1,x2,x3,x4,x5,x6,x7,x8,x9,x10,x11,opus", {{"opus/48000/2", 1}}},
    };
    for (const auto& c : cases) {
        withCodecs(c.codecs, [&](const std::map<std::string, int>& priorities) {
            EXPECT_EQ(enabledOnly(priorities), c.enabled) << c.name;
        });
    }
}

TEST(SoftphoneEngineCodecTest, PrefixMatchesTheFirstCodecTheStackLists) {
    // The stack's own order, before any engine changed it: the list sorts by priority, so read
    // after the change it would put whatever the engine chose first.
    std::string first;
    withCodecs("", [&](const std::map<std::string, int>&) {
        for (const auto& id : stackCodecOrder()) {
            // rfind(x, 0) == 0 is a prefix test. The first PCM entry in the stack's default order
            // is the one the engine is expected to pick.
            if (id.rfind("PCM", 0) == 0) {
                first = id;
                break;
            }
        }
    });
    ASSERT_FALSE(first.empty());
    // Of all the codecs that start with "PCM", only that first one is enabled.
    withCodecs("PCM", [&](const std::map<std::string, int>& priorities) {
        EXPECT_EQ(enabledOnly(priorities), (std::map<std::string, int>{{first, kTop}}));
    });
}

TEST(SoftphoneEngineCodecTest, EmptyListKeepsTheStackDefaults) {
    std::map<std::string, int> defaults;
    withCodecs("", [&](const std::map<std::string, int>& priorities) { defaults = priorities; });
    // More than three enabled defaults shows that an empty list did not simply disable everything.
    EXPECT_GT(enabledOnly(defaults).size(), 3u);
    // A list made only of separators and blanks has to leave the whole map unchanged, disabled
    // entries included, exactly as an empty list does.
    withCodecs(" ;, ; ",
               [&](const std::map<std::string, int>& priorities) { EXPECT_EQ(priorities, defaults); });
}

// When an engine call object may be deleted. The case that matters most: a call that has ended
// but whose disconnected callback has not returned yet must be kept, whoever names its slot.
TEST(CallRulesTest, ReleaseDecision) {
    using namespace call_rules;
    struct Case {
        const char* name;
        ReleaseFacts facts;
        Release expected;
    };
    // Builds facts for a call that holds a slot; the caller picks the slot state, its owner and
    // whether the end callback has returned.
    const auto slot = [](Slot s, SlotOwner owner, bool returned) {
        ReleaseFacts f;
        f.hasSlot = true;
        f.slot = s;
        f.owner = owner;
        f.endCallbackReturned = returned;
        return f;
    };
    ReleaseFacts noSlot;
    // Both facts start out as the "ended, report not begun" Keep case and differ only in one stack
    // flag. This shows that a destroyed stack forces Leak and a closing stack forces Delete over
    // that state.
    ReleaseFacts gone = slot(Slot::Ending, SlotOwner::This, false);
    gone.stackGone = true;
    ReleaseFacts closing = slot(Slot::Ending, SlotOwner::This, false);
    closing.stackClosing = true;
    const std::vector<Case> cases{
        {"never given a slot", noSlot, Release::Delete},
        {"stack destroyed", gone, Release::Leak},
        {"stack being destroyed", closing, Release::Delete},
        {"slot reset", slot(Slot::Free, SlotOwner::Nobody, true), Release::Delete},
        {"own live call", slot(Slot::Live, SlotOwner::This, false), Release::DeleteUnlocked},
        {"slot taken by a newer live call", slot(Slot::Live, SlotOwner::Other, true), Release::Keep},
        {"live slot naming nobody", slot(Slot::Live, SlotOwner::Nobody, true), Release::Keep},
        {"ended, report not begun", slot(Slot::Ending, SlotOwner::This, false), Release::Keep},
        {"ended, report running", slot(Slot::Ending, SlotOwner::Nobody, false), Release::Keep},
        {"ended, report returned", slot(Slot::Ending, SlotOwner::Nobody, true), Release::Delete},
        {"slot of a newer ending call", slot(Slot::Ending, SlotOwner::Other, true), Release::Keep},
    };
    for (const Case& c : cases)
        EXPECT_EQ(releaseDecision(c.facts), c.expected) << c.name;
}

// Which transaction reports end a hold or resume request.
TEST(CallRulesTest, HoldStep) {
    using namespace call_rules;
    struct Case {
        const char* name;
        HoldTransactionFacts facts;
        HoldStep expected;
    };
    // The sent INVITE is given CSeq 7. A tracked value of -1 means no hold request is being
    // tracked yet, and tracked 6 means it is ours being sent again with a higher CSeq after a
    // challenge.
    const auto sent = [](bool onSendingThread, int tracked) {
        HoldTransactionFacts f;
        f.clientInvite = true;
        f.justSent = true;
        f.onSendingThread = onSendingThread;
        f.cseq = 7;
        f.trackedCseq = tracked;
        return f;
    };
    // Builds the first final answer to a client INVITE, with the tracked CSeq fixed at 7. Only
    // answers carrying CSeq 7 are considered, and 491 leads to Retry only while retriesLeft is
    // above 0.
    const auto answer = [](int status, int cseq, int retriesLeft) {
        HoldTransactionFacts f;
        f.clientInvite = true;
        f.firstFinalAnswer = true;
        f.status = status;
        f.cseq = cseq;
        f.trackedCseq = 7;
        f.retriesLeft = retriesLeft;
        return f;
    };
    HoldTransactionFacts peersInvite = answer(200, 7, 1);
    peersInvite.clientInvite = false;
    HoldTransactionFacts provisional = answer(180, 7, 1);
    provisional.firstFinalAnswer = false;
    HoldTransactionFacts untracked = answer(200, 7, 1);
    untracked.trackedCseq = -1;
    const std::vector<Case> cases{
        {"the peer's own re-INVITE", peersInvite, HoldStep::Ignore},
        {"sent from inside the request's send", sent(true, -1), HoldStep::Track},
        {"another INVITE starting before ours", sent(false, -1), HoldStep::Ignore},
        {"ours again with credentials", sent(false, 6), HoldStep::Track},
        {"a provisional answer", provisional, HoldStep::Ignore},
        {"an earlier INVITE's answer", answer(200, 6, 1), HoldStep::Ignore},
        {"an answer before ours is known", untracked, HoldStep::Ignore},
        {"accepted", answer(200, 7, 1), HoldStep::Done},
        {"request pending", answer(491, 7, 1), HoldStep::Retry},
        {"request pending once too often", answer(491, 7, 0), HoldStep::Refused},
        {"not acceptable", answer(488, 7, 1), HoldStep::Refused},
        {"no answer (transaction timeout)", answer(408, 7, 1), HoldStep::Refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(holdStep(c.facts), c.expected) << c.name;
}

// RFC 3261 14.1: 2.1 to 4 s for the side that chose the Call-ID, 0 to 2 s for the other, in 10 ms
// units.
TEST(CallRulesTest, RequestPendingDelay) {
    // Each side is pinned at both ends of its range and at the wrap just past it. For the Call-ID
    // owner, 190 gives 4000 and 191 wraps back to 2100; for the other side, 200 gives 2000 and 201
    // wraps to 0.
    EXPECT_EQ(call_rules::requestPendingDelayMs(true, 0), 2100);
    EXPECT_EQ(call_rules::requestPendingDelayMs(true, 190), 4000);
    EXPECT_EQ(call_rules::requestPendingDelayMs(true, 191), 2100);
    EXPECT_EQ(call_rules::requestPendingDelayMs(false, 0), 0);
    EXPECT_EQ(call_rules::requestPendingDelayMs(false, 200), 2000);
    EXPECT_EQ(call_rules::requestPendingDelayMs(false, 201), 0);
    // Arbitrary values, including the largest unsigned one, must still give whole multiples of 10
    // ms.
    for (unsigned r : {1u, 77u, 4096u, 0xffffffffu}) {
        EXPECT_EQ(call_rules::requestPendingDelayMs(true, r) % 10, 0);
        EXPECT_EQ(call_rules::requestPendingDelayMs(false, r) % 10, 0);
    }
}

// When the engine's stop destroys the stack. The cases that matter most: a REGISTER in flight
// past the bound is waited for only while nobody waits for the stop, and nothing else holds it
// past the bound.
TEST(StopRulesTest, KeepSettling) {
    using namespace stop_rules;
    struct Case {
        const char* name;
        SettleFacts facts;
        bool expected;
    };
    // The arguments, in order, are: registration open, REGISTER in flight, calls left, someone
    // awaiting the stop, and past the bound.
    const auto facts = [](bool open, bool inFlight, bool calls, bool awaited, bool pastBound) {
        SettleFacts f;
        f.registrationOpen = open;
        f.registerInFlight = inFlight;
        f.callsLeft = calls;
        f.awaited = awaited;
        f.pastBound = pastBound;
        return f;
    };
    // Before the bound, anything that is left keeps the stop settling. Past the bound, only an
    // in-flight REGISTER with nobody waiting keeps it, whether or not calls are also left.
    const std::vector<Case> cases{
        {"nothing left", facts(false, false, false, true, false), false},
        {"nothing left, nobody waits", facts(false, false, false, false, true), false},
        {"binding being removed", facts(true, true, false, true, false), true},
        {"bound, un-REGISTER not sent yet", facts(true, false, false, true, false), true},
        {"a call still ending", facts(false, false, true, true, false), true},
        {"REGISTER in flight past the bound, awaited", facts(true, true, false, true, true), false},
        {"REGISTER in flight past the bound, nobody waits", facts(true, true, false, false, true), true},
        {"REGISTER in flight and a call past the bound, nobody waits", facts(true, true, true, false, true),
         true},
        {"session without a REGISTER in flight past the bound", facts(true, false, false, false, true),
         false},
        {"a call past the bound, nobody waits", facts(false, false, true, false, true), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keepSettling(c.facts), c.expected) << c.name;
}

} // namespace
} // namespace kalto
