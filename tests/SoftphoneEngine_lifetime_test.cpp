// Call objects against the stack's lifetime: a call that arrives while the engine stops, and many
// short calls in a row that make the stack hand its call slots round again and again.

#include "SoftphoneEngine.h"
#include "SoftphoneEngine_test_support.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace kalto {
namespace {

using namespace std::chrono_literals;
using testing::EngineRecorder;
using testing::loopbackConfig;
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

// SIPp plays two callers straight at the engine's contact: one places short calls in a row that
// the engine answers and the caller ends; the other keeps a second call coming, which the engine
// refuses as busy, so the stack's slots go round several times per answered call. An ended call
// the engine lets go of while its slot already serves a newer call would clear that call's
// events or hang it up. A second call that finds the line free rings and is rejected.
const char kAnsweredCalls[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answered">
  <send retrans="500"><![CDATA[
INVITE sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:2001@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:1001@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:2001@[local_ip]:[local_port]>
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
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="183" optional="true" />
  <recv response="200" rrs="true" />
  <send><![CDATA[
ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[last_From:]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <pause milliseconds="20" />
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
  <recv response="200" />
</scenario>
)";

const char kBusyCalls[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="busy">
  <send retrans="500"><![CDATA[
INVITE sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:2002@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]
To: <sip:1001@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:2002@[local_ip]:[local_port]>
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
  <recv response="100" optional="true" />
  <recv response="486" optional="true" next="ack" />
  <recv response="603" />
  <label id="ack" />
  <send><![CDATA[
ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[last_From:]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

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
    // Answers each ringing call from this thread, as the window would: every answer first lets go
    // of the call before, while busy INVITEs take slots on the stack's thread.
    std::atomic<bool> done{false};
    std::thread answering([&] {
        std::size_t from = 0;
        while (!done) {
            const auto calls = recorder.calls();
            for (; from < calls.size(); ++from) {
                if (calls[from].state != CallState::Incoming)
                    continue;
                try {
                    if (calls[from].text.find("2001@") != std::string::npos)
                        engine.answer();
                    else if (from + 1 == recorder.callCount())
                        engine.reject(); // only while nothing newer has rung since
                } catch (...) {
                }
            }
            recorder.waitCall(CallState::Incoming, 20ms, from);
        }
    });

    Sipp busy({.scenarioXml = kBusyCalls,
               .remote = engineAddress,
               .calls = 100000,
               .extraArgs = {"-r", "25", "-l", "2", "-recv_timeout", "5000"}});
    Sipp answered({.scenarioXml = kAnsweredCalls,
                   .remote = engineAddress,
                   .calls = kCalls,
                   .extraArgs = {"-l", "1", "-r", "50", "-recv_timeout", "5000"}});
    const int status = answered.wait(60000ms);
    done = true;
    answering.join();
    EXPECT_EQ(status, 0) << answered.output();

    EXPECT_EQ(countCalls(recorder, CallState::Connected), static_cast<std::size_t>(kCalls));
    EXPECT_TRUE(recorder.waitLog("Chamada encerrada (200 Normal call clearing)", 2s));
    std::size_t cleared = 0;
    for (const auto& event : recorder.calls())
        cleared +=
            event.state == CallState::Ended && event.text == "Chamada encerrada (200 Normal call clearing)";
    EXPECT_EQ(cleared, static_cast<std::size_t>(kCalls)) << recorder.describe();
    EXPECT_EQ(recorder.logCount("Falha ao recusar chamada concorrente"), 0u);
}

} // namespace
} // namespace kalto
