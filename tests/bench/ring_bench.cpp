// Incoming-call benchmark of the real, unchanged kalto binary: from the INVITE on the wire to the
// moment the window shows the incoming call, the ring tone plays and the desktop notification is
// sent. Beside it, the floor: a bare SIP phone (baresip, extension 1003) answering the same kind of
// INVITE with its 180 Ringing.
//
//   ring_bench [RUNS]      (through tools/bench-startup.sh --ring, which isolates it)
//   ring_bench --hosts     prints the provider host names the isolated run must map
//   KALTO_BENCH_BINARY=... another kalto binary (say an older build) in place of this build's
//
// Set-up as the end-to-end test: the provider's HTTPS fake (the test CA mounted into the system
// store of the private mount namespace), Kamailio, baresip 1002 as the caller, a fake browser,
// the notification server stand-in on the private session bus, and kalto with the e2e probe
// plugin (QT_PLUGIN_PATH), signed in as extension 1001 on an Xvfb display.
//
// Clocks: all times are wall-clock microseconds. The INVITE and kalto's 100 Trying are taken from
// the loopback interface (an AF_PACKET socket with kernel time stamps); the probe reports when the
// SIP worker's queued signal reaches the window, when the ring tone starts and when the call line
// is painted; the notification server stand-in notes when Notify arrives.

#include "E2eHost.h"
#include "NotificationListener.h"
#include "ProbeReports.h"
#include "ProviderFake.h"
#include "sip_peers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kalto::testpeers;
using kalto::test::installFakeBrowser;
using kalto::test::trustInSystemStore;
using namespace std::chrono_literals;

namespace {

constexpr int kStepMs = 8000;

qint64 wallMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// SIP over UDP on the loopback, as the kernel time-stamped it. The proxy's own port (5060) is left
// out: what counts is what reaches the phones and what they send back.
class LoopbackSip {
public:
    struct Packet {
        qint64 micros = 0;
        std::string firstLine;
        std::string callId;
    };

    bool start(std::string* error) {
        fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        if (fd < 0) {
            *error = "AF_PACKET socket refused (run as root, isolated)";
            return false;
        }
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = int(::if_nametoindex("lo"));
        const int on = 1;
        timeval wait{0, 100000};
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            *error = "cannot listen on lo";
            return false;
        }
        reader = std::thread([this] { read(); });
        return true;
    }

    ~LoopbackSip() {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            ::close(fd);
    }

    // The first packet of `callId` whose first line starts with `prefix`.
    std::optional<Packet> find(const std::string& callId, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Packet& packet : packets) {
            if (packet.callId == callId && packet.firstLine.rfind(prefix, 0) == 0)
                return packet;
        }
        return std::nullopt;
    }

    // Call-IDs of INVITEs that reached a phone, in order.
    std::vector<std::string> invitedCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> calls;
        for (const Packet& packet : packets) {
            if (packet.firstLine.rfind("INVITE ", 0) == 0 &&
                std::find(calls.begin(), calls.end(), packet.callId) == calls.end())
                calls.push_back(packet.callId);
        }
        return calls;
    }

private:
    void read() {
        std::vector<char> buffer(65536);
        char control[256];
        while (!stopping) {
            sockaddr_ll from{};
            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd, &message, 0);
            // The loopback shows every packet twice, leaving and arriving.
            if (size <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            qint64 micros = wallMicros();
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    micros = qint64(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
                }
            }
            take(buffer.data(), std::size_t(size), micros);
        }
    }

    void take(const char* data, std::size_t size, qint64 micros) {
        if (size < sizeof(iphdr) || (data[0] >> 4) != 4)
            return;
        const auto* ip = reinterpret_cast<const iphdr*>(data);
        const std::size_t ipLength = std::size_t(ip->ihl) * 4;
        if (ip->protocol != IPPROTO_UDP || size < ipLength + sizeof(udphdr))
            return;
        const auto* udp = reinterpret_cast<const udphdr*>(data + ipLength);
        const bool toPhone = ntohs(udp->source) == 5060 && ntohs(udp->dest) != 5060;
        const bool fromPhone = ntohs(udp->dest) == 5060 && ntohs(udp->source) != 5060;
        if (!toPhone && !fromPhone)
            return;
        const std::string payload(data + ipLength + sizeof(udphdr), size - ipLength - sizeof(udphdr));
        Packet packet;
        packet.micros = micros;
        packet.firstLine = payload.substr(0, payload.find("\r\n"));
        // INVITEs towards a phone; replies from a phone.
        const bool invite = toPhone && packet.firstLine.rfind("INVITE ", 0) == 0;
        const bool reply = fromPhone && packet.firstLine.rfind("SIP/2.0 ", 0) == 0;
        if (!invite && !reply)
            return;
        for (const char* header : {"\r\nCall-ID:", "\r\ni:"}) {
            const std::size_t at = payload.find(header);
            if (at == std::string::npos)
                continue;
            std::size_t begin = at + std::strlen(header);
            while (begin < payload.size() && payload[begin] == ' ')
                ++begin;
            packet.callId = payload.substr(begin, payload.find("\r\n", begin) - begin);
            break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(std::move(packet));
    }

    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::mutex mutex;
    std::vector<Packet> packets;
};

// kalto with the e2e probe: its reports, with the time-stamped ones kept in order.
class Kalto {
public:
    struct Stamp {
        qint64 micros = 0;
        QString value;
    };

    Kalto(QProcessEnvironment env, const QString& logFile) : log(logFile) {
        reports.addTo(env);
        process.setProcessEnvironment(env);
        // KALTO_BENCH_BINARY: another build of the program, for a comparison.
        process.setProgram(qEnvironmentVariable("KALTO_BENCH_BINARY", QStringLiteral(KALTO_BINARY)));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(logFile);
        process.start();
        process.waitForStarted(kStepMs);
    }
    ~Kalto() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    void collect() {
        if (!log.isOpen())
            log.open(QIODevice::ReadOnly);
        buffered += log.readAll();
        for (const QString& report : reports.take()) {
            const QString key = report.section(QLatin1Char(' '), 0, 0);
            const QString rest = report.section(QLatin1Char(' '), 1);
            if (key == QLatin1String("delivered") || key == QLatin1String("painted") ||
                key == QLatin1String("ringing")) {
                stamps[key].push_back(
                    {rest.section(QLatin1Char(' '), 0, 0).toLongLong(), rest.section(QLatin1Char(' '), 1)});
            } else if (key == QLatin1String("done") || key == QLatin1String("fail")) {
                answers.append(report);
            } else {
                current[key] = rest;
            }
        }
    }

    QString state(const QString& key) {
        collect();
        return current.count(key) ? current[key] : QString();
    }

    // The first stamp of `key` at or after `after` whose value satisfies `match`.
    std::optional<Stamp> stamp(const QString& key, qint64 after,
                               const std::function<bool(const QString&)>& match = {}) {
        collect();
        for (const Stamp& s : stamps[key]) {
            if (s.micros >= after && (!match || match(s.value)))
                return s;
        }
        return std::nullopt;
    }

    bool command(const QString& line) {
        process.write(line.toUtf8() + '\n');
        process.waitForBytesWritten(1000);
        const QDeadlineTimer deadline(kStepMs);
        while (!deadline.hasExpired()) {
            collect();
            for (const QString& answer : answers) {
                if (answer == QLatin1String("done ") + line)
                    return true;
                if (answer.startsWith(QLatin1String("fail ") + line))
                    return false;
            }
            QThread::msleep(5);
        }
        return false;
    }

    bool running() const { return process.state() == QProcess::Running; }
    QString output() {
        collect();
        return QString::fromUtf8(buffered.right(6000)) + QStringLiteral("\n--- probe ---\n") +
               reports.text(6000);
    }
    int finish() {
        process.waitForFinished(10000);
        return process.exitCode();
    }

private:
    kalto::test::ProbeReports reports{"kalto-e2e"};
    QProcess process;
    QFile log;
    QByteArray buffered;
    std::map<QString, QString> current;
    std::map<QString, std::vector<Stamp>> stamps;
    QStringList answers;
};

// Turns the event loop of this thread (the notification server stand-in lives on it) until
// `done` or the time is up.
bool waitFor(const std::function<bool()>& done, int timeoutMs = kStepMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "ring_bench: %s\n", why.c_str());
    return 1;
}

struct Sample {
    double stack = 0;    // INVITE on the wire -> kalto's 100 Trying
    double toWindow = 0; // INVITE -> the SIP worker's signal handled by the window
    double ring = 0;     // window -> ring tone playing
    double notified = 0; // window -> Notify at the notification service
    double painted = 0;  // window -> call line painted with the incoming call
    double total = 0;    // INVITE -> the last of ring, notification and paint
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--hosts") {
        std::puts(KALTO_PROVIDER_HOSTS);
        return 0;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (qEnvironmentVariable("KALTO_ISOLATED") != QLatin1String("1") ||
        qEnvironmentVariable("DISPLAY").isEmpty())
        return fail("run through tools/bench-startup.sh --ring (isolated, Xvfb, session bus)");

    QTemporaryDir work;
    kalto::test::NotificationListener notifications;
    if (!notifications.start())
        return fail("cannot own org.freedesktop.Notifications on the session bus");
    std::vector<qint64> notifiedAt;
    QObject::connect(&notifications, &kalto::test::NotificationListener::notified, &notifications,
                     [&] { notifiedAt.push_back(wallMicros()); });

    kalto::test::ProviderFake provider;
    QString error;
    if (!provider.start(&error) || !trustInSystemStore(provider.caCertificatePath(), work.path(), &error))
        return fail(error.toStdString());
    QJsonObject preferences = provider.state().value("config").toObject().value("preferences").toObject();
    QJsonObject softphone = preferences.value("softphone").toObject();
    softphone.insert("ramal", "1001");
    softphone.insert("sipPassword", "pw1001");
    preferences.insert("softphone", softphone);
    provider.configure({{"pendingApprovals", 0}, {"preferences", preferences}});

    // The browser the sign-in opens: nothing to do, the gateway approves at once.
    const QString bin = work.filePath(QStringLiteral("bin"));
    if (!installFakeBrowser(bin, work.filePath(QStringLiteral("opened-urls"))))
        return fail("the stand-in browser cannot be written");

    LoopbackSip wire;
    std::string why;
    if (!wire.start(&why))
        return fail(why);

    Kamailio kamailio;
    Baresip bob({.user = "1002"});
    Baresip carol({.user = "1003", .answerMode = AnswerMode::Manual});
    if (!bob.waitEvent("REGISTER_OK") || !carol.waitEvent("REGISTER_OK"))
        return fail("baresip did not register");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KALTO_E2E_PLUGIN_DIR));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kaltoe2e"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    Kalto kalto(env, work.filePath(QStringLiteral("kalto.log")));
    if (!waitFor([&] { return !kalto.state("shown").isEmpty(); }, 15000))
        return fail("kalto did not show its window:\n" + kalto.output().toStdString());
    if (!waitFor([&] { return kalto.state("buttons").contains("Entrar na Kalto=on"); }) ||
        !kalto.command(QStringLiteral("click Entrar na Kalto")))
        return fail("no sign-in button:\n" + kalto.output().toStdString());
    if (!waitFor([&] { return kalto.state("status") == QStringLiteral("Telefone conectado · Ramal 1001"); },
                 15000) ||
        !kamailio.waitRegistered("1001"))
        return fail("kalto did not register:\n" + kalto.output().toStdString());

    std::vector<Sample> samples;
    std::vector<double> floor;
    // One warm-up call each, then the measured ones.
    for (int run = 0; run <= runs; ++run) {
        // kalto, called by 1002.
        const std::size_t calls = wire.invitedCalls().size();
        const std::size_t notes = notifiedAt.size();
        bob.clearEvents();
        if (!bob.dial("1001").ok)
            return fail("baresip cannot dial:\n" + bob.logText());
        const auto incoming = [](const QString& text) {
            return text.startsWith(QLatin1String("Chamada recebida"));
        };
        qint64 invite = 0;
        std::string callId;
        const bool seen = waitFor([&] {
            const auto invited = wire.invitedCalls();
            if (invited.size() <= calls)
                return false;
            callId = invited.back();
            const auto packet = wire.find(callId, "INVITE ");
            invite = packet ? packet->micros : 0;
            return invite != 0 && kalto.stamp("painted", invite, incoming) && notifiedAt.size() > notes &&
                   kalto.stamp("ringing", invite, [](const QString& v) { return v == QLatin1String("1"); });
        });
        if (!seen)
            return fail("the incoming call was not shown, rung and notified:\n" +
                        kalto.output().toStdString());
        const auto trying = wire.find(callId, "SIP/2.0 100");
        const qint64 window = kalto.stamp("delivered", invite)->micros;
        const qint64 ring = kalto.stamp("ringing", invite, [](const QString& v) { return v == "1"; })->micros;
        const qint64 painted = kalto.stamp("painted", invite, incoming)->micros;
        const qint64 notified = notifiedAt[notes];
        Sample sample;
        sample.stack = trying ? (trying->micros - invite) / 1000.0 : -1;
        sample.toWindow = (window - invite) / 1000.0;
        sample.ring = (ring - window) / 1000.0;
        sample.notified = (notified - window) / 1000.0;
        sample.painted = (painted - window) / 1000.0;
        sample.total = (std::max({ring, painted, notified}) - invite) / 1000.0;
        if (run > 0)
            samples.push_back(sample);
        bob.hangup();
        if (!waitFor([&] {
                return kalto.state("call").startsWith(QLatin1String("Chamada encerrada")) &&
                       kalto.stamp("ringing", invite, [](const QString& v) { return v == "0"; });
            }))
            return fail("the call did not end in kalto:\n" + kalto.output().toStdString());

        // The floor: the bare phone 1003, called by 1002, answering with 180 Ringing.
        const std::size_t before = wire.invitedCalls().size();
        bob.clearEvents();
        carol.clearEvents();
        if (!bob.dial("1003").ok)
            return fail("baresip cannot dial the floor's phone:\n" + bob.logText());
        std::optional<LoopbackSip::Packet> floorInvite;
        std::optional<LoopbackSip::Packet> ringing;
        waitFor([&] {
            const auto invited = wire.invitedCalls();
            if (invited.size() <= before)
                return false;
            floorInvite = wire.find(invited.back(), "INVITE ");
            ringing = wire.find(invited.back(), "SIP/2.0 180");
            return floorInvite && ringing;
        });
        if (run > 0 && floorInvite && ringing)
            floor.push_back((ringing->micros - floorInvite->micros) / 1000.0);
        bob.hangup();
        carol.waitEvent("CALL_CLOSED");
        QThread::msleep(100);
    }
    kalto.command(QStringLiteral("quit"));
    kalto.finish();

    auto column = [&](double Sample::*field) {
        std::vector<double> values;
        for (const Sample& s : samples)
            values.push_back(s.*field);
        return median(values);
    };
    std::vector<double> totals;
    for (const Sample& s : samples)
        totals.push_back(s.total);
    std::sort(totals.begin(), totals.end());
    std::printf("Incoming INVITE to call shown, ringing and notified, %d calls (medians, ms)\n", runs);
    std::printf("  SIP stack: INVITE on the wire -> kalto's 100 Trying        %8.1f\n",
                column(&Sample::stack));
    std::printf("  stack and worker: INVITE -> window handles the call        %8.1f\n",
                column(&Sample::toWindow));
    std::printf("  window -> ring tone playing                                %8.1f\n",
                column(&Sample::ring));
    std::printf("  window -> notification at the notification service         %8.1f\n",
                column(&Sample::notified));
    std::printf("  window -> call line painted                                %8.1f\n",
                column(&Sample::painted));
    std::printf("kalto  INVITE -> shown, ringing and notified %8.1f  (min %.1f, max %.1f)\n",
                column(&Sample::total), totals.front(), totals.back());
    std::printf("floor  INVITE -> 180 Ringing of a bare SIP phone (baresip) %8.1f\n", median(floor));
    std::printf("target: under 50 ms: %s\n", column(&Sample::total) < 50 ? "met" : "MISSED");
    return 0;
}
