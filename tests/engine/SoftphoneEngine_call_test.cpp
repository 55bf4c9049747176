// Calls through a real registrar and real phones: the engine registers extension 1001 with
// Kamailio on loopback and talks to baresip phones 1002 and 1003. What no phone can show (a
// re-INVITE's direction, a 603, a 486) is read from Kamailio's message log.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <pjsua2.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A stack failure names itself instead of "unknown exception".
#define PJ_OK(statement)                                                                                     \
    try {                                                                                                    \
        statement;                                                                                           \
    } catch (const pj::Error& error) {                                                                       \
        FAIL() << #statement << ": " << error.info();                                                        \
    }

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
using testing::sippAck;
using testing::sippInviteFrom;
using testpeers::Baresip;
using testpeers::BaresipEvent;
using testpeers::Kamailio;
using testpeers::SipLogEntry;
using testpeers::Sipp;

std::string runtimeErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    } catch (...) {
        return "<other exception>";
    }
    return "<nothing thrown>";
}

// The microphone's level into the conference bridge (the sound device is port 0).
float microphoneLevel() {
    pjsua_conf_port_info info;
    if (pjsua_conf_get_port_info(0, &info) != PJ_SUCCESS)
        return -1.0f;
    return info.rx_level_adj;
}

class EngineCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kamailio_ = std::make_unique<Kamailio>();
        bob_ = std::make_unique<Baresip>(testpeers::BaresipOptions{.user = "1002"});
        carol_ = std::make_unique<Baresip>(testpeers::BaresipOptions{.user = "1003"});
        recorder_ = std::make_unique<EngineRecorder>();
        engine_ = std::make_unique<SoftphoneEngine>(recorder_->events());
        engine_->start(loopbackConfig());
    }

    static void TearDownTestSuite() {
        engine_.reset();
        carol_.reset();
        bob_.reset();
        kamailio_.reset();
        recorder_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(kamailio_->waitRegistered("1002"));
        ASSERT_TRUE(kamailio_->waitRegistered("1003"));
        ASSERT_TRUE(recorder_->waitRegistered()) << recorder_->describe();
        ASSERT_TRUE(kamailio_->waitRegistered("1001"));
        bob_->clearEvents();
        carol_->clearEvents();
        bobEvents_ = bob_->history().size();
        carolEvents_ = carol_->history().size();
        bobDtmf_ = bob_->receivedDtmf().size();
        calls_ = recorder_->callCount();
        logs_ = recorder_->logSize();
        messages_ = kamailio_->messages().size();
    }

    void TearDown() override {
        // Leave no call behind for the next test.
        bool hadCall = true;
        try {
            engine_->hangup();
        } catch (...) {
            hadCall = false;
        }
        if (hadCall)
            recorder_->waitCall(CallState::Ended, 2s, calls_);
        for (Baresip* phone : {bob_.get(), carol_.get()}) {
            if (phoneInCall(*phone)) {
                phone->hangup();
                phone->waitEvent("CALL_CLOSED", 2s);
            }
        }
    }

    // Whether the phone's last call event of this test leaves a call up.
    bool phoneInCall(const Baresip& phone) const {
        const auto history = phone.history();
        const std::size_t from = &phone == bob_.get() ? bobEvents_ : carolEvents_;
        for (std::size_t i = history.size(); i > from; --i) {
            if (history[i - 1].type.rfind("CALL_", 0) == 0)
                return history[i - 1].type != "CALL_CLOSED";
        }
        return false;
    }

    std::optional<EngineRecorder::CallEvent> waitCall(CallState state,
                                                      std::chrono::milliseconds timeout = 5s) {
        return recorder_->waitCall(state, timeout, calls_);
    }

    std::optional<SipLogEntry> waitMessage(const std::function<bool(const SipLogEntry&)>& match,
                                           std::chrono::milliseconds timeout = 5s) {
        return kamailio_->waitMessage(match, timeout, messages_);
    }

    // An outgoing call to bob, answered by his phone, with the codec lock re-INVITE settled.
    void callBob() {
        engine_->makeCall("1002");
        ASSERT_TRUE(waitCall(CallState::Connected)) << recorder_->describe() << kamailio_->logText();
        ASSERT_TRUE(bob_->waitEvent("CALL_ESTABLISHED"));
        settle();
    }

    // pjsua follows an answer that lists several codecs (baresip answers PCMA and PCMU) with a
    // re-INVITE that keeps one; a hold sent meanwhile would be refused as any phone would (491),
    // and DTMF queued meanwhile is lost with the stream the re-INVITE replaces.
    void settle() {
        const auto relock = waitMessage(
            [](const SipLogEntry& m) {
                return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001";
            },
            3s);
        ASSERT_TRUE(relock) << kamailio_->logText();
        ASSERT_TRUE(kamailio_->waitMessage(
            [&](const SipLogEntry& m) {
                return m.isReply() && m.method == "INVITE" && m.callId == relock->callId &&
                       m.cseq == relock->cseq;
            },
            3s, messages_));
        // The media callback of the renewed session.
        ASSERT_TRUE(waitLogCount("Áudio conectado", 2));
    }

    bool waitLogCount(const std::string& text, std::size_t count) {
        for (std::size_t seen = 0, from = logs_; seen < count; ++seen) {
            if (!recorder_->waitLog(text, 3s, from))
                return false;
            const auto logs = recorder_->logs();
            for (std::size_t i = from; i < logs.size(); ++i) {
                if (logs[i] == text) {
                    from = i + 1;
                    break;
                }
            }
        }
        return true;
    }

    static std::unique_ptr<Kamailio> kamailio_;
    static std::unique_ptr<Baresip> bob_;
    static std::unique_ptr<Baresip> carol_;
    static std::unique_ptr<EngineRecorder> recorder_;
    static std::unique_ptr<SoftphoneEngine> engine_;
    std::size_t calls_ = 0;
    std::size_t logs_ = 0;
    std::size_t messages_ = 0;
    std::size_t bobEvents_ = 0;
    std::size_t carolEvents_ = 0;
    std::size_t bobDtmf_ = 0;
};

std::unique_ptr<Kamailio> EngineCallTest::kamailio_;
std::unique_ptr<Baresip> EngineCallTest::bob_;
std::unique_ptr<Baresip> EngineCallTest::carol_;
std::unique_ptr<EngineRecorder> EngineCallTest::recorder_;
std::unique_ptr<SoftphoneEngine> EngineCallTest::engine_;

TEST_F(EngineCallTest, OutgoingCallIsAnsweredAndHungUp) {
    engine_->makeCall("1002");
    const auto calling = waitCall(CallState::Calling);
    ASSERT_TRUE(calling);
    ASSERT_TRUE(waitCall(CallState::Connected)) << recorder_->describe();
    EXPECT_TRUE(bob_->waitEvent("CALL_ESTABLISHED"));
    EXPECT_TRUE(recorder_->waitLog("Áudio conectado", 5s, logs_));

    // makeCall's own report, callback before log.
    bool own = false;
    for (const auto& event : recorder_->calls())
        own = own || (event.state == CallState::Calling && event.text == "Chamando sip:1002@127.0.0.1");
    EXPECT_TRUE(own) << recorder_->describe();
    const auto sequence = recorder_->sequence();
    const auto callback = std::find(sequence.begin(), sequence.end(), "call:Chamando sip:1002@127.0.0.1");
    ASSERT_NE(callback, sequence.end());
    EXPECT_EQ(*std::next(callback), "log:Chamando sip:1002@127.0.0.1");
    ASSERT_FALSE(recorder_->callIds().empty());
    const auto invite =
        waitMessage([](const SipLogEntry& m) { return m.isRequest() && m.method == "INVITE"; });
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->callId, recorder_->callIds().back());

    EXPECT_EQ(runtimeErrorOf([] { engine_->makeCall("1003"); }), "Já existe uma chamada ativa");

    const std::size_t before = recorder_->callCount();
    engine_->hangup();
    const auto ended = recorder_->waitCall(CallState::Ended, 5s, before);
    ASSERT_TRUE(ended) << recorder_->describe();
    EXPECT_EQ(ended->text.rfind("Chamada encerrada", 0), 0u) << ended->text;
    EXPECT_TRUE(bob_->waitEvent("CALL_CLOSED"));
    // Without a status: a BYE, not a 603.
    EXPECT_TRUE(waitMessage(
        [](const SipLogEntry& m) { return m.isRequest() && m.method == "BYE" && m.fromUser == "1001"; }));
}

TEST_F(EngineCallTest, RemoteByeEndsTheCallWithItsStatus) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    bob_->hangup();
    const auto ended = waitCall(CallState::Ended);
    ASSERT_TRUE(ended) << recorder_->describe();
    EXPECT_EQ(ended->text, "Chamada encerrada (200 Normal call clearing)");
    // The ended call is dropped by the next operation.
    EXPECT_EQ(runtimeErrorOf([] { engine_->hangup(); }), "Não há chamada ativa");
}

TEST_F(EngineCallTest, AnEndedCallMakesRoomForTheNext) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    bob_->hangup();
    ASSERT_TRUE(waitCall(CallState::Ended));
    calls_ = recorder_->callCount();
    logs_ = recorder_->logSize();
    messages_ = kamailio_->messages().size();
    bob_->clearEvents();
    ASSERT_NO_FATAL_FAILURE(callBob());
}

TEST_F(EngineCallTest, AnEndedCallDoesNotMakeTheNextIncomingCallBusy) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    bob_->hangup();
    ASSERT_TRUE(waitCall(CallState::Ended));
    // Reported ended but not yet dropped: the incoming call replaces it instead of getting 486.
    calls_ = recorder_->callCount();
    ASSERT_TRUE(carol_->dial("1001").ok);
    const auto incoming = waitCall(CallState::Incoming);
    ASSERT_TRUE(incoming) << recorder_->describe();
    EXPECT_NE(incoming->text.find("1003"), std::string::npos) << incoming->text;
    PJ_OK(engine_->answer());
    EXPECT_TRUE(waitCall(CallState::Connected));
    EXPECT_TRUE(carol_->waitEvent("CALL_ESTABLISHED"));
}

TEST_F(EngineCallTest, OperationsFromAnUnknownThreadRegisterItWithTheStack) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    // pjlib aborts on calls from threads it does not know; the engine registers them first.
    const auto onNewThread = [](const std::function<void()>& operation) {
        std::string failure;
        std::thread other([&] {
            try {
                operation();
            } catch (const pj::Error& error) {
                failure = error.info();
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        other.join();
        return failure;
    };
    EXPECT_EQ(onNewThread([] {
                  engine_->sendDtmf("7");
                  engine_->setMuted(false);
              }),
              "");
    EXPECT_TRUE(
        bob_->waitEvent([](const BaresipEvent& e) { return e.type == "CALL_DTMF_START" && e.param == "7"; }));
    EXPECT_EQ(onNewThread([] { engine_->hangup(); }), "");
    EXPECT_TRUE(waitCall(CallState::Ended));
}

TEST_F(EngineCallTest, MuteLastsOnlyForItsCall) {
    EXPECT_EQ(runtimeErrorOf([] { engine_->setMuted(true); }), "Não há chamada ativa");
    EXPECT_FLOAT_EQ(microphoneLevel(), 1.0f);

    ASSERT_NO_FATAL_FAILURE(callBob());
    engine_->setMuted(true);
    EXPECT_FLOAT_EQ(microphoneLevel(), 0.0f);
    EXPECT_TRUE(recorder_->waitLog("Microfone mudo", 1s, logs_));
    engine_->setMuted(false);
    EXPECT_FLOAT_EQ(microphoneLevel(), 1.0f);
    EXPECT_TRUE(recorder_->waitLog("Microfone ativo", 1s, logs_));
    engine_->setMuted(true);
    engine_->hangup();
    ASSERT_TRUE(waitCall(CallState::Ended));
    ASSERT_TRUE(bob_->waitEvent("CALL_CLOSED"));

    calls_ = recorder_->callCount();
    engine_->makeCall("1002");
    EXPECT_FLOAT_EQ(microphoneLevel(), 1.0f);
    ASSERT_TRUE(waitCall(CallState::Connected));
}

TEST_F(EngineCallTest, HoldAndResumeAreReInvites) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    std::size_t mark = kamailio_->messages().size();
    const std::size_t logMark = recorder_->logSize();
    PJ_OK(engine_->setHold(true));
    const auto hold = kamailio_->waitMessage(
        [](const SipLogEntry& m) {
            return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001";
        },
        5s, mark);
    ASSERT_TRUE(hold) << kamailio_->logText();
    EXPECT_EQ(hold->sdpDirection, "sendonly");
    EXPECT_TRUE(recorder_->waitLog("Chamada em espera", 1s, logMark));
    EXPECT_TRUE(recorder_->waitLog("Áudio ainda sem mídia ativa para conectar", 5s, logMark))
        << recorder_->describe();
    ASSERT_TRUE(kamailio_->waitMessage(
        [&](const SipLogEntry& m) {
            return m.isReply() && m.method == "INVITE" && m.callId == hold->callId && m.cseq == hold->cseq;
        },
        5s, mark));
    // The held answer lists two codecs again, so pjsua narrows it with one more re-INVITE; the
    // resume must wait for that one as it would for any pending INVITE.
    const auto relock = kamailio_->waitMessage(
        [&](const SipLogEntry& m) {
            return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001" &&
                   m.cseq != hold->cseq;
        },
        1500ms, mark);
    if (relock) {
        ASSERT_TRUE(kamailio_->waitMessage(
            [&](const SipLogEntry& m) {
                return m.isReply() && m.method == "INVITE" && m.callId == relock->callId &&
                       m.cseq == relock->cseq;
            },
            5s, mark));
        EXPECT_EQ(relock->sdpDirection, "sendonly");
    }
    // The proxy passing the answer on does not mean pjsua has taken it in yet; its ACK does.
    const SipLogEntry& lastInvite = relock ? *relock : *hold;
    ASSERT_TRUE(kamailio_->waitMessage(
        [&](const SipLogEntry& m) {
            return m.isRequest() && m.method == "ACK" && m.callId == lastInvite.callId &&
                   m.cseq == lastInvite.cseq;
        },
        5s, mark))
        << kamailio_->logText();

    mark = kamailio_->messages().size();
    const std::size_t resumeMark = recorder_->logSize();
    PJ_OK(engine_->setHold(false));
    const auto resume = kamailio_->waitMessage(
        [](const SipLogEntry& m) {
            return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001";
        },
        5s, mark);
    ASSERT_TRUE(resume);
    EXPECT_TRUE(resume->sdpDirection.empty() || resume->sdpDirection == "sendrecv") << kamailio_->logText();
    EXPECT_TRUE(recorder_->waitLog("Chamada retomada", 1s, resumeMark));
    EXPECT_TRUE(recorder_->waitLog("Áudio conectado", 5s, resumeMark));
}

// baresip answers with two codecs, so pjsua sends its own re-INVITE right after the answer; the
// user's hold, resume and transfer pressed meanwhile wait for it instead of failing.
TEST_F(EngineCallTest, HoldAndResumePressedRightAfterTheAnswerSucceed) {
    engine_->makeCall("1002");
    ASSERT_TRUE(waitCall(CallState::Connected)) << recorder_->describe();
    PJ_OK(engine_->setHold(true));
    const auto hold = waitMessage([](const SipLogEntry& m) {
        return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001" &&
               m.sdpDirection == "sendonly";
    });
    ASSERT_TRUE(hold) << kamailio_->logText();
    EXPECT_TRUE(recorder_->waitLog("Chamada em espera", 1s, logs_));

    const std::size_t mark = kamailio_->messages().size();
    PJ_OK(engine_->setHold(false));
    EXPECT_TRUE(recorder_->waitLog("Chamada retomada", 1s, logs_));
    const auto resume = kamailio_->waitMessage(
        [](const SipLogEntry& m) {
            return m.isRequest() && m.method == "INVITE" && m.inDialog && m.fromUser == "1001" &&
                   (m.sdpDirection.empty() || m.sdpDirection == "sendrecv");
        },
        5s, mark);
    EXPECT_TRUE(resume) << kamailio_->logText();
}

TEST_F(EngineCallTest, TransferPressedRightAfterTheAnswerSucceeds) {
    engine_->makeCall("1002");
    ASSERT_TRUE(waitCall(CallState::Connected)) << recorder_->describe();
    PJ_OK(engine_->transfer("1003"));
    ASSERT_TRUE(carol_->waitEvent("CALL_ESTABLISHED")) << carol_->logText();
}

TEST_F(EngineCallTest, DtmfReachesThePhoneAsTelephoneEvents) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    PJ_OK(engine_->sendDtmf("12#"));
    EXPECT_TRUE(recorder_->waitLog("DTMF RFC2833 enviado (3 dígito(s))", 1s, logs_));
    ASSERT_TRUE(bob_->waitEvent([](const BaresipEvent& e) {
        return e.type == "CALL_DTMF_START" && e.param == "#";
    })) << bob_->receivedDtmf();
    EXPECT_EQ(bob_->receivedDtmf().substr(bobDtmf_), "12#");
}

TEST_F(EngineCallTest, BlindTransferHandsTheCallToTheThirdExtension) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    PJ_OK(engine_->transfer("1003"));
    EXPECT_TRUE(recorder_->waitLog("Transferindo chamada para sip:1003@127.0.0.1", 1s, logs_));
    const auto refer = waitMessage([](const SipLogEntry& m) { return m.isRequest() && m.method == "REFER"; });
    ASSERT_TRUE(refer) << kamailio_->logText();
    EXPECT_EQ(refer->fromUser, "1001");
    EXPECT_TRUE(refer->inDialog);
    ASSERT_TRUE(carol_->waitEvent("CALL_ESTABLISHED")) << carol_->logText();
    EXPECT_TRUE(bob_->waitEvent([](const BaresipEvent& e) {
        return e.type == "CALL_ESTABLISHED" && e.peerUri.find("1003") != std::string::npos;
    }));
}

TEST_F(EngineCallTest, IncomingCallIsAnswered) {
    ASSERT_TRUE(bob_->dial("1001").ok);
    const auto incoming = waitCall(CallState::Incoming);
    ASSERT_TRUE(incoming) << recorder_->describe();
    EXPECT_EQ(incoming->text.rfind("Chamada recebida de ", 0), 0u);
    EXPECT_NE(incoming->text.find("sip:1002@127.0.0.1"), std::string::npos) << incoming->text;
    engine_->answer();
    ASSERT_TRUE(waitCall(CallState::Connected)) << recorder_->describe();
    EXPECT_TRUE(bob_->waitEvent("CALL_ESTABLISHED"));
    EXPECT_TRUE(recorder_->waitLog("Áudio conectado", 5s, logs_));
    const auto ok = waitMessage(
        [](const SipLogEntry& m) { return m.isReply() && m.method == "INVITE" && m.status == 200; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->toUser, "1001");

    engine_->refreshAudio();
    engine_->activateAudioDevice();
    EXPECT_TRUE(recorder_->waitLog("Dispositivo de audio PJSIP ativo capture=-1 playback=-2", 1s, logs_))
        << recorder_->describe();
}

TEST_F(EngineCallTest, IncomingCallIsRejectedWithDecline) {
    ASSERT_TRUE(bob_->dial("1001").ok);
    ASSERT_TRUE(waitCall(CallState::Incoming));
    engine_->reject();
    const auto decline = waitMessage(
        [](const SipLogEntry& m) { return m.isReply() && m.method == "INVITE" && m.status == 603; });
    ASSERT_TRUE(decline) << kamailio_->logText();
    const auto closed = bob_->waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->param.rfind("603", 0), 0u) << closed->param;
    const auto ended = waitCall(CallState::Ended);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text.rfind("Chamada encerrada (603", 0), 0u) << ended->text;
}

TEST_F(EngineCallTest, HangingUpARingingCallDeclinesIt) {
    ASSERT_TRUE(bob_->dial("1001").ok);
    ASSERT_TRUE(waitCall(CallState::Incoming));
    engine_->hangup();
    EXPECT_TRUE(waitMessage(
        [](const SipLogEntry& m) { return m.isReply() && m.method == "INVITE" && m.status == 603; }));
    EXPECT_TRUE(waitCall(CallState::Ended));
}

TEST_F(EngineCallTest, CallerGivingUpEndsTheRingingCall) {
    ASSERT_TRUE(bob_->dial("1001").ok);
    ASSERT_TRUE(waitCall(CallState::Incoming));
    bob_->hangup();
    EXPECT_TRUE(waitMessage([](const SipLogEntry& m) { return m.isRequest() && m.method == "CANCEL"; }));
    const auto ended = waitCall(CallState::Ended);
    ASSERT_TRUE(ended) << recorder_->describe();
    EXPECT_EQ(ended->text, "Chamada encerrada (487 Request Terminated)");
    EXPECT_EQ(runtimeErrorOf([] { engine_->answer(); }), "Não há chamada ativa");
}

TEST_F(EngineCallTest, SecondIncomingCallIsBusyWithoutDisturbingTheFirst) {
    ASSERT_NO_FATAL_FAILURE(callBob());
    const std::size_t before = recorder_->callCount();
    ASSERT_TRUE(carol_->dial("1001").ok);
    const auto closed = carol_->waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed) << carol_->logText();
    EXPECT_EQ(closed->param.rfind("486", 0), 0u) << closed->param;
    EXPECT_TRUE(waitMessage(
        [](const SipLogEntry& m) { return m.isReply() && m.method == "INVITE" && m.status == 486; }));
    // Nothing about the refused call reached the window, and the first call is still up.
    EXPECT_EQ(recorder_->callCount(), before) << recorder_->describe();
    engine_->sendDtmf("5");
    EXPECT_TRUE(
        bob_->waitEvent([](const BaresipEvent& e) { return e.type == "CALL_DTMF_START" && e.param == "5"; }));
}

TEST_F(EngineCallTest, StopDuringARingingCallEndsItSilently) {
    const std::size_t mark = recorder_->callCount();
    ASSERT_TRUE(bob_->dial("1001").ok);
    // This call's own ringing, not an earlier test's; the stack may report the ringing state a
    // second time right after, which still belongs to the ringing, not to the stop.
    ASSERT_TRUE(recorder_->waitCall(CallState::Incoming, 5s, mark)) << recorder_->describe();
    (void)recorder_->waitCall(CallState::Incoming, 500ms, mark + 1);
    const std::size_t before = recorder_->callCount();
    engine_->stop();
    const auto closed = bob_->waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed) << bob_->logText();
    EXPECT_EQ(recorder_->callCount(), before) << recorder_->describe();
    EXPECT_TRUE(kamailio_->waitRegistered("1001", false));
    engine_->stop();

    const std::size_t registrations = recorder_->registrationCount();
    engine_->start(loopbackConfig());
    EXPECT_TRUE(recorder_->waitRegistered(5s, registrations));
}

// SIPp calls the engine straight at its contact, and answers the engine's re-INVITEs in turn with
// `answers` (each after `answerDelayMs`), then waits for the engine's BYE. A re-INVITE more than
// listed fails the run.
std::string reinviteAnswerScenario(const std::vector<int>& answers, int answerDelayMs) {
    std::string xml = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answers re-INVITEs">
)" + sippInviteFrom("2001") +
                      R"(  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="200" rrs="true" />
)" + sippAck();
    int version = 2;
    for (const int status : answers) {
        xml += "  <recv request=\"INVITE\" />\n";
        if (answerDelayMs > 0)
            xml += "  <pause milliseconds=\"" + std::to_string(answerDelayMs) + "\" />\n";
        const std::string head = "SIP/2.0 " + std::to_string(status) +
                                 (status == 200   ? " OK"
                                  : status == 491 ? " Request Pending"
                                                  : " Not Acceptable Here");
        xml += "  <send><![CDATA[\n" + head + R"(
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:2001@[local_ip]:[local_port]>
)";
        if (status == 200) {
            xml += R"(Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 )" + std::to_string(version++) +
                   R"( IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 8
a=rtpmap:8 PCMA/8000
a=recvonly
]]></send>
)";
        } else {
            xml += "Content-Length: 0\n\n]]></send>\n";
        }
        xml += "  <recv request=\"ACK\" />\n";
    }
    xml += R"(  <recv request="BYE" />
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";
    return xml;
}

// The verdicts setHold hands back, in order.
class HoldVerdicts {
public:
    std::function<void(bool)> callback() {
        return [this](bool accepted) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                verdicts_.push_back(accepted);
            }
            changed_.notify_all();
        };
    }
    std::optional<bool> wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !verdicts_.empty(); }))
            return std::nullopt;
        return verdicts_.front();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return verdicts_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> verdicts_;
};

// SIPp as extension 1009, called by the engine through the proxy: it answers, refuses the
// engine's hold re-INVITE with 491 and hangs up on the test's cue (cueSipp), which comes while the
// engine waits to send the hold again (the engine chose the Call-ID: at least 2.1 s). The proxy
// acknowledges the 491 before it passes it on, so hanging up at once could overtake it.
std::string holdRefusedThenByeScenario() {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="refuses the hold, then hangs up">
  <recv request="INVITE" rrs="true">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From: " assign_to="caller" />
    </action>
  </recv>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Record-Route:]
Contact: <sip:1009@[local_ip]:[local_port]>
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
  <recv request="ACK" />
  <recv request="INVITE" />
  <send><![CDATA[
SIP/2.0 491 Request Pending
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK" />
  <recv request="OPTIONS" />
  <send retrans="500"><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[routes]
From: <sip:1009@127.0.0.1>;tag=[pid]SIPpTag01[call_number]
To: [$caller]
Call-ID: [call_id]
CSeq: 1 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" />
</scenario>
)";
}

// Wakes a SIPp scenario that waits in <recv request="OPTIONS" /> in the call `callId`: a request
// sent straight from the test, outside any dialog of the engine's, and answered by nobody.
void cueSipp(int port, const std::string& callId) {
    const std::string request = "OPTIONS sip:1009@127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-test-cue\r\n"
                                "From: <sip:cue@127.0.0.1>;tag=cue\r\n"
                                "To: <sip:1009@127.0.0.1>\r\n"
                                "Call-ID: " +
                                callId +
                                "\r\n"
                                "CSeq: 1 OPTIONS\r\n"
                                "Max-Forwards: 70\r\n"
                                "Content-Length: 0\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto sent =
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
}

// A call from SIPp, answered by the engine; the engine then puts it on hold. The proxy also
// relays calls for 1009 to a SIPp on `uasPort_`.
class EngineHoldAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        uasPort_ = testpeers::freePort();
        kamailio_ = std::make_unique<Kamailio>(testpeers::KamailioOptions{
            .staticContacts = {{"1009", "sip:1009@127.0.0.1:" + std::to_string(uasPort_)}}});
        // The Call-ID event throws while `identifierThrows_` is set, as a failing listener may.
        EngineEvents events = recorder_.events();
        events.callIdentifier = [this, record = events.callIdentifier](const std::string& id) {
            record(id);
            if (identifierThrows_)
                throw std::runtime_error("Call-ID listener failed");
        };
        engine_ = std::make_unique<SoftphoneEngine>(std::move(events));
        engine_->start(loopbackConfig());
        ASSERT_TRUE(recorder_.waitRegistered()) << recorder_.describe();
        const auto contacts = kamailio_->contacts("1001");
        ASSERT_FALSE(contacts.empty());
        std::smatch where;
        ASSERT_TRUE(std::regex_search(contacts.front(), where, std::regex(R"(@([0-9.]+):([0-9]+))")))
            << contacts.front();
        engineAddress_ = where[1].str() + ":" + where[2].str();
    }

    void TearDown() override {
        engine_.reset();
        kamailio_.reset();
    }

    // SIPp calls with these answers ready; the engine answers and the call is up.
    void callFromSipp(const std::vector<int>& answers, int answerDelayMs = 0) {
        const std::size_t mark = recorder_.callCount();
        sipp_ = std::make_unique<Sipp>(
            testpeers::SippOptions{.scenarioXml = reinviteAnswerScenario(answers, answerDelayMs),
                                   .remote = engineAddress_,
                                   .extraArgs = {"-recv_timeout", "10000"}});
        ASSERT_TRUE(recorder_.waitCall(CallState::Incoming, 5s, mark))
            << recorder_.describe() << sipp_->output();
        PJ_OK(engine_->answer());
        ASSERT_TRUE(recorder_.waitCall(CallState::Connected, 5s, mark))
            << recorder_.describe() << sipp_->output();
        logs_ = recorder_.logSize();
    }

    // The engine calls 1009, puts the call on hold with `answered`, and SIPp refuses the hold
    // and hangs up while the engine waits to send it again; `failingIdentifier`: the Call-ID event
    // throws from the hold on.
    void endCallWhileTheHoldWaitsForItsRetry(std::function<void(bool)> answered,
                                             bool failingIdentifier = false) {
        const std::size_t mark = recorder_.callCount();
        logs_ = recorder_.logSize();
        Sipp uas({.scenarioXml = holdRefusedThenByeScenario(), .remote = "", .localPort = uasPort_});
        PJ_OK(engine_->makeCall("1009"));
        ASSERT_TRUE(recorder_.waitCall(CallState::Connected, 5s, mark))
            << recorder_.describe() << uas.output();
        ASSERT_FALSE(recorder_.callIds().empty());
        const std::string callId = recorder_.callIds().back();
        // The proxy's workers may pass the hold on before the engine's ACK: SIPp takes the ACK
        // first, or gives up on the call.
        ASSERT_TRUE(uas.waitReceived("ACK", 1, 5s)) << uas.output();
        PJ_OK(engine_->setHold(true, std::move(answered)));
        ASSERT_TRUE(recorder_.waitLogStartingWith(
            "Pedido de espera em conflito (491 Request Pending); nova tentativa em ", 5s, logs_))
            << recorder_.describe() << uas.output();
        identifierThrows_ = failingIdentifier;
        ASSERT_NO_FATAL_FAILURE(cueSipp(uasPort_, callId));
        const bool ended = recorder_.waitCall(CallState::Ended, 5s, mark).has_value();
        identifierThrows_ = false;
        ASSERT_TRUE(ended) << recorder_.describe() << uas.output();
        EXPECT_EQ(uas.wait(5000ms), 0) << uas.output();
        // The call ended before the retry was due.
        EXPECT_EQ(logsSinceCall("Pedido de espera em conflito"), 1u) << recorder_.describe();
    }

    // The engine hangs up and SIPp, having answered everything it was asked, ends well.
    void hangUpAndCheckSipp() {
        const std::size_t mark = recorder_.callCount();
        PJ_OK(engine_->hangup());
        EXPECT_TRUE(recorder_.waitCall(CallState::Ended, 5s, mark)) << recorder_.describe();
        EXPECT_EQ(sipp_->wait(std::chrono::milliseconds(10000)), 0) << sipp_->output();
    }

    std::size_t logsSinceCall(const std::string& prefix) {
        std::size_t n = 0;
        const auto logs = recorder_.logs();
        for (std::size_t i = logs_; i < logs.size(); ++i)
            n += logs[i].rfind(prefix, 0) == 0;
        return n;
    }

    EngineRecorder recorder_;
    std::unique_ptr<Kamailio> kamailio_;
    std::unique_ptr<SoftphoneEngine> engine_;
    std::unique_ptr<Sipp> sipp_;
    std::string engineAddress_;
    std::size_t logs_ = 0;
    int uasPort_ = 0;
    std::atomic<bool> identifierThrows_{false};
};

// RFC 3261 14.1: a 491 is answered by sending the re-INVITE again after a while (the peer chose the
// Call-ID here: at most 2 s); the hold is done only when the peer accepts it. A refusal ends it
// without a retry.
TEST_F(EngineHoldAnswerTest, TheHoldIsReportedFromThePeersAnswer) {
    struct Case {
        std::vector<int> answers;
        bool accepted;
    };
    for (const Case& c : {Case{{491, 200}, true}, Case{{488}, false}}) {
        SCOPED_TRACE(c.answers.front());
        ASSERT_NO_FATAL_FAILURE(callFromSipp(c.answers));
        HoldVerdicts verdicts;
        PJ_OK(engine_->setHold(true, verdicts.callback()));
        const auto verdict = verdicts.wait(5s);
        ASSERT_TRUE(verdict) << recorder_.describe() << sipp_->output();
        EXPECT_EQ(*verdict, c.accepted);
        EXPECT_EQ(logsSinceCall("Chamada em espera"), c.accepted ? 1u : 0u) << recorder_.describe();
        EXPECT_EQ(logsSinceCall("Pedido de espera em conflito (491 Request Pending); nova tentativa em "),
                  c.answers.front() == 491 ? 1u : 0u)
            << recorder_.describe();
        if (!c.accepted) {
            EXPECT_EQ(logsSinceCall("Pedido de espera recusado (488 Not Acceptable Here)"), 1u)
                << recorder_.describe();
        }
        hangUpAndCheckSipp();
        EXPECT_EQ(verdicts.count(), 1u);
    }
}

// Resume pressed while the hold is still unanswered is refused at once: nothing waits on the
// caller's thread (a quit waits on that thread) and no second re-INVITE crosses the first.
TEST_F(EngineHoldAnswerTest, ResumeWhileTheHoldIsUnansweredIsRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(callFromSipp({200}, 1000));
    HoldVerdicts verdicts;
    PJ_OK(engine_->setHold(true, verdicts.callback()));
    EXPECT_EQ(runtimeErrorOf([this] { engine_->setHold(false); }),
              "Aguarde a resposta ao pedido de espera anterior");
    EXPECT_EQ(verdicts.count(), 0u);
    const auto verdict = verdicts.wait(5s);
    ASSERT_TRUE(verdict) << recorder_.describe() << sipp_->output();
    EXPECT_TRUE(*verdict);
    hangUpAndCheckSipp();
}

// A retry after a 491 belongs to its call: a call that ends while its retry waits leaves nothing
// armed that could refuse or resend the next call's hold.
TEST_F(EngineHoldAnswerTest, ARetryLeftByAnEndedCallLeavesTheNextCallsHoldAlone) {
    struct Case {
        const char* name;
        std::vector<int> answers;
        int answerDelayMs; // long enough for the ended call's retry to fall due meanwhile
    };
    for (const Case& c : {Case{"491 then 200", {491, 200}, 0}, Case{"200 after a while", {200}, 4000}}) {
        SCOPED_TRACE(c.name);
        HoldVerdicts ended;
        ASSERT_NO_FATAL_FAILURE(endCallWhileTheHoldWaitsForItsRetry(ended.callback()));
        EXPECT_EQ(ended.wait(0ms), std::optional<bool>(false));

        ASSERT_NO_FATAL_FAILURE(callFromSipp(c.answers, c.answerDelayMs));
        HoldVerdicts verdicts;
        PJ_OK(engine_->setHold(true, verdicts.callback()));
        const auto verdict = verdicts.wait(std::chrono::milliseconds(c.answerDelayMs) + 5s);
        ASSERT_TRUE(verdict) << recorder_.describe() << sipp_->output();
        EXPECT_TRUE(*verdict) << recorder_.describe();
        EXPECT_EQ(logsSinceCall("Chamada em espera"), 1u) << recorder_.describe();
        EXPECT_EQ(logsSinceCall("Falha ao agendar pedido de espera"), 0u) << recorder_.describe();
        // SIPp fails on a re-INVITE it was not told to expect.
        hangUpAndCheckSipp();
        EXPECT_EQ(verdicts.count(), 1u);
        EXPECT_EQ(ended.count(), 1u);
    }
}

// The end of a call reaches listeners that may throw (the hold's verdict, the Call-ID event);
// whatever they do, the call is reported ended and released, so the next call can come in.
TEST_F(EngineHoldAnswerTest, ACallIsReleasedWhateverItsEndsListenersDo) {
    for (const bool holdListenerThrows : {true, false}) {
        SCOPED_TRACE(holdListenerThrows ? "hold verdict throws" : "Call-ID event throws");
        const std::size_t mark = recorder_.callCount();
        ASSERT_NO_FATAL_FAILURE(endCallWhileTheHoldWaitsForItsRetry(
            [holdListenerThrows](bool) {
                if (holdListenerThrows)
                    throw std::runtime_error("hold listener failed");
            },
            !holdListenerThrows));
        const auto ended = recorder_.waitCall(CallState::Ended, 0ms, mark);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->text.rfind("Chamada encerrada", 0), 0u) << ended->text;

        // The next call rings instead of getting 486.
        ASSERT_NO_FATAL_FAILURE(callFromSipp({}));
        hangUpAndCheckSipp();
    }
}

} // namespace
} // namespace kalto
