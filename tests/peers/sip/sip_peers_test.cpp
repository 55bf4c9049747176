// The SIP peers working together: baresips registering with Kamailio over every transport and
// family, calling each other through it, and the proxy's message log showing what they sent.

#include "sip_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace kalto::testpeers;
using namespace std::chrono_literals;

namespace {

// Both sides' CALL_ESTABLISHED, or a failure naming which side never got there.
void expectEstablished(Baresip& caller, Baresip& callee) {
    // The callee is awaited first so that a call that never reaches it fails with the callee's
    // log. ASSERT_TRUE in a void helper only returns from the helper, so the calling test goes on
    // after a failure here.
    ASSERT_TRUE(callee.waitEvent("CALL_ESTABLISHED")) << callee.logText();
    ASSERT_TRUE(caller.waitEvent("CALL_ESTABLISHED")) << caller.logText();
}

// Only requests whose To carries a tag match, so the initial INVITE of a call never matches.
// Together with the `after` mark this picks out just the re-INVITE a hold or resume sends.
bool isInDialogInvite(const SipLogEntry& m) {
    return m.isRequest() && m.method == "INVITE" && m.inDialog;
}

} // namespace

TEST(SipPeers, CallBothWaysWithDtmfAndHold) {
    // Default users 1001..1003 have passwords "pw" + user, which is what each Baresip below uses
    // when its password is left empty.
    Kamailio kamailio;
    Baresip alice({.user = "1001"});
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(alice.waitEvent("REGISTER_OK")) << alice.logText() << kamailio.logText();
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK")) << bob.logText();
    // This checks Kamailio's location table directly, not the phone's own view of its
    // registration.
    ASSERT_TRUE(kamailio.waitRegistered("1001"));
    EXPECT_EQ(kamailio.contacts("1002").size(), 1u);
    EXPECT_TRUE(kamailio.contacts("1003").empty());

    // The first INVITE is challenged by the proxy, the second carries credentials.
    ASSERT_TRUE(alice.dial("1002").ok);
    expectEstablished(alice, bob);
    // With `after` left at 0 the whole log is scanned, so the 407 logged before the call was
    // established is still found. `local` marks it as the proxy's own reply, not one relayed from
    // bob.
    EXPECT_TRUE(kamailio.waitMessage([](const SipLogEntry& m) {
        return m.isReply() && m.method == "INVITE" && m.status == 407 && m.local;
    }));
    // Bob's 200 is relayed, not local. The scan starts at the first entry, and no re-INVITE has
    // been sent yet, so the first match is the answer to the initial INVITE.
    const auto answer = kamailio.waitMessage(
        [](const SipLogEntry& m) { return m.isReply() && m.method == "INVITE" && m.status == 200; });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->hasSdp);
    EXPECT_EQ(answer->fromUser, "1001");
    EXPECT_EQ(answer->toUser, "1002");

    ASSERT_TRUE(alice.sendDtmf('5').ok);
    auto digit = bob.waitEvent("CALL_DTMF_START");
    ASSERT_TRUE(digit) << bob.logText();
    EXPECT_EQ(digit->param, "5");
    // The END taken below is the oldest queued one, which may belong to '5'. waitEvent skips
    // events of other types without dropping them, so '#''s START is still found whatever order
    // the events arrived in.
    ASSERT_TRUE(alice.sendDtmf('#').ok);
    ASSERT_TRUE(bob.waitEvent("CALL_DTMF_END"));
    ASSERT_TRUE(
        bob.waitEvent([](const BaresipEvent& e) { return e.type == "CALL_DTMF_START" && e.param == "#"; }));
    // receivedDtmf counts every CALL_DTMF_START, taken or not, so both digits appear in the order
    // they arrived.
    EXPECT_EQ(bob.receivedDtmf(), "5#");

    // For example, with 12 entries logged so far, the wait below looks only at entry 13 onward.
    // That keeps the initial INVITE and its retries out of the match.
    auto mark = kamailio.messages().size();
    ASSERT_TRUE(alice.hold().ok);
    const auto hold = kamailio.waitMessage(isInDialogInvite, 5s, mark);
    ASSERT_TRUE(hold) << kamailio.logText();
    EXPECT_EQ(hold->sdpDirection, "sendonly");
    EXPECT_EQ(hold->fromUser, "1001");
    // The mark is taken again so the hold re-INVITE, which also matches isInDialogInvite, is not
    // returned a second time for the resume.
    mark = kamailio.messages().size();
    ASSERT_TRUE(alice.resume().ok);
    const auto resume = kamailio.waitMessage(isInDialogInvite, 5s, mark);
    ASSERT_TRUE(resume);
    // An empty direction means the SDP had no direction attribute, which defaults to sendrecv.
    EXPECT_TRUE(resume->sdpDirection == "sendrecv" || resume->sdpDirection.empty()) << resume->raw;

    ASSERT_TRUE(bob.hangup().ok);
    // Alice's CALL_CLOSED param here would be a connection reset text rather than a status, so
    // only the event itself is checked.
    ASSERT_TRUE(alice.waitEvent("CALL_CLOSED"));
    ASSERT_TRUE(bob.waitEvent("CALL_CLOSED"));
    EXPECT_TRUE(
        kamailio.waitMessage([](const SipLogEntry& m) { return m.isRequest() && m.method == "BYE"; }));

    // And the other way round.
    ASSERT_TRUE(bob.dial("sip:1001@127.0.0.1").ok);
    expectEstablished(bob, alice);
    // history keeps events already taken. Searching it from the end finds this incoming call's
    // CALL_ESTABLISHED, not the earlier outgoing one.
    const auto history = alice.history();
    const auto incoming = std::find_if(history.rbegin(), history.rend(),
                                       [](const BaresipEvent& e) { return e.type == "CALL_ESTABLISHED"; });
    ASSERT_NE(incoming, history.rend());
    EXPECT_EQ(incoming->direction, "incoming");
    EXPECT_NE(incoming->peerUri.find("1002"), std::string::npos) << incoming->json;
}

TEST(SipPeers, SecondCallIsBusyAndManualAnswerSeesCancel) {
    Kamailio kamailio;
    Baresip alice({.user = "1001"});
    Baresip bob({.user = "1002"});
    // Bob keeps the default maxCalls of 1, so carol's call below reaches a busy phone.
    Baresip carol({.user = "1003", .answerMode = AnswerMode::Manual});
    for (Baresip* phone : {&alice, &bob, &carol})
        ASSERT_TRUE(phone->waitEvent("REGISTER_OK")) << phone->logText();

    ASSERT_TRUE(alice.dial("1002").ok);
    expectEstablished(alice, bob);
    ASSERT_TRUE(carol.dial("1002").ok);
    const auto busy = carol.waitEvent("CALL_CLOSED");
    ASSERT_TRUE(busy);
    // On a failed call, CALL_CLOSED's param carries the remote status line.
    EXPECT_NE(busy->param.find("486"), std::string::npos) << busy->json;
    EXPECT_TRUE(kamailio.waitMessage([](const SipLogEntry& m) { return m.isReply() && m.status == 486; }));
    ASSERT_TRUE(alice.hangup().ok);
    // Alice's CALL_CLOSED for this call is taken next, before she dials again, so each later wait
    // for CALL_CLOSED on alice sees only the newest call.
    ASSERT_TRUE(bob.waitEvent("CALL_CLOSED"));

    // Manual answer: the call rings until the caller gives up, which is a CANCEL.
    ASSERT_TRUE(alice.waitEvent("CALL_CLOSED"));
    ASSERT_TRUE(alice.dial("1003").ok);
    const auto incoming = carol.waitEvent("CALL_INCOMING");
    ASSERT_TRUE(incoming) << carol.logText();
    EXPECT_NE(incoming->peerUri.find("1001"), std::string::npos);
    // This waits for the ringing state, so the hangup below happens while the INVITE is still
    // unanswered.
    ASSERT_TRUE(alice.waitEvent("CALL_RINGING"));
    // Hanging up an unanswered outgoing call makes baresip send a CANCEL rather than a BYE.
    ASSERT_TRUE(alice.hangup().ok);
    EXPECT_TRUE(
        kamailio.waitMessage([](const SipLogEntry& m) { return m.isRequest() && m.method == "CANCEL"; }));
    // The cancelled INVITE itself ends with 487 from carol, relayed back through the proxy.
    EXPECT_TRUE(kamailio.waitMessage(
        [](const SipLogEntry& m) { return m.isReply() && m.method == "INVITE" && m.status == 487; }));
    ASSERT_TRUE(carol.waitEvent("CALL_CLOSED"));

    // Manual answer, answered.
    ASSERT_TRUE(alice.waitEvent("CALL_CLOSED"));
    ASSERT_TRUE(alice.dial("1003").ok);
    ASSERT_TRUE(carol.waitEvent("CALL_INCOMING"));
    // Manual mode leaves the call ringing until this accept command.
    ASSERT_TRUE(carol.accept().ok);
    expectEstablished(alice, carol);
}

TEST(SipPeers, BlindTransfer) {
    Kamailio kamailio;
    Baresip alice({.user = "1001"});
    Baresip bob({.user = "1002"});
    Baresip carol({.user = "1003"});
    for (Baresip* phone : {&alice, &bob, &carol})
        ASSERT_TRUE(phone->waitEvent("REGISTER_OK")) << phone->logText();

    ASSERT_TRUE(alice.dial("1002").ok);
    expectEstablished(alice, bob);
    // Bob's REFER is sent inside the existing dialog, so the proxy relays it without the 407
    // challenge it gives requests from outside a dialog.
    ASSERT_TRUE(bob.transfer("1003").ok);
    const auto refer =
        kamailio.waitMessage([](const SipLogEntry& m) { return m.isRequest() && m.method == "REFER"; });
    ASSERT_TRUE(refer) << kamailio.logText();
    EXPECT_TRUE(refer->inDialog);
    ASSERT_TRUE(carol.waitEvent("CALL_ESTABLISHED")) << alice.logText();
    // Alice's first CALL_ESTABLISHED was already taken by expectEstablished. Matching on the peer
    // URI makes sure this is the new call to carol.
    const auto transferred = alice.waitEvent([](const BaresipEvent& e) {
        return e.type == "CALL_ESTABLISHED" && e.peerUri.find("1003") != std::string::npos;
    });
    EXPECT_TRUE(transferred);
}

TEST(SipPeers, SippPlaysAPhoneThatDeclines) {
    const std::string uas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="decline">
  <recv request="INVITE" />
  <send><![CDATA[
SIP/2.0 603 Decline
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK" />
</scenario>
)";
    // The port is chosen before Kamailio starts, so the proxy knows the contact.
    const int port = freePort();
    // 1009 never registers. The static contact makes the proxy relay requests for it straight to
    // SIPp's port.
    Kamailio kamailio({.staticContacts = {{"1009", "sip:1009@127.0.0.1:" + std::to_string(port)}}});
    // An empty remote makes SIPp a pure UAS listening on the chosen port.
    Sipp sipp({.scenarioXml = uas, .remote = "", .localPort = port});
    Baresip alice({.user = "1001"});
    ASSERT_TRUE(alice.waitEvent("REGISTER_OK"));
    ASSERT_TRUE(alice.dial("1009").ok);
    const auto closed = alice.waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->param.find("603"), std::string::npos) << closed->json;
    // The scenario ends after receiving the ACK for the 603, so an exit status of 0 means every
    // step was seen.
    EXPECT_EQ(sipp.wait(), 0) << sipp.output();
    EXPECT_TRUE(kamailio.waitMessage([](const SipLogEntry& m) { return m.isReply() && m.status == 603; }));
}

// `name` becomes the instantiated test's suffix through the name generator below.
struct RegistrationCase {
    const char* name;
    Transport transport;
    IpFamily family;
};

class SipPeersRegistration : public testing::TestWithParam<RegistrationCase> {};

TEST_P(SipPeersRegistration, RegistersAndIsCalled) {
    const auto& c = GetParam();
    Kamailio kamailio;
    // The registrar port follows the transport, 5061 for TLS and 5060 otherwise, and caFile lets
    // the phone verify Kamailio's certificate.
    Baresip phone(
        {.user = "1002", .transport = c.transport, .family = c.family, .caFile = kamailio.caFile()});
    // A baresip has media of one family only, so the caller is of the same one.
    Baresip caller({.user = "1001", .family = c.family});
    ASSERT_TRUE(phone.waitEvent("REGISTER_OK")) << phone.logText() << kamailio.logText();
    ASSERT_TRUE(caller.waitEvent("REGISTER_OK"));
    // This may be the unauthenticated first REGISTER, before its 401. Both are sent over the same
    // transport from the same address, so the checks below hold either way.
    const auto registered = kamailio.waitMessage(
        [](const SipLogEntry& m) { return m.isRequest() && m.method == "REGISTER" && m.fromUser == "1002"; });
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->transport, transportName(c.transport));
    EXPECT_EQ(registered->sourceIp, loopbackAddress(c.family));

    ASSERT_TRUE(caller.dial("1002").ok);
    expectEstablished(caller, phone);
    // An in-dialog request towards the phone, over its own connection.
    ASSERT_TRUE(caller.hangup().ok);
    // Alice's BYE reaches the phone over the connection it registered on when the transport is TCP
    // or TLS.
    ASSERT_TRUE(phone.waitEvent("CALL_CLOSED")) << kamailio.logText();
}

INSTANTIATE_TEST_SUITE_P(Transports, SipPeersRegistration,
                         testing::Values(RegistrationCase{"udp_ipv4", Transport::Udp, IpFamily::V4},
                                         RegistrationCase{"tcp_ipv4", Transport::Tcp, IpFamily::V4},
                                         RegistrationCase{"tls_ipv4", Transport::Tls, IpFamily::V4},
                                         RegistrationCase{"udp_ipv6", Transport::Udp, IpFamily::V6},
                                         RegistrationCase{"tls_ipv6", Transport::Tls, IpFamily::V6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SipPeers, WrongPasswordForbiddenWhenAsked) {
    // Without forbidWrongPassword, baresip would retry after each 401 forever and never report
    // REGISTER_FAIL.
    Kamailio kamailio({.forbidWrongPassword = true});
    Baresip phone({.user = "1002", .password = "wrong"});
    const auto failed = phone.waitEvent("REGISTER_FAIL");
    ASSERT_TRUE(failed) << phone.logText();
    EXPECT_NE(failed->param.find("403"), std::string::npos) << failed->json;
    // A 403 saves no binding.
    EXPECT_TRUE(kamailio.contacts("1002").empty());
}

// The CA verifies the default server certificate and refuses the untrusted one.
TEST(SipPeers, CertificateTrust) {
    for (bool untrusted : {false, true}) {
        // Each iteration's Kamailio is destroyed at the end of its loop body, which frees ports
        // 5060 and 5061 for the next one.
        Kamailio kamailio({.untrustedCertificate = untrusted});
        // -verify_return_error makes s_client exit non-zero when the chain doesn't verify. Reading
        // from /dev/null ends the session after the handshake, and `timeout` bounds the whole run.
        const std::string command = "timeout 5 openssl s_client -connect 127.0.0.1:5061 -verify_return_error "
                                    "-verify_ip 127.0.0.1 -CAfile " +
                                    kamailio.caFile() + " </dev/null >" + kamailio.directory() +
                                    "/s_client.log 2>&1";
        // std::system returns a raw wait status, so only zero versus non-zero is compared.
        const int status = std::system(command.c_str());
        EXPECT_EQ(status == 0, !untrusted) << "untrusted=" << untrusted << " status=" << status;
    }
}

TEST(SipPeers, SippAsClientReachesARegisteredPhone) {
    const std::string uac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send><![CDATA[
OPTIONS sip:[service]@127.0.0.1 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:probe@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:[service]@127.0.0.1>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Contact: <sip:probe@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" />
</scenario>
)";
    Kamailio kamailio;
    Baresip bob({.user = "1002"});
    ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
    Sipp sipp({.scenarioXml = uac, .service = "1002"});
    EXPECT_EQ(sipp.wait(), 0) << sipp.output();
    // The 200 comes from bob and is relayed, so `local` is false. A 200 the proxy made itself
    // would not prove the phone was reached.
    EXPECT_TRUE(kamailio.waitMessage([](const SipLogEntry& m) {
        return m.isReply() && m.method == "OPTIONS" && m.status == 200 && !m.local;
    }));

    // With the registrar gone the same request finds nobody.
    kamailio.stop();
    Sipp unanswered({.scenarioXml = uac, .service = "1002", .extraArgs = {"-recv_timeout", "300"}});
    EXPECT_NE(unanswered.wait(), 0);
}
