#pragma once

// Real SIP peers for tests, all on loopback: a Kamailio registrar/proxy, baresip remote phones and
// SIPp scenarios. Qt-free; every class starts its process in the constructor and stops it by pid
// in the destructor, and every wait is bounded.
//
// Tests run inside tools/run-isolated.sh (ISOLATED in kalto_add_test): a private network namespace
// where Kamailio can take the fixed ports 5060 (udp, tcp) and 5061 (tls) on 127.0.0.1 and [::1],
// which is where the engine always addresses its registrar. Peers pick other ports themselves.
//
// Assertions on SIP messages that no phone can show (the hold re-INVITE's direction, a 603, a
// CANCEL, a 486) read Kamailio's message log: the proxy logs every request it receives and every
// reply it relays or sends itself as one line, parsed into SipLogEntry. All dialogs pass through
// the proxy (record-route), so in-dialog requests are seen too. Kamailio::waitMessage waits for a
// matching entry; Kamailio::messages() gives all of them so far.
//
// Typical use:
//
//     kalto::testpeers::Kamailio kamailio;                 // users 1001..1003, 5060/5061
//     kalto::testpeers::Baresip bob({.user = "1002"});
//     ASSERT_TRUE(bob.waitEvent("REGISTER_OK"));
//     ... engine registers 1001 (SSL_CERT_FILE = kamailio.caFile() for TLS) and calls 1002 ...
//     auto established = bob.waitEvent("CALL_ESTABLISHED");
//     ASSERT_TRUE(established);
//     ... engine holds ...
//     auto hold = kamailio.waitMessage([](const SipLogEntry& m) {
//         return m.isRequest() && m.method == "INVITE" && m.inDialog && m.sdpDirection == "sendonly";
//     });
//
// Threads: each object belongs to the test's thread; only Baresip runs a reader thread of its own,
// behind its event queue. Errors starting a peer throw std::runtime_error with the peer's log.
//
// Peer behaviour worth knowing:
// - The proxy challenges every INVITE and REFER from outside a dialog with 407 first; the log
//   shows that challenge (a local 407) before the INVITE that carries credentials.
// - Requests to a phone registered over TCP or TLS reuse the connection it registered on (as
//   behind a NAT): a phone without a certificate of its own cannot accept a TLS connection.
// - A baresip of IpFamily::V6 has IPv6 media only (baresip ignores loopback unless it is named),
//   so it answers an IPv4-only offer with 488; put callers of the same family.
// - baresip retries a REGISTER that gets 401 again at once and forever; for a wrong-password
//   baresip use KamailioOptions::forbidWrongPassword (pjsua gives up after the second 401).
// - baresip 1.0.0's CALL_CLOSED param is the remote status when the call fails ("486 Busy Here",
//   "603 Decline") but "Connection reset by peer" when the other side ends it with a BYE.
// - Commands that need a call (hold, resume, transfer, sndcode) reply ok=false without one.
// - Set KALTO_KEEP_PEER_DIRS=1 to keep every peer's directory (configs, logs) after the test.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kalto::testpeers {

using Timeout = std::chrono::milliseconds;

enum class Transport { Udp, Tcp, Tls };
enum class IpFamily { V4, V6 };

// "udp", "tcp", "tls".
std::string transportName(Transport transport);
// "127.0.0.1" or "::1" (no brackets).
std::string loopbackAddress(IpFamily family);
// "127.0.0.1" or "[::1]": for URIs and host:port texts.
std::string loopbackHost(IpFamily family);

// A loopback port free for both UDP and TCP on 127.0.0.1 and ::1 right now; the next `count - 1`
// ports are free too. Ports are handed out once per process, so two peers never get the same.
int freePort(int count = 1);

// A directory under $TMPDIR (or /tmp) removed with everything in it on destruction, unless
// KALTO_KEEP_PEER_DIRS is set in the environment (then its path is printed to stderr).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kalto-peers");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The tests' PKI (tests/peers/certs/make-test-pki.sh) in `dir`: a CA, and a server certificate
// for 127.0.0.1, ::1 and localhost. With `chainedToCa` false the server certificate is
// self-signed instead (same names), so a client trusting only caFile() refuses it: the
// "untrusted server" case.
class TestCertificates {
public:
    explicit TestCertificates(const std::string& dir, bool chainedToCa = true);

    const std::string& caFile() const { return caFile_; }            // PEM: the CA certificate
    const std::string& certificateFile() const { return certFile_; } // PEM: the server certificate
    const std::string& keyFile() const { return keyFile_; }          // PEM: the server key (no password)

private:
    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
};

// One line of Kamailio's message log.
struct SipLogEntry {
    enum class Kind { Request, Reply };
    Kind kind = Kind::Request;
    std::string method{}; // request method, or for a reply the method of its CSeq
    int status = 0;       // reply only: the status code
    std::string reason{}; // reply only: the reason phrase, e.g. "Busy Here"
    std::string callId{};
    std::string cseq{};       // number only
    std::string fromUser{};   // user part of From
    std::string toUser{};     // user part of To
    std::string requestUri{}; // request only
    std::string transport{};  // "udp", "tcp" or "tls": how the proxy received it (local replies: "")
    std::string sourceIp{};   // who sent it to the proxy (local replies: "")
    bool inDialog = false;    // request only: To carries a tag
    // Made by the proxy itself: its replies (401/407/403/404, REGISTER 200) and the requests its
    // transactions generate (a CANCEL or ACK it sends on a branch).
    bool local = false;
    bool hasSdp = false;
    // The SDP's a= direction when the body has one ("sendonly", "recvonly", "inactive",
    // "sendrecv"); "" when the body has no direction attribute (sendrecv by default) or no SDP.
    std::string sdpDirection{};
    bool sdpNullAddress = false; // c=IN IP4 0.0.0.0 (old-style hold)
    std::string raw{};           // the log line itself

    bool isRequest() const { return kind == Kind::Request; }
    bool isReply() const { return kind == Kind::Reply; }
};

struct KamailioOptions {
    // user -> password, for digest authentication (realm "kalto-test").
    std::map<std::string, std::string> users{{"1001", "pw1001"}, {"1002", "pw1002"}, {"1003", "pw1003"}};
    // A wrong password gets 403 Forbidden instead of a new 401/407 challenge.
    bool forbidWrongPassword = false;
    // The TLS server certificate is self-signed, not chained to caFile().
    bool untrustedCertificate = false;
    // Holds the answer to every un-REGISTER (Expires 0) this long before the binding is removed,
    // as a distant registrar may; other requests go on meanwhile. 0: answered at once.
    int unregisterDelayMs = 0;
    // Holds the answer to every authenticated REGISTER that adds a binding this long before the
    // binding is saved, as a loaded or distant registrar may; its retransmissions meanwhile are
    // absorbed, so they never save it again later. 0: answered at once.
    int registerDelayMs = 0;
    // How long an unanswered INVITE rings before the proxy gives up on it. 0: 30 s.
    int inviteTimeoutMs = 0;
    // user -> contact URI: requests for these users are relayed there without a location lookup,
    // so a SIPp UAS can play a registered phone (e.g. {"1009", "sip:1009@127.0.0.1:PORT"}, with
    // PORT from freePort() given to the Sipp as localPort). INVITEs to them still need proxy auth.
    std::map<std::string, std::string> staticContacts{};
    bool tls = true;
    bool ipv6 = true;
    int port = 5060; // udp + tcp
    int tlsPort = 5061;
};

// Kamailio as registrar and proxy with digest auth and no database. Listens on udp/tcp `port` and
// tls `tlsPort` on 127.0.0.1 and [::1]; the constructor returns once all of them are bound.
// REGISTER needs auth (401); INVITE and REFER from outside a dialog need proxy auth (407);
// other requests are relayed to the registered contacts. Registration expiries down to 1 s are
// accepted. The location table lives in memory and dies with the process.
class Kamailio {
public:
    explicit Kamailio(KamailioOptions options = {});
    ~Kamailio(); // stop()
    Kamailio(const Kamailio&) = delete;
    Kamailio& operator=(const Kamailio&) = delete;

    // Ends the process now (SIGTERM, up to 3 s, then SIGKILL), e.g. to make the registrar
    // unreachable mid-test; the log stays readable. Idempotent.
    void stop();

    pid_t pid() const { return pid_; }
    const KamailioOptions& options() const { return options_; }
    const std::string& directory() const; // its runtime dir: config, certificates, log
    const std::string& caFile() const;    // the test CA (point SSL_CERT_FILE at it)
    const std::string& logFile() const;   // everything Kamailio printed
    std::string logText() const;

    int port(Transport transport) const; // port for udp/tcp, tlsPort for tls
    // "sip:127.0.0.1:5060;transport=udp", "sip:[::1]:5061;transport=tls", ...
    std::string registrarUri(Transport transport, IpFamily family = IpFamily::V4) const;

    // The message log so far, in order.
    std::vector<SipLogEntry> messages() const;
    // Waits for an entry matching `match`, considering entries logged before the call too unless
    // `after` (a count from messages().size()) skips them. Returns nullopt on timeout.
    std::optional<SipLogEntry> waitMessage(const std::function<bool(const SipLogEntry&)>& match,
                                           Timeout timeout = Timeout{5000}, std::size_t after = 0) const;

    // Contacts now in the location table for `user` (kamcmd ul.lookup), empty when none.
    std::vector<std::string> contacts(const std::string& user) const;
    // Waits until `user` has at least one contact (true) or none (false). Returns whether it got there.
    bool waitRegistered(const std::string& user, bool registered = true,
                        Timeout timeout = Timeout{5000}) const;

private:
    KamailioOptions options_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<TestCertificates> certificates_;
    std::string logFile_;
    std::string ctlSocket_;
    pid_t pid_ = -1;
};

enum class AnswerMode { Auto, Manual };

struct BaresipOptions {
    std::string user = "1002";
    std::string password{};               // empty: "pw" + user
    Transport transport = Transport::Udp; // to the registrar
    IpFamily family = IpFamily::V4;       // address it listens on and registers from
    std::string registrarHost{};          // empty: loopbackHost(family)
    int registrarPort = 0;                // 0: 5060, or 5061 for tls
    AnswerMode answerMode = AnswerMode::Auto;
    int maxCalls = 1;            // a call beyond this gets 486 Busy Here
    bool registerOnStart = true; // false: the account never registers (regint 0), it only dials
    int registerIntervalSec = 300;
    std::string caFile{}; // trusted CA for tls (Kamailio::caFile())
};

struct BaresipEvent {
    std::string type{};      // "CALL_ESTABLISHED", "REGISTER_OK", "CALL_DTMF_START", ...
    std::string param{};     // "486 Busy Here" for CALL_CLOSED, the digit for CALL_DTMF_START, ...
    std::string peerUri{};   // the other side of the call ("" for non-call events)
    std::string direction{}; // "incoming" / "outgoing" ("" when not given)
    std::string callId{};    // baresip's call id ("" when not given)
    std::string accountAor{};
    std::string json{}; // the event as received
};

struct BaresipReply {
    bool ok = false;    // false also when no reply came in time
    std::string data{}; // the command's text output
};

// baresip as a remote phone, one extension per instance, driven over ctrl_tcp. The constructor
// returns once the control port is connected and the account added; its registration then runs:
// wait for "REGISTER_OK" (or "REGISTER_FAIL"). The destructor hangs up any call, then stops the
// process (SIGTERM, which unregisters; SIGKILL after 1 s).
class Baresip {
public:
    explicit Baresip(BaresipOptions options = {});
    ~Baresip();
    Baresip(const Baresip&) = delete;
    Baresip& operator=(const Baresip&) = delete;

    pid_t pid() const { return pid_; }
    const BaresipOptions& options() const { return options_; }
    const std::string& user() const { return options_.user; }
    // "sip:1002@127.0.0.1" (or "sip:1002@[::1]"): its address of record.
    std::string aor() const;
    int sipPort() const { return sipPort_; }
    const std::string& logFile() const;
    std::string logText() const;

    // Commands: each waits for baresip's reply. `target` of dial/transfer is a full SIP URI or a
    // bare user ("1001" dials sip:1001@<registrar host>).
    BaresipReply command(const std::string& name, const std::string& params = "",
                         Timeout timeout = Timeout{3000});
    BaresipReply dial(const std::string& target);
    BaresipReply accept();
    BaresipReply hangup();
    BaresipReply hold();
    BaresipReply resume();
    BaresipReply transfer(const std::string& target);
    BaresipReply sendDtmf(char digit); // RFC 2833
    BaresipReply setAnswerMode(AnswerMode mode);
    BaresipReply listCalls(); // data: baresip's call list text

    // Takes the first queued event of `type` (older events of other types stay queued), waiting
    // up to `timeout` for one to arrive. Events are queued from the moment the control port is
    // connected, so none is lost between calls.
    std::optional<BaresipEvent> waitEvent(const std::string& type, Timeout timeout = Timeout{5000});
    // Same, for the first event that matches.
    std::optional<BaresipEvent> waitEvent(const std::function<bool(const BaresipEvent&)>& match,
                                          Timeout timeout = Timeout{5000});
    // Every event received so far (taken or not), in order.
    std::vector<BaresipEvent> history() const;
    // Drops queued events (history keeps them).
    void clearEvents();

    // DTMF digits received so far (from CALL_DTMF_START), in order.
    std::string receivedDtmf() const;

private:
    struct Control;
    void shutdown(); // hang up, close the control connection, stop the process; idempotent
    BaresipOptions options_;
    std::unique_ptr<TempDir> dir_;
    std::string logFile_;
    int sipPort_ = 0;
    int controlPort_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<Control> control_;
};

struct SippOptions {
    std::string scenarioXml{};             // the scenario text
    std::string remote = "127.0.0.1:5060"; // where it sends (UAC); "" for a pure UAS
    Transport transport = Transport::Udp;  // udp "u1", tcp "t1", tls "l1" (tls also needs -tls_cert/-tls_key)
    IpFamily family = IpFamily::V4;
    int localPort = 0;      // 0: a free port
    std::string service{};  // -s: the user part of the R-URI ([service])
    std::string authUser{}; // -au / -ap for [authentication]
    std::string authPassword{};
    int calls = 1;                        // -m
    std::vector<std::string> extraArgs{}; // more sipp arguments (-key name value ...)
};

// One SIPp run (as UAC or UAS, per the scenario), started in the constructor. Killed by pid in the
// destructor when still running.
class Sipp {
public:
    explicit Sipp(SippOptions options);
    ~Sipp();
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;

    pid_t pid() const { return pid_; }
    int localPort() const { return localPort_; }
    // "sip:<service or user>@127.0.0.1:PORT;transport=..." for reaching this SIPp as a UAS.
    std::string contactUri(const std::string& user) const;
    // Waits for the end: sipp's exit status (0 = all calls succeeded), or -1 on timeout
    // (the process is killed then).
    int wait(Timeout timeout = Timeout{10000});
    // Its screen/log output and error log, for failure messages.
    std::string output() const;
    // Waits until SIPp has taken in `count` requests of this method (its message trace shows
    // what reached it, in order); false on timeout.
    bool waitReceived(const std::string& method, std::size_t count, Timeout timeout) const;

private:
    SippOptions options_;
    std::unique_ptr<TempDir> dir_;
    int localPort_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Convenience: runs SIPp to the end and returns its exit status (-1 on timeout).
int runSipp(SippOptions options, Timeout timeout = Timeout{10000});

} // namespace kalto::testpeers
