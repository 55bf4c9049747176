// The stack's UDP media transport reading a burst while a second stream is attached to it without a
// detach, as a re-INVITE that changes the codec re-attaches a call's transport. The first packet's
// stream asks to switch the remote address to the packet's source (a stream does that once when the
// peer's media comes from elsewhere than its SDP says); the next packet of the same read has left
// the socket when the attach clears the source address it came with. Our build of the stack drops
// such a packet; dropping it must also withdraw the switch, or the transport copies the cleared
// address and asserts.
//
// The read is held through the linker's wrapping of recvfrom (-Wl,--wrap=recvfrom): the stack's
// archives call __wrap_recvfrom below. The scenario runs in a child, so an abort is reported as one.

#include <pjlib.h>
#include <pjmedia.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" ssize_t __real_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                                   socklen_t* fromLength);

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// How far the burst's read has got; the wrapper acts on the transport's RTP socket only.
enum class Phase {
    Off,        // reads pass
    Armed,      // the next packet read is the burst's first
    AfterFirst, // the next read is the one that follows it in the transport's read loop
    Held,       // that read has the burst's second packet and waits for the attach
    Attached,   // stream 2 is attached: the held read may return
    Released,   // it has returned
    Failed,     // the second packet never came
};

const char* nameOf(Phase phase) {
    switch (phase) {
    case Phase::Off:
        return "off";
    case Phase::Armed:
        return "armed";
    case Phase::AfterFirst:
        return "after the first packet";
    case Phase::Held:
        return "second packet held";
    case Phase::Attached:
        return "attached";
    case Phase::Released:
        return "released";
    case Phase::Failed:
        return "second packet missing";
    }
    return "?";
}

struct Delivery {
    std::uint16_t seq;
    int family;         // of the source address the transport gave
    std::uint16_t port; // host order
};

struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    int rtpSocket = -1;
    Phase phase = Phase::Off;
    std::vector<Delivery> stream[2];

    template <class Ready> bool waitFor(Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, ready);
    }

    void set(Phase next) {
        std::lock_guard lock(mutex);
        phase = next;
        changed.notify_all();
    }

    std::string report() {
        std::lock_guard lock(mutex);
        std::string text = std::string("read: ") + nameOf(phase);
        for (int i = 0; i < 2; ++i) {
            text += "; stream " + std::to_string(i + 1) + " got";
            if (stream[i].empty())
                text += " nothing";
            for (const Delivery& d : stream[i])
                text += " #" + std::to_string(d.seq) + " (family " + std::to_string(d.family) + ", port " +
                        std::to_string(d.port) + ")";
        }
        return text;
    }
};

Probe probe;

struct StreamTag {
    int index;
};
StreamTag firstStream{0};
StreamTag secondStream{1};

// A stream's receive callback: records the packet; the first stream asks for the switch on its
// first packet, as a stream past its NAT probation does.
void onRtp(pjmedia_tp_cb_param* param) {
    if (param->size < 12)
        return;
    const auto* tag = static_cast<const StreamTag*>(param->user_data);
    const auto* bytes = static_cast<const std::uint8_t*>(param->pkt);
    const pj_sockaddr* source = param->src_addr;
    Delivery d{std::uint16_t(bytes[2] << 8 | bytes[3]), source->addr.sa_family, 0};
    if (d.family == pj_AF_INET())
        d.port = pj_sockaddr_get_port(source);
    std::lock_guard lock(probe.mutex);
    if (tag->index == 0 && probe.stream[0].empty())
        param->rem_switch = PJ_TRUE;
    probe.stream[tag->index].push_back(d);
    probe.changed.notify_all();
}

} // namespace

extern "C" ssize_t __wrap_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                                   socklen_t* fromLength) {
    std::unique_lock lock(probe.mutex);
    if (fd != probe.rtpSocket || (probe.phase != Phase::Armed && probe.phase != Phase::AfterFirst)) {
        lock.unlock();
        return __real_recvfrom(fd, buffer, length, flags, from, fromLength);
    }
    if (probe.phase == Phase::Armed) {
        lock.unlock();
        const ssize_t n = __real_recvfrom(fd, buffer, length, flags, from, fromLength);
        if (n > 0)
            probe.set(Phase::AfterFirst);
        return n;
    }
    // The read right after the first packet, in the same loop: the socket is non-blocking, so wait
    // for the burst's second packet to be there before taking it.
    lock.unlock();
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, int(std::chrono::milliseconds(kWait).count())) != 1) {
        probe.set(Phase::Failed);
        return __real_recvfrom(fd, buffer, length, flags, from, fromLength);
    }
    const ssize_t n = __real_recvfrom(fd, buffer, length, flags, from, fromLength);
    // Its source address is now in the transport; the attach clears it before the read returns.
    probe.set(Phase::Held);
    lock.lock();
    // Longer than the other side's own checks before its attach, so it is never given up early.
    probe.changed.wait_for(lock, 2 * kWait, [] { return probe.phase == Phase::Attached; });
    probe.phase = Phase::Released;
    probe.changed.notify_all();
    return n;
}

namespace {

// A plain loopback UDP socket of the test's own, standing for the peer or an SDP address.
struct PlainSocket {
    int fd = -1;
    std::uint16_t port = 0;

    PlainSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~PlainSocket() {
        if (fd >= 0)
            close(fd);
    }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    void sendRtp(std::uint16_t seq, std::uint16_t toPort) const {
        std::array<std::uint8_t, 12 + 160> packet{};
        packet[0] = 0x80; // version 2, PCMU
        packet[2] = std::uint8_t(seq >> 8);
        packet[3] = std::uint8_t(seq);
        packet[11] = 0x2a; // SSRC
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(toPort);
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The sequence number of the next packet that arrives within the wait, if one does.
    std::optional<std::uint16_t> receiveRtp(std::chrono::milliseconds wait) const {
        pollfd readable{fd, POLLIN, 0};
        std::array<std::uint8_t, 1500> packet{};
        if (poll(&readable, 1, int(wait.count())) != 1)
            return std::nullopt;
        const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
        if (n < 12)
            return std::nullopt;
        return std::uint16_t(packet[2] << 8 | packet[3]);
    }
};

pj_sockaddr loopback(std::uint16_t port) {
    pj_sockaddr a;
    pj_str_t host = pj_str(const_cast<char*>("127.0.0.1"));
    pj_sockaddr_in_init(&a.ipv4, &host, port);
    return a;
}

pjmedia_transport_attach_param attachment(StreamTag& tag, std::uint16_t sdpPort) {
    pjmedia_transport_attach_param p;
    pj_bzero(&p, sizeof p);
    p.media_type = PJMEDIA_TYPE_AUDIO;
    p.user_data = &tag;
    p.rem_addr = loopback(sdpPort);
    p.addr_len = sizeof(pj_sockaddr_in);
    p.rtp_cb2 = &onRtp;
    return p;
}

// The scenario; what went wrong, or nothing.
std::string burstAcrossReattach() {
    pj_caching_pool cp;
    pjmedia_endpt* endpoint = nullptr;
    pjmedia_transport* transport = nullptr;
    pj_sock_t rtp = PJ_INVALID_SOCKET;
    pj_sock_t rtcp = PJ_INVALID_SOCKET;
    pj_log_set_level(3);
    pj_status_t status = pj_init();
    if (status != PJ_SUCCESS)
        return "pj_init failed";
    pj_caching_pool_init(&cp, nullptr, 0);
    status = pjmedia_endpt_create2(&cp.factory, nullptr, 1, &endpoint);
    if (status != PJ_SUCCESS)
        return "pjmedia_endpt_create2 failed";

    pjmedia_sock_info si;
    pj_bzero(&si, sizeof si);
    for (auto [sock, name] : {std::pair{&rtp, &si.rtp_addr_name}, {&rtcp, &si.rtcp_addr_name}}) {
        int len = sizeof(pj_sockaddr);
        if (pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, sock) != PJ_SUCCESS ||
            pj_sock_bind_in(*sock, INADDR_LOOPBACK, 0) != PJ_SUCCESS ||
            pj_sock_getsockname(*sock, name, &len) != PJ_SUCCESS)
            return "cannot open the transport's sockets";
    }
    si.rtp_sock = rtp;
    si.rtcp_sock = rtcp;
    if (pjmedia_transport_udp_attach(endpoint, "probe", &si, 0, &transport) != PJ_SUCCESS)
        return "pjmedia_transport_udp_attach failed";
    const std::uint16_t transportPort = pj_sockaddr_get_port(&si.rtp_addr_name);

    PlainSocket peer;     // where the peer's media really comes from
    PlainSocket sdpPlace; // what its SDP says
    if (peer.port == 0 || sdpPlace.port == 0)
        return "cannot open the loopback sockets";

    pjmedia_transport_attach_param first = attachment(firstStream, sdpPlace.port);
    if (pjmedia_transport_attach2(transport, &first) != PJ_SUCCESS)
        return "attaching stream 1 failed";
    pj_pool_t* pool = pjmedia_endpt_create_pool(endpoint, "probe", 512, 512);
    if (pjmedia_transport_media_start(transport, pool, nullptr, nullptr, 0) != PJ_SUCCESS)
        return "starting the transport failed";
    {
        std::lock_guard lock(probe.mutex);
        probe.rtpSocket = int(rtp);
        probe.phase = Phase::Armed;
    }

    peer.sendRtp(1, transportPort);
    peer.sendRtp(2, transportPort);
    if (!probe.waitFor([] { return probe.phase == Phase::Held || probe.phase == Phase::Failed; }) ||
        probe.phase == Phase::Failed)
        return "the burst's second packet was not read after the first: " + probe.report();

    // The switch the first packet asked for has been made: the transport sends to the peer.
    const std::array<std::uint8_t, 12> outgoing{0x80, 0, 0, 100};
    pjmedia_transport_send_rtp(transport, outgoing.data(), outgoing.size());
    if (peer.receiveRtp(kWait) != 100)
        return "the transport did not switch to the peer's address after the first packet, so "
               "this scenario no longer meets the switch: " +
               probe.report();

    // The re-attach, while the second packet waits for the transport's lock.
    pjmedia_transport_attach_param second = attachment(secondStream, sdpPlace.port);
    if (pjmedia_transport_attach2(transport, &second) != PJ_SUCCESS)
        return "attaching stream 2 failed";
    {
        std::lock_guard lock(probe.mutex);
        if (probe.phase != Phase::Held)
            return std::string("the read returned before stream 2 was attached; ") + nameOf(probe.phase);
        probe.phase = Phase::Attached;
        probe.changed.notify_all();
    }
    if (!probe.waitFor([] { return probe.phase == Phase::Released; }))
        return "the held read did not return: " + probe.report();

    peer.sendRtp(3, transportPort);
    if (!probe.waitFor([] { return !probe.stream[1].empty(); }))
        return "stream 2 got no packet after the re-attach: " + probe.report();

    std::string wrong;
    {
        std::lock_guard lock(probe.mutex);
        const auto& one = probe.stream[0];
        const auto& two = probe.stream[1];
        if (one.size() != 1 || one[0].seq != 1)
            wrong += "stream 1 should have had packet 1 alone; ";
        if (two.size() != 1 || two[0].seq != 3 || two[0].family != pj_AF_INET() || two[0].port != peer.port)
            wrong += "stream 2 should have had packet 3 alone, from the peer (port " +
                     std::to_string(peer.port) + "); ";
    }
    // The attach set the remote address to the SDP's, and the dropped packet left it there.
    const std::array<std::uint8_t, 12> after{0x80, 0, 0, 101};
    pjmedia_transport_send_rtp(transport, after.data(), after.size());
    if (sdpPlace.receiveRtp(kWait) != 101)
        wrong += std::string("the transport no longer sends to stream 2's address") +
                 (peer.receiveRtp(0ms) ? " (but to the peer's)" : "") + "; ";
    if (!wrong.empty())
        return wrong + probe.report();

    pjmedia_transport_detach(transport, &secondStream);
    pjmedia_transport_close(transport);
    pj_pool_release(pool);
    pjmedia_endpt_destroy(endpoint);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
    return {};
}

std::string signalText(int status) {
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("died of ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

TEST(RtpTransportSwitchTest, PacketDroppedAcrossReattachWithdrawsTheSwitchBeforeIt) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string wrong = burstAcrossReattach();
        if (!wrong.empty())
            std::fprintf(stderr, "%s\n", wrong.c_str());
        std::fflush(nullptr);
        _exit(wrong.empty() ? 0 : 1);
    }
    // The child's own waits are bounded and say what they waited for; this bound is for a child
    // stuck where it cannot tell, as in a lock.
    // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = poll(&ended, 1, 30'000) == 1;
    close(pidfd);
    if (!done) {
        const std::string gdb =
            "timeout 60 gdb -batch -p " + std::to_string(child) + " -ex 'thread apply all bt 30' >&2";
        std::fprintf(stderr, "the scenario is stuck after 30 s; its threads:\n");
        [[maybe_unused]] const int ignored = std::system(gdb.c_str());
        kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(done) << "the scenario did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario " << signalText(status)
        << (WIFSIGNALED(status) ? ": the transport acted on the dropped packet (see its stderr)"
                                : ": see its stderr above");
}

} // namespace
