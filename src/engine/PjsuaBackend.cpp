#include "SoftphoneEngine.h"

#include "kalto_build_config.h"
#include "call_rules.h"
#include "network_policy.h"
#include "sip_transport.h"
#include "stop_rules.h"

#include <pjsua2.hpp>
// The stack's own lock (PJSUA_LOCK): held while an ended call object lets go of its slot, so the
// slot cannot change hands meanwhile.
#include <pjsua-lib/pjsua_internal.h>

#include <openssl/x509.h>
#if PJMEDIA_HAS_SRTP && !PJMEDIA_LIBSRTP_AUTO_INIT_DEINIT
#include <srtp2/srtp.h>
#define KALTO_ENGINE_INITS_SRTP 1
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Lock ordering: the stack calls back into the engine while it holds locks of its own (the
// incoming-call callback runs under the pjsua lock, call-state callbacks under the dialog lock),
// and those callbacks take `mutex`. So `mutex` is always the innermost lock: no stack call is ever
// made, and no stack object is ever released, while it is held. Operations copy what they need
// under it, release it, and only then talk to the stack. This also keeps a stack call that
// reports synchronously on the caller's thread (a call state inside makeCall or hangup) from
// dead-locking on the non-recursive mutex.
//
// The one exception: the hold timer is armed and cancelled under `mutex`, together with the request
// it serves, so that a request never ends with its retry still armed. The timer heap's lock is held
// by nothing that waits for `mutex` (the stack calls timers back without it).

// A test may define this to hold the stack's thread as it enters a call-state callback, widening
// the moment in which an operation on another thread meets the call's end. The program leaves it
// undefined (null).
extern "C" void kalto_engine_call_state_entered(void) __attribute__((weak));

namespace kalto {

namespace {

const char kNotStarted[] = "Registre a conta antes de chamar";
const char kNoCall[] = "Não há chamada ativa";

constexpr std::size_t kTraceLimit = 16000;

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string codecBase(const std::string& text) {
    return text.substr(0, text.find('/'));
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The public roots, read from OpenSSL's default bundle (SSL_CERT_FILE when set) on every TLS
// start, so an updated system store is honoured without a restart.
std::string rootCertificates() {
    const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
    const std::string path =
        fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef KALTO_ENGINE_INITS_SRTP
// pjproject is built to leave libsrtp to its user: set up by the library, Debian's NSS-backed
// libsrtp cost about 30 ms on every start and again on every stop. Kept until the process ends.
// A failure is retried by the next start. (A pjproject that sets libsrtp up itself refuses a
// second set-up, hence the build-time switch.)
void initSrtpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const srtp_err_status_t status = srtp_init();
        if (status != srtp_err_status_ok) {
            throw pj::Error(PJMEDIA_ERRNO_FROM_LIBSRTP(status), "srtp_init()", std::string(), __FILE__,
                            __LINE__);
        }
    });
}
#endif

} // namespace

// The engine over pjsua2: what SoftphoneEngine's methods forward to (their documentation holds).
class PjsuaBackend {
public:
    class KaltoAccount;
    class KaltoCall;
    class KaltoLogWriter;

    explicit PjsuaBackend(EngineEvents callbacks);
    ~PjsuaBackend();
    PjsuaBackend(const PjsuaBackend&) = delete;
    PjsuaBackend& operator=(const PjsuaBackend&) = delete;

    void start(const SipConfig& newConfig);
    void stop();
    void reregister();
    void makeCall(const std::string& target);
    void answer();
    void reject();
    void hangup();
    void setMuted(bool mute);
    void setHold(bool hold, std::function<void(bool accepted)> answered);
    void transfer(const std::string& target);
    void sendDtmf(const std::string& digits);
    void activateAudioDevice();
    void refreshAudio();
    std::vector<AudioDevice> audioDevices();
    void selectAudioDevices(int capture, int playback);
    void setSipTraceEnabled(bool on);

    EngineEvents events;
    SipConfig config;
    std::mutex mutex;
    std::shared_ptr<std::atomic<bool>> sipTraceEnabled;
    bool started = false;
    std::unique_ptr<pj::Endpoint> endpoint;
    std::unique_ptr<KaltoAccount> account;
    std::shared_ptr<KaltoCall> currentCall;
    pjsip_module traceModule{};
    bool traceModuleRegistered = false;
    bool currentCallDisconnected = false;
    // Ended call objects whose stack slot a newer call took over before they were let go; their
    // destructor would clear and hang up that newer call, so they wait until the slot is free
    // (see releaseCall). Owned here.
    std::vector<KaltoCall*> parkedCalls;
    // Set by stop() before it takes the registration down: the account's answers then only end
    // the wait and reach no callback.
    std::atomic<bool> stopping{false};

    // A hold or resume that the peer has not answered yet; one at a time.
    struct HoldRequest {
        const KaltoCall* target = nullptr; // compared only; `call` reaches it
        std::weak_ptr<KaltoCall> call;
        bool hold = true;
        std::function<void(bool accepted)> answered;
        std::thread::id sender;                        // the thread inside the send, while it is there
        int cseq = -1;                                 // its re-INVITE in flight
        // Sends so far, and the one whose transaction was seen to start: a quick peer's 491 can
        // come back, and the next send start, before the thread that sent returns.
        int attempt = 0;
        int trackedAttempt = 0;
        int retriesLeft = 0;                           // further sends after a 491
        bool retryArmed = false;                       // `holdTimer` is armed for it
        std::chrono::steady_clock::time_point givesUp; // for an INVITE of the dialog that stays pending
    };
    std::optional<HoldRequest> holdRequest;
    // Sends the pending request again later, on the stack's thread. Armed only for the pending
    // request, and cancelled as it ends: a retry ends with its request (and its call).
    pj_timer_entry holdTimer{};

    static std::atomic<PjsuaBackend*> traceOwner_;

    void log(const std::string& text) const;
    void emitCallState(CallState state, const std::string& text) const;
    void emitCallIdentifier(const std::string& callId) const;
    void ensureStarted() const;
    bool isCurrentCall(const KaltoCall* call);
    void markCallDisconnected(const KaltoCall* call);
    void registerThreadIfNeeded();
    std::shared_ptr<KaltoCall> activeCall();
    std::vector<std::shared_ptr<KaltoCall>> clearDisconnectedCall(std::unique_lock<std::mutex>& lock);
    std::shared_ptr<KaltoCall> newCall(pj::Account& acc, int callId);
    void releaseCall(KaltoCall* call) noexcept;
    bool deleteUnlessSlotTaken(KaltoCall* call);
    void releaseParkedCalls();
    void hangUpKeepingObject(KaltoCall& call);
    void releaseParkedCallsUntil(std::chrono::steady_clock::time_point deadline);
    void setMicrophoneLevel(float level);
    template <typename Send> void sendWhenInviteSettles(KaltoCall& call, Send&& send);
    void reportCallState(KaltoCall& call);
    void reportCallEnd(KaltoCall& call, bool current, const pj::CallInfo* info);
    void sendHoldRequest(bool firstAttempt);
    void scheduleHoldRequest(const KaltoCall* call, int delayMs);
    void holdTransactionChanged(const KaltoCall* call, const pj::OnCallTsxStateParam& prm);
    void endHoldRequest(const KaltoCall* call, bool accepted, const std::string& why);
    static void holdTimerFired(pj_timer_heap_t* heap, pj_timer_entry* entry);
    void settleBeforeDestroy(KaltoAccount* acc);

    void startEndpoint(const SipConfig& cfg);
    bool startTransports(const SipConfig& cfg, SipTransport transport, int networkKind);
    void createAccount(const SipConfig& cfg, int networkKind, bool ipv6Up);

    void applyTransportMode(const SipConfig& cfg, pjsip_transport_type_e& type) const;
    void applyCodecPreferences(const std::string& codecs);
    void applyNatSettings(const SipConfig& cfg);
    bool hasUsableInterfaceAddress(int family) const;

    void registerSipTraceModule();
    void unregisterSipTraceModule();
    void emitSipPacket(const char* label, const std::string& peer, const char* data,
                       std::size_t length) const;
    static pj_bool_t traceRxRequest(pjsip_rx_data* rdata);
    static pj_bool_t traceRxResponse(pjsip_rx_data* rdata);
    static pj_status_t traceTxRequest(pjsip_tx_data* tdata);
    static pj_status_t traceTxResponse(pjsip_tx_data* tdata);
    static void traceReceived(const char* label, const pjsip_rx_data* rdata);
    static void traceSent(const char* label, pjsip_tx_data* tdata);
};

std::atomic<PjsuaBackend*> PjsuaBackend::traceOwner_{nullptr};

class PjsuaBackend::KaltoAccount : public pj::Account {
public:
    explicit KaltoAccount(PjsuaBackend* ownerImpl) : owner(ownerImpl) {}
    ~KaltoAccount() override = default;

    void onIncomingCall(pj::OnIncomingCallParam& prm) override;
    void onRegState(pj::OnRegStateParam& prm) override;

    PjsuaBackend* owner;
};

class PjsuaBackend::KaltoCall : public pj::Call {
public:
    KaltoCall(pj::Account& acc, int callId, PjsuaBackend* ownerImpl)
        : pj::Call(acc, callId), owner(ownerImpl) {}
    ~KaltoCall() override = default;

    void onCallState(pj::OnCallStateParam& prm) override;
    void onCallTsxState(pj::OnCallTsxStateParam& prm) override;
    void onCallMediaState(pj::OnCallMediaStateParam& prm) override;

    void connectAudio();

    PjsuaBackend* owner;
    // Set by the callback that reports the call's end, as its last touch of the object; only then
    // may the object be deleted (see releaseCall).
    std::atomic<bool> endDelivered{false};
    // `Ended` went out for this call: it goes out once.
    std::atomic<bool> endReported{false};
};

class PjsuaBackend::KaltoLogWriter : public pj::LogWriter {
public:
    KaltoLogWriter(EngineEvents callbacks, std::shared_ptr<std::atomic<bool>> enabled)
        : events(std::move(callbacks)), traceEnabled(std::move(enabled)) {}
    ~KaltoLogWriter() override = default;

    void write(const pj::LogEntry& entry) override;

    EngineEvents events;
    std::shared_ptr<std::atomic<bool>> traceEnabled;
};

// ---------------------------------------------------------------------------------------------
// Shared helpers

PjsuaBackend::PjsuaBackend(EngineEvents callbacks)
    : events(std::move(callbacks)), sipTraceEnabled(std::make_shared<std::atomic<bool>>(false)) {
    pj_timer_entry_init(&holdTimer, 0, this, &PjsuaBackend::holdTimerFired);
}

PjsuaBackend::~PjsuaBackend() {
    stop();
    currentCall.reset();
    account.reset();
    endpoint.reset();
}

void PjsuaBackend::log(const std::string& text) const {
    if (events.log)
        events.log(text);
}

void PjsuaBackend::emitCallState(CallState state, const std::string& text) const {
    if (events.callState)
        events.callState(state, text);
    log(text);
}

void PjsuaBackend::emitCallIdentifier(const std::string& callId) const {
    if (!callId.empty() && events.callIdentifier)
        events.callIdentifier(callId);
}

void PjsuaBackend::ensureStarted() const {
    if (!started || !account)
        throw std::runtime_error(kNotStarted);
}

bool PjsuaBackend::isCurrentCall(const KaltoCall* call) {
    std::lock_guard<std::mutex> guard(mutex);
    return currentCall && currentCall.get() == call;
}

void PjsuaBackend::markCallDisconnected(const KaltoCall* call) {
    std::lock_guard<std::mutex> guard(mutex);
    if (currentCall && currentCall.get() == call)
        currentCallDisconnected = true;
}

void PjsuaBackend::registerThreadIfNeeded() {
    pj::Endpoint* ep = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!endpoint || !started)
            return;
        ep = endpoint.get();
    }
    try {
        if (!ep->libIsThreadRegistered())
            ep->libRegisterThread("kalto-softphone-op");
    } catch (...) {
        // The operation then runs unregistered; pjlib complains but the call may still work.
    }
}

// Called with `lock` held; returns with it held. The state read happens with the lock released
// (see the lock ordering at the top). Returns the calls it let go of, which the caller must release
// outside the lock: the last copy of a call may not go while the lock is held.
//
// The stack marks a call disconnected before its thread reports the end, so a call can read as
// over while its end is still on the way. Such a call stays current, marked, until that report has
// gone out: dropped earlier, the report would be lost (or be made on a freed object). Callers treat
// a marked call as no call.
std::vector<std::shared_ptr<PjsuaBackend::KaltoCall>>
PjsuaBackend::clearDisconnectedCall(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<KaltoCall>> dropped;
    if (currentCall && !currentCallDisconnected) {
        std::shared_ptr<KaltoCall> call = currentCall;
        lock.unlock();
        bool disconnected = false;
        try {
            disconnected = call->getInfo().state == PJSIP_INV_STATE_DISCONNECTED;
        } catch (...) {
            disconnected = true;
        }
        lock.lock();
        if (disconnected && currentCall == call)
            currentCallDisconnected = true;
        // Replaced meanwhile, this copy may be the last one.
        dropped.push_back(std::move(call));
    }
    if (currentCall && currentCallDisconnected && currentCall->endDelivered.load())
        dropped.push_back(std::move(currentCall));
    if (!currentCall)
        currentCallDisconnected = false;
    return dropped;
}

// Every call object is held through this, so whichever copy goes last (the engine's, an
// operation's, a callback's) lets go of the stack's slot the same safe way.
std::shared_ptr<PjsuaBackend::KaltoCall> PjsuaBackend::newCall(pj::Account& acc, int callId) {
    return std::shared_ptr<KaltoCall>(new KaltoCall(acc, callId, this),
                                      [this](KaltoCall* call) { releaseCall(call); });
}

// Deletes the object when call_rules::releaseDecision allows it; false when it must wait. The slot
// is read, and the object deleted, under the stack's lock, which slot allocation takes too. A live
// call of our own is hung up by its destructor outside that lock: the hang-up waits for the
// dialog's lock, which a stack thread may hold while it waits for the stack's lock.
bool PjsuaBackend::deleteUnlessSlotTaken(KaltoCall* call) {
    using call_rules::Release;
    using call_rules::Slot;
    using call_rules::SlotOwner;
    call_rules::ReleaseFacts facts;
    const int id = call->getId();
    const pjsua_state state = pjsua_get_state();
    facts.hasSlot = id != PJSUA_INVALID_ID;
    facts.stackGone = state == PJSUA_STATE_NULL;
    facts.stackClosing = state >= PJSUA_STATE_CLOSING;
    facts.endCallbackReturned = call->endDelivered.load();
    const bool readSlot = facts.hasSlot && !facts.stackGone && !facts.stackClosing;
    if (readSlot) {
        PJSUA_LOCK();
        const pjsua_call& slot = pjsua_var.calls[id];
        const bool over = slot.hanging_up || (slot.inv && slot.inv->state == PJSIP_INV_STATE_DISCONNECTED);
        facts.slot = !slot.inv && !slot.async_call.dlg ? Slot::Free : over ? Slot::Ending : Slot::Live;
        const void* user = pjsua_call_get_user_data(id);
        facts.owner = user == call ? SlotOwner::This : user ? SlotOwner::Other : SlotOwner::Nobody;
    }
    const Release decision = call_rules::releaseDecision(facts);
    if (decision == Release::Delete)
        delete call;
    if (readSlot)
        PJSUA_UNLOCK();
    if (decision == Release::DeleteUnlocked)
        delete call;
    // A leaked object's stack is gone and its destructor would abort on the missing slot table;
    // stop() lets no call get there, so this only keeps a leak from turning into a crash.
    return decision != Release::Keep;
}

void PjsuaBackend::releaseCall(KaltoCall* call) noexcept {
    try {
        if (deleteUnlessSlotTaken(call))
            return;
        std::lock_guard<std::mutex> guard(mutex);
        parkedCalls.push_back(call);
    } catch (...) {
        // A parked call that cannot be recorded is leaked rather than risked.
    }
}

void PjsuaBackend::releaseParkedCalls() {
    std::vector<KaltoCall*> parked;
    {
        std::lock_guard<std::mutex> guard(mutex);
        parked.swap(parkedCalls);
    }
    for (KaltoCall* call : parked)
        releaseCall(call);
}

std::shared_ptr<PjsuaBackend::KaltoCall> PjsuaBackend::activeCall() {
    std::vector<std::shared_ptr<KaltoCall>> dropped;
    std::shared_ptr<KaltoCall> call;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ensureStarted();
        dropped = clearDisconnectedCall(lock);
        ensureStarted();
        if (!currentCallDisconnected)
            call = currentCall;
    }
    dropped.clear();
    releaseParkedCalls();
    if (!call)
        throw std::runtime_error(kNoCall);
    return call;
}

void PjsuaBackend::setMicrophoneLevel(float level) {
    // pjsua2 names levels from the media's side: its Tx level is what the microphone sends into
    // the conference bridge.
    pj::Endpoint::instance().audDevManager().getCaptureDevMedia().adjustTxLevel(level);
}

// ---------------------------------------------------------------------------------------------
// Start, registration, stop

void PjsuaBackend::applyTransportMode(const SipConfig& cfg, pjsip_transport_type_e& type) const {
    switch (resolveSipTransport(cfg.transport, cfg.natMode)) {
    case SipTransport::Tls:
        type = PJSIP_TRANSPORT_TLS;
        break;
    case SipTransport::Tcp:
        type = PJSIP_TRANSPORT_TCP;
        break;
    case SipTransport::Udp:
        type = PJSIP_TRANSPORT_UDP;
        break;
    }
}

void PjsuaBackend::applyCodecPreferences(const std::string& codecs) {
    std::vector<std::string> names;
    std::string piece;
    for (std::size_t i = 0; i <= codecs.size(); ++i) {
        if (i == codecs.size() || codecs[i] == ',' || codecs[i] == ';') {
            piece = trim(piece);
            if (!piece.empty())
                names.push_back(piece);
            piece.clear();
        } else {
            piece += codecs[i];
        }
    }
    if (names.empty())
        return;

    pj::Endpoint& ep = *endpoint;
    const pj::CodecInfoVector2 available = ep.codecEnum2();
    for (const pj::CodecInfo& codec : available) {
        try {
            ep.codecSetPriority(codec.codecId, 0);
        } catch (...) {
        }
    }
    for (std::size_t position = 0; position < names.size(); ++position) {
        const std::string name = upper(names[position]);
        const std::string nameBase = codecBase(name);
        const long wanted = 255 - 25 * static_cast<long>(position);
        const auto priority = static_cast<pj_uint8_t>(wanted > 0 ? wanted : 1);
        for (const pj::CodecInfo& codec : available) {
            const std::string id = upper(codec.codecId);
            const std::string base = codecBase(id);
            if (id == name || base == nameBase || startsWith(base, nameBase) || startsWith(name, base)) {
                try {
                    ep.codecSetPriority(codec.codecId, priority);
                } catch (...) {
                }
                break;
            }
        }
    }
}

void PjsuaBackend::applyNatSettings(const SipConfig& cfg) {
    switch (normalizeNatMode(cfg.natMode)) {
    case NatMode::Stun:
        log("NAT: STUN forçado via configuração da conta");
        break;
    case NatMode::Ice:
        log("NAT: ICE habilitado via configuração da conta");
        break;
    case NatMode::LegacyTcp:
        log("NAT: preferência TCP legada; transporte explícito tem prioridade");
        break;
    case NatMode::Auto:
        log("NAT: modo automático");
        break;
    }
}

bool PjsuaBackend::hasUsableInterfaceAddress(int family) const {
    const bool ipv6 = family == pj_AF_INET6();
    if (ipv6) {
        std::ifstream routes("/proc/net/ipv6_route");
        if (!network_policy::hasIpv6DefaultRoute(routes))
            return false;
    }
    pj_sockaddr addresses[32];
    unsigned count = 32;
    if (pj_enum_ip_interface(family, &count, addresses) != PJ_SUCCESS || count == 0)
        return false;
    for (unsigned i = 0; i < count && i < 32; ++i) {
        char printed[62] = {};
        if (!pj_sockaddr_print(&addresses[i], printed, sizeof printed, 0))
            continue;
        const std::string text = lower(printed);
        if (ipv6 ? network_policy::isUsableIpv6Address(text) : network_policy::isUsableIpv4Address(text))
            return true;
    }
    return false;
}

// Held under `mutex` only where it changes the engine's state: the stack calls back into the
// engine (a log line, a registration that fails at once) while start runs.
void PjsuaBackend::start(const SipConfig& newConfig) {
    SipConfig cfg;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (started)
            throw std::runtime_error("Softphone já está iniciado");
        config = newConfig;
        cfg = config;
    }

    const SipTransport transport = resolveSipTransport(cfg.transport, cfg.natMode);
    cfg.registrar =
        sipEndpointForTransport(cfg.registrar.empty() ? cfg.domain : cfg.registrar, transport, false);
    {
        std::lock_guard<std::mutex> guard(mutex);
        config.registrar = cfg.registrar;
    }
    cfg.proxy = sipEndpointForTransport(cfg.proxy.empty() ? cfg.registrar : cfg.proxy, transport, true);
    {
        std::lock_guard<std::mutex> guard(mutex);
        config.proxy = cfg.proxy;
    }

#ifdef KALTO_ENGINE_INITS_SRTP
    // Before anything registers: a failure here must reach the caller before any "registered".
    initSrtpOnce();
#endif
    startEndpoint(cfg);

    const bool ipv6Usable = hasUsableInterfaceAddress(pj_AF_INET6());
    const bool ipv4Usable = hasUsableInterfaceAddress(pj_AF_INET());
    const int networkKind = ipv6Usable ? (ipv4Usable ? 1 : 2) : 0;
    log(std::string("Rede SIP detectada: ") + (networkKind == 2   ? "IPv6-only/NAT64"
                                               : networkKind == 1 ? "dual-stack"
                                                                  : "IPv4"));
    const bool ipv6Up = startTransports(cfg, transport, networkKind);

    endpoint->libStart();
    applyCodecPreferences(cfg.codecs);
    applyNatSettings(cfg);
    registerSipTraceModule();
    createAccount(cfg, networkKind, ipv6Up);

    {
        std::lock_guard<std::mutex> guard(mutex);
        started = true;
    }
    log("PJSIP iniciado. Registrando conta SIP...");
}

// The library object with the engine's log writer and user agent.
void PjsuaBackend::startEndpoint(const SipConfig& cfg) {
    // The constructor throws while another endpoint (a failed start not yet stopped) exists.
    auto created = std::make_unique<pj::Endpoint>();
    pj::Endpoint* ep = created.get();
    {
        std::lock_guard<std::mutex> guard(mutex);
        endpoint = std::move(created);
    }
    // Until libInit installs the log writer, pjlib would print its start-up lines on stdout.
    pj_log_set_level(0);
    ep->libCreate();

    pj::EpConfig epConfig;
    epConfig.logConfig.msgLogging = 1;
    epConfig.logConfig.level = 6;
    // pjsua hands the writer only the lines up to the console level; with a writer set nothing
    // reaches the console itself, so the writer gets every line up to the log level.
    epConfig.logConfig.consoleLevel = 6;
    epConfig.logConfig.decor = PJ_LOG_HAS_TIME | PJ_LOG_HAS_SENDER | PJ_LOG_HAS_NEWLINE;
    epConfig.logConfig.writer = new KaltoLogWriter(events, sipTraceEnabled);
    epConfig.uaConfig.userAgent = std::string("Kalto Softphone Linux v") + build::kVersion;
    if (!cfg.stunServer.empty())
        epConfig.uaConfig.stunServer.push_back(cfg.stunServer);
    epConfig.uaConfig.stunTryIpv6 = true;
    ep->libInit(epConfig);
}

// The IPv4 transport (its failure propagates) and, on a network with IPv6, the IPv6 one (its
// failure is only logged). Returns whether IPv6 is up.
bool PjsuaBackend::startTransports(const SipConfig& cfg, SipTransport transport, int networkKind) {
    pj::TransportConfig transportConfig;
    transportConfig.port = 0;
    if (transport == SipTransport::Tls) {
        transportConfig.tlsConfig.CaBuf = rootCertificates();
        transportConfig.tlsConfig.verifyServer = true;
        transportConfig.tlsConfig.proto = PJ_SSL_SOCK_PROTO_TLS1_2 | PJ_SSL_SOCK_PROTO_TLS1_3;
    }
    pjsip_transport_type_e type = PJSIP_TRANSPORT_UDP;
    applyTransportMode(cfg, type);
    endpoint->transportCreate(type, transportConfig);
    if (networkKind == 0)
        return false;
    const pjsip_transport_type_e type6 = type == PJSIP_TRANSPORT_TLS   ? PJSIP_TRANSPORT_TLS6
                                         : type == PJSIP_TRANSPORT_TCP ? PJSIP_TRANSPORT_TCP6
                                                                       : PJSIP_TRANSPORT_UDP6;
    try {
        endpoint->transportCreate(type6, transportConfig);
        log("Transporte SIP IPv6 iniciado");
        return true;
    } catch (const pj::Error& error) {
        log("Transporte SIP IPv6 indisponível; mantendo IPv4: " + error.info(false));
        return false;
    }
}

// The one account; creating it starts the registration.
void PjsuaBackend::createAccount(const SipConfig& cfg, int networkKind, bool ipv6Up) {
    const NatMode natMode = normalizeNatMode(cfg.natMode);
    pj::AccountConfig accountConfig;
    accountConfig.idUri = "sip:" + cfg.username + "@" + cfg.domain;
    accountConfig.regConfig.registrarUri = cfg.registrar;
    accountConfig.regConfig.contactUriParams = cfg.contactUriParams;
    accountConfig.sipConfig.authCreds.push_back(
        pj::AuthCredInfo("digest", "*", cfg.username, 0, cfg.password));
    accountConfig.sipConfig.proxies.push_back(cfg.proxy);
    pjsua_ipv6_use ipv6Use = PJSUA_IPV6_DISABLED;
    pjsua_nat64_opt nat64 = PJSUA_NAT64_DISABLED;
    if (ipv6Up && networkKind == 2) {
        ipv6Use = PJSUA_IPV6_ENABLED_USE_IPV6_ONLY;
        nat64 = PJSUA_NAT64_ENABLED;
    } else if (ipv6Up && networkKind == 1) {
        ipv6Use = PJSUA_IPV6_ENABLED_PREFER_IPV6;
    }
    accountConfig.sipConfig.ipv6Use = ipv6Use;
    accountConfig.mediaConfig.ipv6Use = ipv6Use;
    accountConfig.natConfig.nat64Opt = nat64;
    const pjsua_stun_use stunUse =
        natMode == NatMode::Stun ? PJSUA_STUN_RETRY_ON_FAILURE : PJSUA_STUN_USE_DEFAULT;
    accountConfig.natConfig.sipStunUse = stunUse;
    accountConfig.natConfig.mediaStunUse = stunUse;
    accountConfig.natConfig.iceEnabled = natMode == NatMode::Ice;
    if (cfg.useMediaProxy) {
        log("Opção 'usar proxy para mídia' recebida. Dependendo da rede, a flag pode não ter "
            "efeito. Esta versão mantém o roteamento padrão.");
    }

    auto newAccount = std::make_unique<KaltoAccount>(this);
    KaltoAccount* acc = newAccount.get();
    std::unique_ptr<KaltoAccount> previous;
    {
        std::lock_guard<std::mutex> guard(mutex);
        previous = std::move(account);
        account = std::move(newAccount);
    }
    previous.reset();
    acc->create(accountConfig, false);
}

namespace {

// The account's registration session as the stack holds it.
struct RegistrationProbe {
    bool open = false;     // a session exists: bound, in flight or being removed
    bool bound = false;    // the registrar holds the binding and nothing is in flight
    bool inFlight = false; // a REGISTER of it awaits its final answer
};

RegistrationProbe probeRegistration(pjsua_acc_id id) {
    RegistrationProbe probe;
    pjsua_acc_info info{};
    if (pjsua_acc_get_info(id, &info) != PJ_SUCCESS || info.expires == PJSIP_EXPIRES_NOT_SPECIFIED)
        return probe;
    probe.open = true;
    probe.bound = info.expires > 0 && info.status / 100 == 2;
    // The locks in the order pjsua_acc_get_info takes them.
    PJSUA_LOCK();
    pjsip_regc* session = pjsua_var.acc[id].regc;
    pjsip_regc_info sessionInfo{};
    probe.inFlight =
        session != nullptr && pjsip_regc_get_info(session, &sessionInfo) == PJ_SUCCESS && sessionInfo.is_busy;
    PJSUA_UNLOCK();
    return probe;
}

} // namespace

// pjsua's destroy ends with a fixed one-second pause (polling the network) so that an
// un-REGISTER and the hang-ups can be answered. stop() instead waits for exactly those answers and
// then destroys without the pause: until the registrar has dropped the binding (or there is none)
// and no call is left in the stack. The worker thread handles the answers meanwhile. A REGISTER
// still in flight (a start just before the stop, its challenge answered on a busy machine) must be
// answered before the binding can be removed: within the same 2 s as the calls' end reports below,
// while someone waits for the stop (quitting allows 3 s), and as long as the stack's transaction
// lives once nobody does.
void PjsuaBackend::settleBeforeDestroy(KaltoAccount* acc) {
    using namespace std::chrono_literals;
    const auto bound = std::chrono::steady_clock::now() + 2000ms;
    bool unregisterSent = false;
    for (;;) {
        stop_rules::SettleFacts facts;
        // After a failed start the account object may exist without a stack account.
        if (acc && acc->isValid()) {
            const RegistrationProbe registration = probeRegistration(acc->getId());
            facts.registrationOpen = registration.open;
            facts.registerInFlight = registration.inFlight;
            if (registration.bound && !unregisterSent) {
                // Refused while another REGISTER of the account is in flight; tried again once
                // that one is answered.
                unregisterSent = pjsua_acc_set_registration(acc->getId(), PJ_FALSE) == PJ_SUCCESS;
                facts.registerInFlight = facts.registerInFlight || unregisterSent;
            }
        }
        facts.callsLeft = pjsua_call_get_count() != 0;
        facts.awaited = !events.stopAwaited || events.stopAwaited();
        facts.pastBound = std::chrono::steady_clock::now() >= bound;
        if (!stop_rules::keepSettling(facts))
            return;
        std::this_thread::sleep_for(1ms);
    }
}

namespace {
// How long stop() waits, from its start, for the stack to report a call's end to the call's object
// (the object cannot be freed before, nor once the stack is gone): within the 3 s that quitting
// allows, with room left for the stack's destruction.
constexpr auto kStopWaitsForEndReports = std::chrono::milliseconds(2000);
} // namespace

// Hangs up `call` when it is live in a slot of its own, keeping the object: pjsua2 frees a call's
// media objects only as it reports the call's end to the object, which an object deleted while
// live never hears.
void PjsuaBackend::hangUpKeepingObject(KaltoCall& call) {
    const int id = call.getId();
    if (id == PJSUA_INVALID_ID || pjsua_get_state() != PJSUA_STATE_RUNNING)
        return;
    PJSUA_LOCK();
    const bool live = pjsua_call_get_user_data(id) == &call && pjsua_call_is_active(id);
    PJSUA_UNLOCK();
    // Outside the stack's lock, as the destructor would do it: the hang-up waits for the dialog's.
    if (live) {
        try {
            call.hangup(pj::CallOpParam());
        } catch (...) {
        }
    }
}

// Releases parked calls as their ends are reported, until none is left or `deadline`.
void PjsuaBackend::releaseParkedCallsUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        releaseParkedCalls();
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (parkedCalls.empty())
                return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PjsuaBackend::stop() {
    const auto began = std::chrono::steady_clock::now();
    std::shared_ptr<KaltoCall> call;
    std::unique_ptr<KaltoAccount> acc;
    std::unique_ptr<pj::Endpoint> ep;
    bool moduleRegistered = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        call = std::move(currentCall);
        acc = std::move(account);
        ep = std::move(endpoint);
        moduleRegistered = traceModuleRegistered;
        traceModuleRegistered = false;
        PjsuaBackend* self = this;
        traceOwner_.compare_exchange_strong(self, nullptr);
        currentCallDisconnected = false;
        started = false;
        // Unanswered, it ends with the engine; the caller hears nothing more of it.
        holdRequest.reset();
        if (acc || ep)
            stopping.store(true);
    }
    if (ep && pjsua_get_pjsip_endpt())
        pjsua_cancel_timer(&holdTimer);
    // The account's destructor unregisters and swallows stack errors; the call is hung up here and
    // let go of once its end has reached it (below).
    if (call && ep)
        hangUpKeepingObject(*call);
    if (ep) {
        try {
            settleBeforeDestroy(acc.get());
        } catch (...) {
        }
    }
    // No call may outlive its account (its destructor would run on a destroyed stack), so the call,
    // one that slipped in during the wait, and every parked one go first, each once its end has
    // been reported.
    {
        std::shared_ptr<KaltoCall> late;
        {
            std::lock_guard<std::mutex> guard(mutex);
            late = std::move(currentCall);
            currentCallDisconnected = false;
        }
        try {
            call.reset();
            late.reset();
        } catch (...) {
        }
    }
    releaseParkedCallsUntil(began + kStopWaitsForEndReports);
    try {
        acc.reset();
    } catch (...) {
    }
    stopping.store(false);
    if (!ep)
        return;
    if (moduleRegistered) {
        // The module itself is left for libDestroy to unload along with the others, once the
        // worker thread has stopped: unregistering it from a running endpoint costs a fixed
        // 100 ms pause that pjsip takes to let messages in flight pass.
        PjsuaBackend* self = this;
        traceOwner_.compare_exchange_strong(self, nullptr);
    }
    try {
        // Whatever is still unanswered after the wait above, pjsua's pause would only wait for
        // it again.
        ep->libDestroy(PJSUA_DESTROY_NO_RX_MSG);
    } catch (...) {
    }
    try {
        ep.reset();
    } catch (...) {
    }
    // A call object still parked (the wait above ran out before its end was reported) is leaked:
    // its destructor would need the stack, and its slot number means nothing to the next one.
    std::lock_guard<std::mutex> guard(mutex);
    parkedCalls.clear();
}

void PjsuaBackend::reregister() {
    registerThreadIfNeeded();
    KaltoAccount* acc = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ensureStarted();
        acc = account.get();
    }
    // Only start() and stop() replace the account, and they run on this same thread.
    acc->setRegistration(true);
    log("Re-REGISTER SIP solicitado");
}

void PjsuaBackend::KaltoAccount::onRegState(pj::OnRegStateParam& prm) {
    if (owner->stopping.load())
        return;
    try {
        RegistrationState state;
        state.code = static_cast<int>(prm.code);
        state.expiresSec = static_cast<int>(prm.expiration);
        state.reason = prm.reason;
        bool regActive = false;
        try {
            const pj::AccountInfo info = getInfo();
            regActive = info.regIsActive;
            state.code = static_cast<int>(info.regStatus);
            state.expiresSec = static_cast<int>(info.regExpiresSec);
        } catch (...) {
        }
        state.active = regActive && state.code >= 200 && state.code <= 299;
        const std::string text = state.active ? std::string("Registrado") : "Não registrado: " + state.reason;
        if (owner->events.registration)
            owner->events.registration(state);
        if (owner->events.registrationText)
            owner->events.registrationText(text);
        owner->log(text);
    } catch (...) {
        // Nothing may unwind into the stack's C code.
    }
}

void PjsuaBackend::KaltoLogWriter::write(const pj::LogEntry& entry) {
    if (traceEnabled && traceEnabled->load() && events.sipPacket)
        events.sipPacket(entry.msg);
}

// ---------------------------------------------------------------------------------------------
// Call operations

void PjsuaBackend::makeCall(const std::string& target) {
    registerThreadIfNeeded();
    std::vector<std::shared_ptr<KaltoCall>> dropped;
    std::shared_ptr<KaltoCall> call;
    std::string uri;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ensureStarted();
        dropped = clearDisconnectedCall(lock);
        ensureStarted();
        if (currentCall)
            throw std::runtime_error("Já existe uma chamada ativa");
        uri = buildSipUri(target, config.domain);
        // No stack call yet: the slot is taken by makeCall below.
        call = newCall(*account, PJSUA_INVALID_ID);
        currentCall = call;
        currentCallDisconnected = false;
    }
    dropped.clear();
    releaseParkedCalls();

    try {
        setMicrophoneLevel(1.0f);
    } catch (const pj::Error&) {
        log("Falha ao restaurar o nível do microfone");
    }

    try {
        call->makeCall(uri, pj::CallOpParam(true));
    } catch (...) {
        std::shared_ptr<KaltoCall> removed;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (currentCall == call) {
                removed = std::move(currentCall);
                currentCallDisconnected = false;
            }
        }
        throw;
    }

    try {
        emitCallIdentifier(call->getInfo().callIdString);
    } catch (...) {
        log("Call-ID ainda indisponivel ao iniciar chamada");
    }
    emitCallState(CallState::Calling, "Chamando " + uri);
}

void PjsuaBackend::answer() {
    registerThreadIfNeeded();
    // A call whose end is still being reported is over: activeCall() refuses it.
    const auto call = activeCall();
    try {
        setMicrophoneLevel(1.0f);
    } catch (const pj::Error&) {
        log("Falha ao restaurar o nível do microfone");
    }
    pj::CallOpParam prm(false);
    prm.statusCode = PJSIP_SC_OK;
    call->answer(prm);
}

void PjsuaBackend::reject() {
    registerThreadIfNeeded();
    const auto call = activeCall();
    pj::CallOpParam prm(false);
    prm.statusCode = PJSIP_SC_DECLINE;
    call->hangup(prm);
}

void PjsuaBackend::hangup() {
    registerThreadIfNeeded();
    const auto call = activeCall();
    pj::CallOpParam prm(false);
    try {
        const pjsip_inv_state state = call->getInfo().state;
        if (state == PJSIP_INV_STATE_CALLING || state == PJSIP_INV_STATE_INCOMING ||
            state == PJSIP_INV_STATE_EARLY)
            prm.statusCode = PJSIP_SC_DECLINE;
    } catch (...) {
        log("Falha ao ler estado da chamada antes de desligar");
    }
    call->hangup(prm);
}

void PjsuaBackend::setMuted(bool mute) {
    registerThreadIfNeeded();
    activeCall();
    setMicrophoneLevel(mute ? 0.0f : 1.0f);
    log(mute ? "Microfone mudo" : "Microfone ativo");
}

// pjsua follows an answer that lists several codecs with a re-INVITE of its own that keeps one;
// while that (or any INVITE of the dialog) is pending it refuses a new re-INVITE at once, and a
// peer answers a crossing one with 491. Either way the request is sent again once the pending
// one is over (RFC 3261 14.1), for as long as a peer's 491 back-off may last.
template <typename Send> void PjsuaBackend::sendWhenInviteSettles(KaltoCall& call, Send&& send) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    for (;;) {
        try {
            send();
            return;
        } catch (const pj::Error& error) {
            const bool pending = error.status == PJ_EINVALIDOP ||
                                 error.status == PJSIP_ERRNO_FROM_SIP_STATUS(PJSIP_SC_REQUEST_PENDING);
            if (!pending || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        // An ended call makes the next attempt fail for what it is.
        if (!call.isActive())
            return send();
        std::this_thread::sleep_for(10ms);
    }
}

namespace {
// How long a hold or resume waits for an INVITE of the dialog that is still pending here (pjsua's
// own one-codec re-INVITE after an answer, say), and how often it looks. Such an INVITE ends by
// its answer or its transaction timeout (32 s).
constexpr auto kHoldGivesUpAfter = std::chrono::seconds(40);
constexpr int kHoldPollMs = 20;
// Sends after 491s beyond the first.
constexpr int kHoldRetriesAfterRequestPending = 4;
} // namespace

// The peer answers the re-INVITE later, on the stack's thread: the request stays pending until then
// and `answered` gives the verdict. Nothing here waits, so the caller's thread stays free (a quit
// must not wait on an unanswered hold).
void PjsuaBackend::setHold(bool hold, std::function<void(bool accepted)> answered) {
    registerThreadIfNeeded();
    const auto call = activeCall();
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (holdRequest)
            throw std::runtime_error("Aguarde a resposta ao pedido de espera anterior");
        HoldRequest request;
        request.target = call.get();
        request.call = call;
        request.hold = hold;
        request.answered = std::move(answered);
        request.retriesLeft = kHoldRetriesAfterRequestPending;
        request.givesUp = std::chrono::steady_clock::now() + kHoldGivesUpAfter;
        holdRequest = std::move(request);
    }
    sendHoldRequest(true);
}

// Sends the pending request once. The first attempt (on the caller's thread) lets a failure of
// the stack reach the caller; a later one (on the stack's thread, from the timer) answers it.
void PjsuaBackend::sendHoldRequest(bool firstAttempt) {
    std::shared_ptr<KaltoCall> call;
    bool hold = true;
    int attempt = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // From the timer: only the retry armed for this request (one of an ended request may have
        // fired just as it was cancelled).
        if (!started || !holdRequest || (!firstAttempt && !holdRequest->retryArmed))
            return;
        holdRequest->retryArmed = false;
        call = holdRequest->call.lock();
        hold = holdRequest->hold;
        holdRequest->sender = std::this_thread::get_id();
        holdRequest->cseq = -1;
        attempt = ++holdRequest->attempt;
    }
    if (!call) {
        endHoldRequest(nullptr, false, "Falha ao enviar pedido de espera: chamada encerrada");
        return;
    }
    try {
        if (hold) {
            call->setHold(pj::CallOpParam(true));
        } else {
            pj::CallOpParam prm(true);
            prm.opt.flag |= PJSUA_CALL_UNHOLD;
            call->reinvite(prm);
        }
    } catch (const pj::Error& error) {
        bool again = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (holdRequest && holdRequest->target == call.get()) {
                holdRequest->sender = {};
                // Another INVITE of the dialog is pending here; looked at again shortly.
                again =
                    error.status == PJ_EINVALIDOP && std::chrono::steady_clock::now() < holdRequest->givesUp;
                if (!again && firstAttempt)
                    holdRequest.reset();
            }
        }
        if (again) {
            scheduleHoldRequest(call.get(), kHoldPollMs);
            return;
        }
        if (firstAttempt)
            throw;
        endHoldRequest(call.get(), false, "Falha ao enviar pedido de espera: " + error.info(false));
        return;
    }
    bool untracked = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (holdRequest && holdRequest->target == call.get() && holdRequest->attempt == attempt) {
            holdRequest->sender = {};
            untracked = holdRequest->trackedAttempt != attempt;
        }
    }
    // The stack reports a new transaction from inside its send; without that report the answer
    // cannot be told from others, and the request is taken as sent.
    if (untracked)
        endHoldRequest(call.get(), true, std::string());
}

// Arms the retry of `call`'s request, unless the request has ended meanwhile.
void PjsuaBackend::scheduleHoldRequest(const KaltoCall* call, int delayMs) {
    pj_time_val delay{delayMs / 1000, delayMs % 1000};
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!holdRequest || holdRequest->target != call)
            return;
        holdRequest->retryArmed = pjsua_schedule_timer(&holdTimer, &delay) == PJ_SUCCESS;
        if (holdRequest->retryArmed)
            return;
    }
    endHoldRequest(call, false, "Falha ao agendar pedido de espera");
}

void PjsuaBackend::holdTimerFired(pj_timer_heap_t*, pj_timer_entry* entry) {
    try {
        static_cast<PjsuaBackend*>(entry->user_data)->sendHoldRequest(false);
    } catch (...) {
        // Nothing may unwind into the stack's C code.
    }
}

// Ends the pending request (of `call`, or whichever when null) with the peer's verdict.
void PjsuaBackend::endHoldRequest(const KaltoCall* call, bool accepted, const std::string& why) {
    std::function<void(bool)> answered;
    bool hold = true;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!holdRequest || (call && holdRequest->target != call))
            return;
        answered = std::move(holdRequest->answered);
        hold = holdRequest->hold;
        if (holdRequest->retryArmed)
            pjsua_cancel_timer(&holdTimer);
        holdRequest.reset();
    }
    log(accepted ? (hold ? "Chamada em espera" : "Chamada retomada") : why);
    if (answered)
        answered(accepted);
}

void PjsuaBackend::holdTransactionChanged(const KaltoCall* call, const pj::OnCallTsxStateParam& prm) {
    const pj::SipEvent& event = prm.e;
    if (event.type != PJSIP_EVENT_TSX_STATE)
        return;
    const auto* tsx = static_cast<const pjsip_transaction*>(event.body.tsxState.tsx.pjTransaction);
    if (!tsx)
        return;
    call_rules::HoldTransactionFacts facts;
    facts.clientInvite = tsx->role == PJSIP_ROLE_UAC && tsx->method.id == PJSIP_INVITE_METHOD;
    facts.justSent = tsx->state == PJSIP_TSX_STATE_CALLING;
    facts.firstFinalAnswer =
        tsx->state >= PJSIP_TSX_STATE_COMPLETED && event.body.tsxState.prevState < PJSIP_TSX_STATE_COMPLETED;
    facts.status = tsx->status_code;
    facts.cseq = tsx->cseq;
    call_rules::HoldStep step = call_rules::HoldStep::Ignore;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!holdRequest || holdRequest->target != call)
            return;
        facts.onSendingThread = holdRequest->sender == std::this_thread::get_id();
        facts.trackedCseq = holdRequest->cseq;
        facts.retriesLeft = holdRequest->retriesLeft;
        step = call_rules::holdStep(facts);
        if (step == call_rules::HoldStep::Track) {
            holdRequest->cseq = tsx->cseq;
            holdRequest->trackedAttempt = holdRequest->attempt;
        }
        if (step == call_rules::HoldStep::Retry) {
            --holdRequest->retriesLeft;
            holdRequest->cseq = -1;
        }
    }
    const std::string answer =
        std::to_string(tsx->status_code) + " " +
        std::string(tsx->status_text.ptr, static_cast<std::size_t>(tsx->status_text.slen));
    switch (step) {
    case call_rules::HoldStep::Done:
        endHoldRequest(call, true, std::string());
        break;
    case call_rules::HoldStep::Refused:
        endHoldRequest(call, false, "Pedido de espera recusado (" + answer + ")");
        break;
    case call_rules::HoldStep::Retry: {
        // The side that chose the Call-ID waits longer, so the two ends do not collide again.
        const pjsip_dialog* dlg = pjsip_tsx_get_dlg(const_cast<pjsip_transaction*>(tsx));
        const bool ownsCallId = dlg && dlg->role == PJSIP_ROLE_UAC;
        const int delayMs = call_rules::requestPendingDelayMs(ownsCallId, static_cast<unsigned>(pj_rand()));
        log("Pedido de espera em conflito (" + answer + "); nova tentativa em " + std::to_string(delayMs) +
            " ms");
        scheduleHoldRequest(call, delayMs);
        break;
    }
    case call_rules::HoldStep::Track:
    case call_rules::HoldStep::Ignore:
        break;
    }
}

void PjsuaBackend::transfer(const std::string& target) {
    registerThreadIfNeeded();
    const auto call = activeCall();
    std::string domain;
    {
        std::lock_guard<std::mutex> guard(mutex);
        domain = config.domain;
    }
    const std::string uri = buildSipUri(target, domain);
    sendWhenInviteSettles(*call, [&] { call->xfer(uri, pj::CallOpParam(false)); });
    log("Transferindo chamada para " + uri);
}

void PjsuaBackend::sendDtmf(const std::string& digits) {
    registerThreadIfNeeded();
    const auto call = activeCall();
    call->dialDtmf(digits);
    log("DTMF RFC2833 enviado (" + std::to_string(digits.size()) + " dígito(s))");
}

void PjsuaBackend::activateAudioDevice() {
    registerThreadIfNeeded();
    std::shared_ptr<KaltoCall> call;
    pj::Endpoint* ep = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ensureStarted();
        call = currentCall;
        ep = endpoint.get();
    }
    try {
        ep->audDevManager().refreshDevs();
    } catch (...) {
        log("Falha ao atualizar lista de dispositivos de audio");
    }
    const pj_status_t status =
        pjsua_set_snd_dev(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
    if (status != PJ_SUCCESS) {
        char buffer[80] = {};
        const pj_str_t text = pj_strerror(status, buffer, sizeof buffer);
        throw std::runtime_error("Falha ao ativar dispositivo de audio PJSIP: " +
                                 std::string(text.ptr, static_cast<std::size_t>(text.slen)));
    }
    int capture = 0;
    int playback = 0;
    if (pjsua_get_snd_dev(&capture, &playback) == PJ_SUCCESS) {
        log("Dispositivo de audio PJSIP ativo capture=" + std::to_string(capture) +
            " playback=" + std::to_string(playback));
    } else {
        log("Dispositivo de audio PJSIP ativo");
    }
    if (call)
        call->connectAudio();
}

void PjsuaBackend::refreshAudio() {
    registerThreadIfNeeded();
    const auto call = activeCall();
    try {
        call->connectAudio();
    } catch (...) {
        log("Falha ao reativar audio da chamada");
    }
}

std::vector<AudioDevice> PjsuaBackend::audioDevices() {
    registerThreadIfNeeded();
    pj::Endpoint* ep = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ensureStarted();
        ep = endpoint.get();
    }
    const pj::AudioDevInfoVector2 listed = ep->audDevManager().enumDev2();
    std::vector<AudioDevice> devices;
    devices.reserve(listed.size());
    for (const pj::AudioDevInfo& info : listed) {
        // The position in the stack's list is what pjsua_set_snd_dev takes.
        devices.push_back(AudioDevice{static_cast<int>(devices.size()), info.name,
                                      static_cast<int>(info.inputCount), static_cast<int>(info.outputCount)});
    }
    return devices;
}

void PjsuaBackend::selectAudioDevices(int capture, int playback) {
    registerThreadIfNeeded();
    {
        std::lock_guard<std::mutex> guard(mutex);
        ensureStarted();
    }
    // pjmedia indexes its device table with a non-negative id unchecked: an id past the list reads
    // beyond the table, and what it finds there decides whether the stack refuses it.
    const int count = static_cast<int>(pjmedia_aud_dev_count());
    const auto known = [count](int id) {
        return id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV || id == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV ||
               (id >= 0 && id < count);
    };
    if (!known(capture) || !known(playback))
        throw std::runtime_error("Falha ao ativar dispositivo de audio PJSIP: dispositivo inexistente");
    const pj_status_t status = pjsua_set_snd_dev(capture, playback);
    if (status != PJ_SUCCESS) {
        char buffer[80] = {};
        const pj_str_t text = pj_strerror(status, buffer, sizeof buffer);
        throw std::runtime_error("Falha ao ativar dispositivo de audio PJSIP: " +
                                 std::string(text.ptr, static_cast<std::size_t>(text.slen)));
    }
}

void PjsuaBackend::setSipTraceEnabled(bool on) {
    sipTraceEnabled->exchange(on);
}


// ---------------------------------------------------------------------------------------------
// Call callbacks

void PjsuaBackend::KaltoAccount::onIncomingCall(pj::OnIncomingCallParam& prm) {
    PjsuaBackend* const impl = owner;
    try {
        // Created before taking the mutex: the constructor ties the object to the stack's slot.
        auto call = impl->newCall(*this, prm.callId);
        std::vector<std::shared_ptr<KaltoCall>> dropped;
        int refusal = 0;
        {
            std::unique_lock<std::mutex> lock(impl->mutex);
            if (!impl->started) {
                // Arriving while start or stop runs: stop is about to delete this account, and a
                // call must never outlive it.
                refusal = PJSIP_SC_TEMPORARILY_UNAVAILABLE;
            } else {
                dropped = impl->clearDisconnectedCall(lock);
                if (impl->currentCall) {
                    refusal = PJSIP_SC_BUSY_HERE;
                } else {
                    impl->currentCall = call;
                    impl->currentCallDisconnected = false;
                }
            }
        }
        dropped.clear();
        impl->releaseParkedCalls();

        if (refusal != 0) {
            try {
                pj::CallOpParam answer(false);
                answer.statusCode = static_cast<pjsip_status_code>(refusal);
                call->hangup(answer);
            } catch (...) {
                impl->log("Falha ao recusar chamada concorrente");
            }
            return;
        }

        pj::CallInfo info;
        try {
            info = call->getInfo();
        } catch (...) {
            impl->markCallDisconnected(call.get());
            impl->emitCallState(CallState::Incoming, "Chamada recebida");
            return;
        }
        impl->emitCallIdentifier(info.callIdString);
        impl->emitCallState(CallState::Incoming, "Chamada recebida de " + info.remoteUri);
    } catch (...) {
        // Nothing may unwind into the stack's C code.
    }
}

// The stack may run this on an object that an operation already finds ended (the stack marks the
// call disconnected before it lets go of its lock to call here). The object may be deleted once
// `endDelivered` is set; reportCallState sets it as its last touch of the object, before the end
// goes out (whoever hears of the end may at once place the next call), and pjsua2 touches the
// object no more after a disconnected callback.
void PjsuaBackend::KaltoCall::onCallState(pj::OnCallStateParam&) {
    if (kalto_engine_call_state_entered)
        kalto_engine_call_state_entered();
    try {
        owner->reportCallState(*this);
    } catch (...) {
        // Nothing may unwind into the stack's C code. `endDelivered` stays unset: the object then
        // stays (leaked at worst) rather than risk being freed under a callback.
    }
}

// Reports one state change of `call`. At the call's end, `call` is not touched after its
// `endDelivered` is set.
void PjsuaBackend::reportCallState(KaltoCall& call) {
    const bool current = isCurrentCall(&call);
    pj::CallInfo info;
    bool readable = true;
    try {
        info = call.getInfo();
    } catch (...) {
        readable = false; // over for the engine
    }
    if (!readable || info.state == PJSIP_INV_STATE_DISCONNECTED) {
        reportCallEnd(call, current, readable ? &info : nullptr);
        return;
    }
    if (!current) {
        log("Ignorando evento de chamada obsoleta");
        return;
    }
    emitCallIdentifier(info.callIdString);
    switch (info.state) {
    case PJSIP_INV_STATE_INCOMING:
        emitCallState(CallState::Incoming, "Chamada recebida de " + info.remoteUri);
        break;
    case PJSIP_INV_STATE_CONFIRMED:
        emitCallState(CallState::Connected, "Chamada conectada");
        break;
    default:
        emitCallState(CallState::Calling, info.stateText);
        break;
    }
}

// The end of `call` (`info` null: its state could not be read). The hold's verdict and the Call-ID
// go to callbacks that may throw; whatever they do, the call is released (`endDelivered`) and its
// end reported, or it would stay current for good.
void PjsuaBackend::reportCallEnd(KaltoCall& call, bool current, const pj::CallInfo* info) {
    try {
        endHoldRequest(&call, false, "Pedido de espera sem resposta: chamada encerrada");
    } catch (...) {
    }
    if (!current) {
        call.endDelivered.store(true);
        log("Ignorando evento de chamada obsoleta");
        return;
    }
    std::string text = "Chamada encerrada";
    if (info) {
        try {
            emitCallIdentifier(info->callIdString);
        } catch (...) {
        }
        const int code = static_cast<int>(info->lastStatusCode);
        if (code > 0) {
            text += " (" + std::to_string(code);
            if (!info->lastReason.empty())
                text += " " + info->lastReason;
            text += ")";
        } else if (!info->lastReason.empty()) {
            text += " (" + info->lastReason + ")";
        }
    }
    markCallDisconnected(&call);
    const bool first = !call.endReported.exchange(true);
    call.endDelivered.store(true);
    if (first)
        emitCallState(CallState::Ended, text);
}

void PjsuaBackend::KaltoCall::onCallTsxState(pj::OnCallTsxStateParam& prm) {
    try {
        owner->holdTransactionChanged(this, prm);
    } catch (...) {
        // Nothing may unwind into the stack's C code.
    }
}

void PjsuaBackend::KaltoCall::onCallMediaState(pj::OnCallMediaStateParam&) {
    try {
        connectAudio();
    } catch (...) {
        try {
            owner->log("Falha ao conectar audio da chamada");
        } catch (...) {
        }
    }
}

void PjsuaBackend::KaltoCall::connectAudio() {
    const pj::CallInfo info = getInfo();
    pj::AudDevManager& devices = pj::Endpoint::instance().audDevManager();
    bool joined = false;
    for (std::size_t i = 0; i < info.media.size(); ++i) {
        const pj::CallMediaInfo& media = info.media[i];
        if (media.type != PJMEDIA_TYPE_AUDIO || media.status != PJSUA_CALL_MEDIA_ACTIVE)
            continue;
        pj::AudioMedia audio = getAudioMedia(static_cast<int>(i));
        audio.startTransmit(devices.getPlaybackDevMedia());
        devices.getCaptureDevMedia().startTransmit(audio);
        owner->log("Áudio conectado");
        joined = true;
    }
    if (!joined)
        owner->log("Áudio ainda sem mídia ativa para conectar");
}

// ---------------------------------------------------------------------------------------------
// SIP trace

void PjsuaBackend::registerSipTraceModule() {
    traceModule = pjsip_module{};
    static char moduleName[] = "kalto-sip-trace";
    traceModule.name = pj_str(moduleName);
    traceModule.id = -1;
    traceModule.priority = PJSIP_MOD_PRIORITY_APPLICATION;
    traceModule.on_rx_request = &PjsuaBackend::traceRxRequest;
    traceModule.on_rx_response = &PjsuaBackend::traceRxResponse;
    traceModule.on_tx_request = &PjsuaBackend::traceTxRequest;
    traceModule.on_tx_response = &PjsuaBackend::traceTxResponse;

    pjsip_endpoint* sipEndpoint = pjsua_get_pjsip_endpt();
    if (!sipEndpoint)
        return;
    if (pjsip_endpt_register_module(sipEndpoint, &traceModule) != PJ_SUCCESS) {
        log("Falha ao registrar modulo de SIP trace nativo");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        traceModuleRegistered = true;
    }
    traceOwner_.exchange(this);
    log("SIP trace nativo registrado");
}

void PjsuaBackend::unregisterSipTraceModule() {
    PjsuaBackend* self = this;
    traceOwner_.compare_exchange_strong(self, nullptr);
    bool wasRegistered = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        wasRegistered = traceModuleRegistered;
        traceModuleRegistered = false;
    }
    if (!wasRegistered)
        return;
    if (pjsip_endpoint* sipEndpoint = pjsua_get_pjsip_endpt())
        pjsip_endpt_unregister_module(sipEndpoint, &traceModule);
}

void PjsuaBackend::emitSipPacket(const char* label, const std::string& peer, const char* data,
                                 std::size_t length) const {
    if (!sipTraceEnabled || !sipTraceEnabled->load() || !events.sipPacket || !data || length == 0)
        return;
    std::string body(data, length);
    if (body.size() > kTraceLimit) {
        body.resize(kTraceLimit);
        body += "\r\n... pacote truncado ...";
    }
    std::string head = label ? label : "SIP";
    head += ' ';
    head += peer;
    events.sipPacket(head + "\r\n" + body);
}

void PjsuaBackend::traceReceived(const char* label, const pjsip_rx_data* rdata) {
    const PjsuaBackend* owner = traceOwner_.load();
    if (!owner || !rdata)
        return;
    try {
        const std::string peer =
            std::string(rdata->pkt_info.src_name) + ":" + std::to_string(rdata->pkt_info.src_port);
        owner->emitSipPacket(label, peer, rdata->msg_info.msg_buf,
                             rdata->msg_info.len > 0 ? static_cast<std::size_t>(rdata->msg_info.len) : 0);
    } catch (...) {
    }
}

void PjsuaBackend::traceSent(const char* label, pjsip_tx_data* tdata) {
    const PjsuaBackend* owner = traceOwner_.load();
    if (!owner || !tdata)
        return;
    try {
        const std::string peer =
            std::string(tdata->tp_info.dst_name) + ":" + std::to_string(tdata->tp_info.dst_port);
        if (tdata->buf.start && tdata->buf.cur && tdata->buf.start < tdata->buf.cur) {
            owner->emitSipPacket(label, peer, tdata->buf.start,
                                 static_cast<std::size_t>(tdata->buf.cur - tdata->buf.start));
        } else if (tdata->msg) {
            std::vector<char> printed(kTraceLimit, '\0');
            const pj_ssize_t length = pjsip_msg_print(tdata->msg, printed.data(), kTraceLimit - 1);
            if (length > 0)
                owner->emitSipPacket(label, peer, printed.data(), static_cast<std::size_t>(length));
        }
    } catch (...) {
    }
}

pj_bool_t PjsuaBackend::traceRxRequest(pjsip_rx_data* rdata) {
    traceReceived("<<< RX request", rdata);
    return PJ_FALSE;
}

pj_bool_t PjsuaBackend::traceRxResponse(pjsip_rx_data* rdata) {
    traceReceived("<<< RX response", rdata);
    return PJ_FALSE;
}

pj_status_t PjsuaBackend::traceTxRequest(pjsip_tx_data* tdata) {
    traceSent(">>> TX request", tdata);
    return PJ_SUCCESS;
}

pj_status_t PjsuaBackend::traceTxResponse(pjsip_tx_data* tdata) {
    traceSent(">>> TX response", tdata);
    return PJ_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// SoftphoneEngine

SoftphoneEngine::SoftphoneEngine(EngineEvents events) : impl_(std::make_unique<PjsuaBackend>(std::move(events))) {}

SoftphoneEngine::~SoftphoneEngine() = default;

void SoftphoneEngine::start(const SipConfig& config) {
    // The filter replaces the process's one stderr, once.
    boundStandardError();
    impl_->start(config);
}
void SoftphoneEngine::stop() {
    impl_->stop();
}
void SoftphoneEngine::reregister() {
    impl_->reregister();
}
void SoftphoneEngine::makeCall(const std::string& target) {
    impl_->makeCall(target);
}
void SoftphoneEngine::answer() {
    impl_->answer();
}
void SoftphoneEngine::reject() {
    impl_->reject();
}
void SoftphoneEngine::hangup() {
    impl_->hangup();
}
void SoftphoneEngine::setMuted(bool mute) {
    impl_->setMuted(mute);
}
void SoftphoneEngine::setHold(bool hold, std::function<void(bool accepted)> answered) {
    impl_->setHold(hold, std::move(answered));
}
void SoftphoneEngine::transfer(const std::string& target) {
    impl_->transfer(target);
}
void SoftphoneEngine::sendDtmf(const std::string& digits) {
    impl_->sendDtmf(digits);
}
void SoftphoneEngine::activateAudioDevice() {
    impl_->activateAudioDevice();
}
void SoftphoneEngine::refreshAudio() {
    impl_->refreshAudio();
}
std::vector<AudioDevice> SoftphoneEngine::audioDevices() {
    return impl_->audioDevices();
}
void SoftphoneEngine::selectAudioDevices(int capture, int playback) {
    impl_->selectAudioDevices(capture, playback);
}
void SoftphoneEngine::setSipTraceEnabled(bool on) {
    impl_->setSipTraceEnabled(on);
}
std::string SoftphoneEngine::describeFailure(std::exception_ptr failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const pj::Error& error) {
        // The stack's own errors are no std::exception. Their one-line description ends with the
        // place in the stack's source that raised them, which tells a user nothing.
        return error.title.empty() ? error.reason : error.title + " error: " + error.reason;
    } catch (...) {
        return {};
    }
}

} // namespace kalto
