#include "SoftphoneEngine.h"

#include "kalto_build_config.h"
#include "portable/network_policy.h"
#include "portable/sip_transport.h"

#include <pjsua2.hpp>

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
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// Lock ordering: the stack calls back into the engine while it holds locks of its own (the
// incoming-call callback runs under the pjsua lock, call-state callbacks under the dialog lock),
// and those callbacks take `mutex`. So `mutex` is always the innermost lock: no stack call is ever
// made, and no stack object is ever released, while it is held. Operations copy what they need
// under it, release it, and only then talk to the stack. This also keeps a stack call that
// reports synchronously on the caller's thread (a call state inside makeCall or hangup) from
// dead-locking on the non-recursive mutex.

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

class SoftphoneEngine::Impl {
public:
    class KaltoAccount;
    class KaltoCall;
    class KaltoLogWriter;

    explicit Impl(EngineEvents callbacks);
    ~Impl();

    void start(const SipConfig& newConfig);
    void stop();
    void reregister();
    void makeCall(const std::string& target);
    void answer();
    void reject();
    void hangup();
    void setMuted(bool mute);
    void setHold(bool hold);
    void transfer(const std::string& target);
    void sendDtmf(const std::string& digits);
    void activateAudioDevice();
    void refreshAudio();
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
    // Ended calls whose stack slot a newer call took over before they could be released (see
    // releaseCalls).
    std::vector<std::shared_ptr<KaltoCall>> retiredCalls;
    // Set by stop() before it takes the registration down: the account's answers then only end
    // the wait and reach no callback.
    std::atomic<bool> stopping{false};

    static std::atomic<Impl*> traceOwner_;

    void log(const std::string& text) const;
    void emitCallState(CallState state, const std::string& text) const;
    void emitCallIdentifier(const std::string& callId) const;
    void ensureStarted() const;
    bool isCurrentCall(const KaltoCall* call);
    void markCallDisconnected(const KaltoCall* call);
    void registerThreadIfNeeded();
    std::shared_ptr<KaltoCall> activeCall();
    std::shared_ptr<KaltoCall> clearDisconnectedCall(std::unique_lock<std::mutex>& lock);
    void releaseCalls(std::shared_ptr<KaltoCall> call);
    void setMicrophoneLevel(float level);
    void settleBeforeDestroy(KaltoAccount* acc);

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

std::atomic<SoftphoneEngine::Impl*> SoftphoneEngine::Impl::traceOwner_{nullptr};

class SoftphoneEngine::Impl::KaltoAccount : public pj::Account {
public:
    explicit KaltoAccount(Impl* ownerImpl) : owner(ownerImpl) {}
    ~KaltoAccount() override = default;

    void onIncomingCall(pj::OnIncomingCallParam& prm) override;
    void onRegState(pj::OnRegStateParam& prm) override;

    Impl* owner;
};

class SoftphoneEngine::Impl::KaltoCall : public pj::Call {
public:
    KaltoCall(pj::Account& acc, int callId, Impl* ownerImpl) : pj::Call(acc, callId), owner(ownerImpl) {}
    ~KaltoCall() override = default;

    void onCallState(pj::OnCallStateParam& prm) override;
    void onCallMediaState(pj::OnCallMediaStateParam& prm) override;

    void connectAudio();
    // pj::Call's destructor clears the user data of its slot and hangs up whatever call is active
    // there. Once this call has ended and the stack has given the slot to a newer call, that
    // would hit the newer call, so such an object must wait until the slot is free again.
    bool safeToRelease() const;

    Impl* owner;
};

class SoftphoneEngine::Impl::KaltoLogWriter : public pj::LogWriter {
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

SoftphoneEngine::Impl::Impl(EngineEvents callbacks)
    : events(std::move(callbacks)), sipTraceEnabled(std::make_shared<std::atomic<bool>>(false)) {}

SoftphoneEngine::Impl::~Impl() {
    stop();
    currentCall.reset();
    retiredCalls.clear();
    account.reset();
    endpoint.reset();
}

void SoftphoneEngine::Impl::log(const std::string& text) const {
    if (events.log)
        events.log(text);
}

void SoftphoneEngine::Impl::emitCallState(CallState state, const std::string& text) const {
    if (events.callState)
        events.callState(state, text);
    log(text);
}

void SoftphoneEngine::Impl::emitCallIdentifier(const std::string& callId) const {
    if (!callId.empty() && events.callIdentifier)
        events.callIdentifier(callId);
}

void SoftphoneEngine::Impl::ensureStarted() const {
    if (!started || !account)
        throw std::runtime_error(kNotStarted);
}

bool SoftphoneEngine::Impl::isCurrentCall(const KaltoCall* call) {
    std::lock_guard<std::mutex> guard(mutex);
    return currentCall && currentCall.get() == call;
}

void SoftphoneEngine::Impl::markCallDisconnected(const KaltoCall* call) {
    std::lock_guard<std::mutex> guard(mutex);
    if (currentCall && currentCall.get() == call)
        currentCallDisconnected = true;
}

void SoftphoneEngine::Impl::registerThreadIfNeeded() {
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
// (see the lock ordering at the top). Returns the dropped call, which the caller must let go of
// outside the lock.
std::shared_ptr<SoftphoneEngine::Impl::KaltoCall>
SoftphoneEngine::Impl::clearDisconnectedCall(std::unique_lock<std::mutex>& lock) {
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
    }
    std::shared_ptr<KaltoCall> dropped;
    if (currentCall && currentCallDisconnected)
        dropped = std::move(currentCall);
    if (!currentCall)
        currentCallDisconnected = false;
    return dropped;
}

void SoftphoneEngine::Impl::releaseCalls(std::shared_ptr<KaltoCall> call) {
    std::vector<std::shared_ptr<KaltoCall>> pending;
    {
        std::lock_guard<std::mutex> guard(mutex);
        pending.swap(retiredCalls);
    }
    if (call)
        pending.push_back(std::move(call));
    if (pending.empty())
        return;
    std::vector<std::shared_ptr<KaltoCall>> waiting;
    for (auto& ended : pending) {
        if (ended.use_count() == 1 && !ended->safeToRelease())
            waiting.push_back(std::move(ended));
    }
    pending.clear(); // destroys the released calls here, outside the lock
    if (!waiting.empty()) {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& ended : waiting)
            retiredCalls.push_back(std::move(ended));
    }
}

std::shared_ptr<SoftphoneEngine::Impl::KaltoCall> SoftphoneEngine::Impl::activeCall() {
    std::shared_ptr<KaltoCall> dropped;
    std::shared_ptr<KaltoCall> call;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ensureStarted();
        dropped = clearDisconnectedCall(lock);
        ensureStarted();
        call = currentCall;
    }
    releaseCalls(std::move(dropped));
    if (!call)
        throw std::runtime_error(kNoCall);
    return call;
}

void SoftphoneEngine::Impl::setMicrophoneLevel(float level) {
    // pjsua2 names levels from the media's side: its Tx level is what the microphone sends into
    // the conference bridge.
    pj::Endpoint::instance().audDevManager().getCaptureDevMedia().adjustTxLevel(level);
}

// ---------------------------------------------------------------------------------------------
// Start, registration, stop

void SoftphoneEngine::Impl::applyTransportMode(const SipConfig& cfg, pjsip_transport_type_e& type) const {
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

void SoftphoneEngine::Impl::applyCodecPreferences(const std::string& codecs) {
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

void SoftphoneEngine::Impl::applyNatSettings(const SipConfig& cfg) {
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

bool SoftphoneEngine::Impl::hasUsableInterfaceAddress(int family) const {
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

void SoftphoneEngine::Impl::start(const SipConfig& newConfig) {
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

    const bool ipv6Usable = hasUsableInterfaceAddress(pj_AF_INET6());
    const bool ipv4Usable = hasUsableInterfaceAddress(pj_AF_INET());
    const int networkKind = ipv6Usable ? (ipv4Usable ? 1 : 2) : 0;
    log(std::string("Rede SIP detectada: ") + (networkKind == 2   ? "IPv6-only/NAT64"
                                               : networkKind == 1 ? "dual-stack"
                                                                  : "IPv4"));

    pj::TransportConfig transportConfig;
    transportConfig.port = 0;
    if (transport == SipTransport::Tls) {
        transportConfig.tlsConfig.CaBuf = rootCertificates();
        transportConfig.tlsConfig.verifyServer = true;
        transportConfig.tlsConfig.proto = PJ_SSL_SOCK_PROTO_TLS1_2 | PJ_SSL_SOCK_PROTO_TLS1_3;
    }
    pjsip_transport_type_e type = PJSIP_TRANSPORT_UDP;
    applyTransportMode(cfg, type);
    ep->transportCreate(type, transportConfig);
    bool ipv6Up = false;
    if (networkKind != 0) {
        const pjsip_transport_type_e type6 = type == PJSIP_TRANSPORT_TLS   ? PJSIP_TRANSPORT_TLS6
                                             : type == PJSIP_TRANSPORT_TCP ? PJSIP_TRANSPORT_TCP6
                                                                           : PJSIP_TRANSPORT_UDP6;
        try {
            ep->transportCreate(type6, transportConfig);
            ipv6Up = true;
            log("Transporte SIP IPv6 iniciado");
        } catch (const pj::Error& error) {
            log("Transporte SIP IPv6 indisponível; mantendo IPv4: " + error.info(false));
        }
    }

    ep->libStart();
    applyCodecPreferences(cfg.codecs);
    applyNatSettings(cfg);
    registerSipTraceModule();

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
#ifdef KALTO_ENGINE_INITS_SRTP
    // Only SRTP media needs it, and no call can be set up before start returns; done here it
    // overlaps the registration's round trips instead of delaying them.
    initSrtpOnce();
#endif

    {
        std::lock_guard<std::mutex> guard(mutex);
        started = true;
    }
    log("PJSIP iniciado. Registrando conta SIP...");
}

// pjsua's destroy ends with a fixed one-second pause (polling the network) so that an
// un-REGISTER and the hang-ups can be answered. The window waits on stop(), so stop() instead
// waits for exactly those answers, never longer than that same second, and then destroys without
// the pause: until the registrar has dropped the binding (or there is none) and no call is left
// in the stack. The worker thread handles the answers meanwhile.
void SoftphoneEngine::Impl::settleBeforeDestroy(KaltoAccount* acc) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 1000ms;
    bool unregisterSent = false;
    for (;;) {
        bool registrationDone = true;
        // After a failed start the account object may exist without a stack account.
        if (acc && acc->isValid()) {
            pjsua_acc_info info{};
            if (pjsua_acc_get_info(acc->getId(), &info) == PJ_SUCCESS &&
                info.expires != PJSIP_EXPIRES_NOT_SPECIFIED) {
                // A registration session still exists: bound, being refreshed or being removed.
                registrationDone = false;
                const bool bound = info.expires > 0 && info.status / 100 == 2;
                if (bound && !unregisterSent) {
                    // Refused while another REGISTER of the account is in flight; tried again
                    // once that one is answered.
                    unregisterSent = pjsua_acc_set_registration(acc->getId(), PJ_FALSE) == PJ_SUCCESS;
                }
            }
        }
        if (registrationDone && pjsua_call_get_count() == 0)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(1ms);
    }
}

void SoftphoneEngine::Impl::stop() {
    std::shared_ptr<KaltoCall> call;
    std::vector<std::shared_ptr<KaltoCall>> retired;
    std::unique_ptr<KaltoAccount> acc;
    std::unique_ptr<pj::Endpoint> ep;
    bool moduleRegistered = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        call = std::move(currentCall);
        retired.swap(retiredCalls);
        acc = std::move(account);
        ep = std::move(endpoint);
        moduleRegistered = traceModuleRegistered;
        traceModuleRegistered = false;
        Impl* self = this;
        traceOwner_.compare_exchange_strong(self, nullptr);
        currentCallDisconnected = false;
        started = false;
        if (acc || ep)
            stopping.store(true);
    }
    // The stack objects' destructors hang up and unregister themselves and swallow stack errors.
    try {
        call.reset();
        retired.clear();
    } catch (...) {
    }
    if (ep) {
        try {
            settleBeforeDestroy(acc.get());
        } catch (...) {
        }
    }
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
        Impl* self = this;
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
}

void SoftphoneEngine::Impl::reregister() {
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

void SoftphoneEngine::Impl::KaltoAccount::onRegState(pj::OnRegStateParam& prm) {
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

void SoftphoneEngine::Impl::KaltoLogWriter::write(const pj::LogEntry& entry) {
    if (traceEnabled && traceEnabled->load() && events.sipPacket)
        events.sipPacket(entry.msg);
}

// ---------------------------------------------------------------------------------------------
// Call operations

void SoftphoneEngine::Impl::makeCall(const std::string& target) {
    registerThreadIfNeeded();
    std::shared_ptr<KaltoCall> dropped;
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
        call = std::make_shared<KaltoCall>(*account, PJSUA_INVALID_ID, this);
        currentCall = call;
        currentCallDisconnected = false;
    }
    // Released before the new call takes a slot, so it can never hit the new call.
    releaseCalls(std::move(dropped));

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

void SoftphoneEngine::Impl::answer() {
    registerThreadIfNeeded();
    std::shared_ptr<KaltoCall> dropped;
    std::shared_ptr<KaltoCall> call;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ensureStarted();
        dropped = clearDisconnectedCall(lock);
        ensureStarted();
        call = currentCall;
        currentCallDisconnected = false;
    }
    releaseCalls(std::move(dropped));
    if (!call)
        throw std::runtime_error(kNoCall);

    try {
        setMicrophoneLevel(1.0f);
    } catch (const pj::Error&) {
        log("Falha ao restaurar o nível do microfone");
    }
    pj::CallOpParam prm(false);
    prm.statusCode = PJSIP_SC_OK;
    call->answer(prm);
}

void SoftphoneEngine::Impl::reject() {
    registerThreadIfNeeded();
    const auto call = activeCall();
    pj::CallOpParam prm(false);
    prm.statusCode = PJSIP_SC_DECLINE;
    call->hangup(prm);
}

void SoftphoneEngine::Impl::hangup() {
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

void SoftphoneEngine::Impl::setMuted(bool mute) {
    registerThreadIfNeeded();
    activeCall();
    setMicrophoneLevel(mute ? 0.0f : 1.0f);
    log(mute ? "Microfone mudo" : "Microfone ativo");
}

void SoftphoneEngine::Impl::setHold(bool hold) {
    registerThreadIfNeeded();
    const auto call = activeCall();
    if (hold) {
        call->setHold(pj::CallOpParam(true));
        log("Chamada em espera");
    } else {
        pj::CallOpParam prm(true);
        prm.opt.flag |= PJSUA_CALL_UNHOLD;
        call->reinvite(prm);
        log("Chamada retomada");
    }
}

void SoftphoneEngine::Impl::transfer(const std::string& target) {
    registerThreadIfNeeded();
    const auto call = activeCall();
    std::string domain;
    {
        std::lock_guard<std::mutex> guard(mutex);
        domain = config.domain;
    }
    const std::string uri = buildSipUri(target, domain);
    call->xfer(uri, pj::CallOpParam(false));
    log("Transferindo chamada para " + uri);
}

void SoftphoneEngine::Impl::sendDtmf(const std::string& digits) {
    registerThreadIfNeeded();
    const auto call = activeCall();
    call->dialDtmf(digits);
    log("DTMF RFC2833 enviado (" + std::to_string(digits.size()) + " dígito(s))");
}

void SoftphoneEngine::Impl::activateAudioDevice() {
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

void SoftphoneEngine::Impl::refreshAudio() {
    registerThreadIfNeeded();
    const auto call = activeCall();
    try {
        call->connectAudio();
    } catch (...) {
        log("Falha ao reativar audio da chamada");
    }
}

void SoftphoneEngine::Impl::setSipTraceEnabled(bool on) {
    sipTraceEnabled->exchange(on);
}

// ---------------------------------------------------------------------------------------------
// Call callbacks

void SoftphoneEngine::Impl::KaltoAccount::onIncomingCall(pj::OnIncomingCallParam& prm) {
    try {
        // Created before taking the mutex: the constructor ties the object to the stack's slot.
        auto call = std::make_shared<KaltoCall>(*this, prm.callId, owner);
        std::shared_ptr<KaltoCall> dropped;
        bool busy = false;
        {
            std::unique_lock<std::mutex> lock(owner->mutex);
            dropped = owner->clearDisconnectedCall(lock);
            if (owner->currentCall) {
                busy = true;
            } else {
                owner->currentCall = call;
                owner->currentCallDisconnected = false;
            }
        }
        owner->releaseCalls(std::move(dropped));

        if (busy) {
            try {
                pj::CallOpParam refusal(false);
                refusal.statusCode = PJSIP_SC_BUSY_HERE;
                call->hangup(refusal);
            } catch (...) {
                owner->log("Falha ao recusar chamada concorrente");
            }
            return;
        }

        pj::CallInfo info;
        try {
            info = call->getInfo();
        } catch (...) {
            owner->markCallDisconnected(call.get());
            owner->emitCallState(CallState::Incoming, "Chamada recebida");
            return;
        }
        owner->emitCallIdentifier(info.callIdString);
        owner->emitCallState(CallState::Incoming, "Chamada recebida de " + info.remoteUri);
    } catch (...) {
        // Nothing may unwind into the stack's C code.
    }
}

void SoftphoneEngine::Impl::KaltoCall::onCallState(pj::OnCallStateParam&) {
    try {
        if (!owner->isCurrentCall(this)) {
            owner->log("Ignorando evento de chamada obsoleta");
            return;
        }
        pj::CallInfo info;
        try {
            info = getInfo();
        } catch (...) {
            owner->markCallDisconnected(this);
            owner->emitCallState(CallState::Ended, "Chamada encerrada");
            return;
        }
        owner->emitCallIdentifier(info.callIdString);
        switch (info.state) {
        case PJSIP_INV_STATE_INCOMING:
            owner->emitCallState(CallState::Incoming, "Chamada recebida de " + info.remoteUri);
            break;
        case PJSIP_INV_STATE_CONFIRMED:
            owner->emitCallState(CallState::Connected, "Chamada conectada");
            break;
        case PJSIP_INV_STATE_DISCONNECTED: {
            std::string text = "Chamada encerrada";
            const int code = static_cast<int>(info.lastStatusCode);
            if (code > 0) {
                text += " (" + std::to_string(code);
                if (!info.lastReason.empty())
                    text += " " + info.lastReason;
                text += ")";
            } else if (!info.lastReason.empty()) {
                text += " (" + info.lastReason + ")";
            }
            owner->markCallDisconnected(this);
            owner->emitCallState(CallState::Ended, text);
            break;
        }
        default:
            owner->emitCallState(CallState::Calling, info.stateText);
            break;
        }
    } catch (...) {
        // Nothing may unwind into the stack's C code.
    }
}

void SoftphoneEngine::Impl::KaltoCall::onCallMediaState(pj::OnCallMediaStateParam&) {
    try {
        connectAudio();
    } catch (...) {
        try {
            owner->log("Falha ao conectar audio da chamada");
        } catch (...) {
        }
    }
}

void SoftphoneEngine::Impl::KaltoCall::connectAudio() {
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

bool SoftphoneEngine::Impl::KaltoCall::safeToRelease() const {
    const int id = getId();
    if (id == PJSUA_INVALID_ID)
        return true;
    if (pjsua_get_state() >= PJSUA_STATE_CLOSING)
        return true;
    if (pjsua_call_get_user_data(id) == this)
        return true;
    return !pjsua_call_is_active(id);
}

// ---------------------------------------------------------------------------------------------
// SIP trace

void SoftphoneEngine::Impl::registerSipTraceModule() {
    traceModule = pjsip_module{};
    static char moduleName[] = "kalto-sip-trace";
    traceModule.name = pj_str(moduleName);
    traceModule.id = -1;
    traceModule.priority = PJSIP_MOD_PRIORITY_APPLICATION;
    traceModule.on_rx_request = &Impl::traceRxRequest;
    traceModule.on_rx_response = &Impl::traceRxResponse;
    traceModule.on_tx_request = &Impl::traceTxRequest;
    traceModule.on_tx_response = &Impl::traceTxResponse;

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

void SoftphoneEngine::Impl::unregisterSipTraceModule() {
    Impl* self = this;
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

void SoftphoneEngine::Impl::emitSipPacket(const char* label, const std::string& peer, const char* data,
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

void SoftphoneEngine::Impl::traceReceived(const char* label, const pjsip_rx_data* rdata) {
    const Impl* owner = traceOwner_.load();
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

void SoftphoneEngine::Impl::traceSent(const char* label, pjsip_tx_data* tdata) {
    const Impl* owner = traceOwner_.load();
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

pj_bool_t SoftphoneEngine::Impl::traceRxRequest(pjsip_rx_data* rdata) {
    traceReceived("<<< RX request", rdata);
    return PJ_FALSE;
}

pj_bool_t SoftphoneEngine::Impl::traceRxResponse(pjsip_rx_data* rdata) {
    traceReceived("<<< RX response", rdata);
    return PJ_FALSE;
}

pj_status_t SoftphoneEngine::Impl::traceTxRequest(pjsip_tx_data* tdata) {
    traceSent(">>> TX request", tdata);
    return PJ_SUCCESS;
}

pj_status_t SoftphoneEngine::Impl::traceTxResponse(pjsip_tx_data* tdata) {
    traceSent(">>> TX response", tdata);
    return PJ_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Facade

SoftphoneEngine::SoftphoneEngine(EngineEvents events) : impl_(std::make_unique<Impl>(std::move(events))) {}

SoftphoneEngine::~SoftphoneEngine() = default;

void SoftphoneEngine::start(const SipConfig& config) {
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
void SoftphoneEngine::setHold(bool hold) {
    impl_->setHold(hold);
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
void SoftphoneEngine::setSipTraceEnabled(bool on) {
    impl_->setSipTraceEnabled(on);
}

} // namespace kalto
