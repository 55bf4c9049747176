// The window while the SIP thread waits on a name lookup that the network does not answer. The
// build's SIP host is looked up through a name server of the test's own (a UDP socket on
// 127.0.0.1:53 of the isolated run's private network, named in a private /etc/resolv.conf) that
// holds every query until the test lets it answer. Meanwhile the window must keep its event loop
// turning through sign-out, sign-in and quit, and once the name answers, the engine that was
// waiting for it must still end with its sockets closed and no binding left at Kamailio, also when
// Kamailio answers the REGISTER only after the engine's own bound for a stop that someone waits
// for (nobody does by then).

#include "E2eHost.h"
#include "MainWindow_callctl_support.h"
#include "kalto_build_config.h"
#include "sip_peers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QMenu>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kalto::testpeers;
using namespace std::chrono_literals;

namespace kalto::linux_app {
namespace {

// A name server that holds every query until answer(), then answers the held ones and every later
// one: A 127.0.0.1 and AAAA ::1 for the SIP host, "no such name" for anything else. It runs on a
// thread of its own, so a window that blocks its thread cannot keep it from answering; after
// `giveUpAfter` from the first query it answers by itself, so such a window is seen frozen for
// that long instead of hanging the test.
class HoldingNameServer {
public:
    explicit HoldingNameServer(std::chrono::milliseconds giveUpAfter) : giveUpAfter(giveUpAfter) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound)
            thread = std::thread([this] { serve(); });
    }
    ~HoldingNameServer() {
        running = false;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
    }

    bool listening() const { return bound; }
    void answer() { answering = true; }
    bool answered() const { return answering; }
    int queriesFor(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex);
        int count = 0;
        for (const std::string& asked : names)
            count += asked == name ? 1 : 0;
        return count;
    }

private:
    struct Query {
        std::vector<unsigned char> packet;
        sockaddr_storage from{};
        socklen_t fromLength = 0;
    };

    void serve() {
        std::vector<Query> held;
        std::chrono::steady_clock::time_point firstQuery{};
        while (running) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0) {
                Query query;
                query.packet.resize(512);
                query.fromLength = sizeof query.from;
                const ssize_t size = ::recvfrom(fd, query.packet.data(), query.packet.size(), 0,
                                                reinterpret_cast<sockaddr*>(&query.from), &query.fromLength);
                if (size > 12) {
                    query.packet.resize(std::size_t(size));
                    if (held.empty() && firstQuery == std::chrono::steady_clock::time_point{})
                        firstQuery = std::chrono::steady_clock::now();
                    std::lock_guard<std::mutex> guard(mutex);
                    names.push_back(questionName(query.packet));
                    held.push_back(std::move(query));
                }
            }
            if (!answering && firstQuery != std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() - firstQuery > giveUpAfter)
                answering = true;
            if (answering) {
                for (const Query& query : held)
                    reply(query);
                held.clear();
            }
        }
    }

    // The question's name as dotted text; the question ends at `end`.
    static std::string questionName(const std::vector<unsigned char>& packet, std::size_t* end = nullptr) {
        std::string name;
        std::size_t at = 12;
        while (at < packet.size() && packet[at] != 0) {
            const std::size_t length = packet[at];
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(packet.data() + at + 1),
                        std::min(length, packet.size() - at - 1));
            at += length + 1;
        }
        if (end != nullptr)
            *end = std::min(at + 5, packet.size()); // the zero label, type and class
        return name;
    }

    void reply(const Query& query) {
        std::size_t end = 0;
        const std::string name = questionName(query.packet, &end);
        if (end < 16)
            return;
        const unsigned type = (query.packet[end - 4] << 8) | query.packet[end - 3];
        const bool known = name == build::kSipHost;
        std::vector<unsigned char> answer(query.packet.begin(), query.packet.begin() + std::ptrdiff_t(end));
        answer[2] = 0x84 | (query.packet[2] & 0x01); // a reply, authoritative, recursion as asked
        answer[3] = known ? 0x80 : 0x83;             // recursion available; NXDOMAIN when unknown
        answer[6] = answer[8] = answer[10] = answer[7] = answer[9] = answer[11] = 0;
        if (known && (type == 1 || type == 28)) {
            answer[7] = 1;
            const std::vector<unsigned char> v4{127, 0, 0, 1};
            std::vector<unsigned char> v6(16, 0);
            v6[15] = 1;
            const std::vector<unsigned char>& data = type == 1 ? v4 : v6;
            const unsigned char record[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(type),       0, 1, 0, 0,
                                            0,    60,   0, static_cast<unsigned char>(data.size())};
            answer.insert(answer.end(), std::begin(record), std::end(record));
            answer.insert(answer.end(), data.begin(), data.end());
        }
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
                 query.fromLength);
    }

    const std::chrono::milliseconds giveUpAfter;
    int fd = -1;
    bool bound = false;
    std::atomic<bool> running{true};
    std::atomic<bool> answering{false};
    std::mutex mutex;
    std::vector<std::string> names;
    std::thread thread;
};

// The longest pause of the GUI thread's event loop while it runs: a 10 ms timer notes the gaps
// between its ticks.
class LoopPauses {
public:
    LoopPauses() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            if (clock.isValid())
                longest = std::max(longest, clock.restart());
            else
                clock.start();
        });
        timer.start();
    }
    // The longest pause so far, the time since the last tick included.
    qint64 longestMs() const { return std::max(longest, clock.isValid() ? clock.elapsed() : 0); }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

// The local ports of the internet sockets this process holds (UDP and TCP, IPv4 and IPv6), but
// the test name server's port 53: the SIP stack's transports and lookups.
std::vector<int> sipStackPorts() {
    QSet<QByteArray> inodes; // of the sockets among this process's descriptors
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& name : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t size =
            ::readlink(QFile::encodeName(descriptors.filePath(name)).constData(), target, sizeof target - 1);
        const QByteArray link(target, size > 0 ? size : 0);
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    std::vector<int> ports;
    for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
        QFile file(QStringLiteral("/proc/self/net/") + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the column names
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            // sl local_address rem_address st queues timer retransmits uid timeout inode ...
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 10 || !inodes.contains(fields.at(9)))
                continue;
            const int port = fields.at(1).mid(fields.at(1).lastIndexOf(':') + 1).toInt(nullptr, 16);
            if (port != 53)
                ports.push_back(port);
        }
    }
    return ports;
}

QJsonObject payload(const QString& extension, const QString& password) {
    return QJsonObject{{QStringLiteral("access_token"), QStringLiteral("a1")},
                       {QStringLiteral("preferences"), QJsonObject()},
                       {QStringLiteral("linuxSipUser"), extension},
                       {QStringLiteral("linuxSipPassword"), password}};
}

// The registrar's delay before it answers a REGISTER with credentials, in ms.
class MainWindowDnsTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Only inside the private mount namespace of tools/run-isolated.sh: a test that cannot
        // put its own name server in place fails, it never passes without having tried.
        ASSERT_EQ(qEnvironmentVariable("KALTO_ISOLATED"), QStringLiteral("1"))
            << "run this test through tools/run-isolated.sh";
        ASSERT_TRUE(work.isValid());
        QFile resolver(work.filePath(QStringLiteral("resolv.conf")));
        ASSERT_TRUE(resolver.open(QIODevice::WriteOnly));
        resolver.write("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
        resolver.close();
        ASSERT_EQ(::mount(QFile::encodeName(resolver.fileName()).constData(), "/etc/resolv.conf", nullptr,
                          MS_BIND, nullptr),
                  0)
            << "bind-mount resolv.conf: " << std::strerror(errno);
        resolverMounted = true;
        ASSERT_TRUE(nameServer.listening()) << "cannot listen on 127.0.0.1:53";
        QSettings().clear();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        kamailio = std::make_unique<Kamailio>(KamailioOptions{.registerDelayMs = GetParam()});
    }

    void TearDown() override {
        window.reset();
        nameServer.answer();
        kamailio.reset();
        if (resolverMounted)
            ::umount2("/etc/resolv.conf", MNT_DETACH);
    }

    QPushButton* button(const QString& text) {
        for (QPushButton* candidate : window->findChildren<QPushButton*>())
            if (candidate->text() == text)
                return candidate;
        return nullptr;
    }

    // How long a click takes to return, in ms.
    qint64 timedClick(const QString& text) {
        QPushButton* target = button(text);
        if (target == nullptr) {
            ADD_FAILURE() << "no button " << text.toStdString();
            return -1;
        }
        QElapsedTimer clock;
        clock.start();
        target->click();
        return clock.elapsed();
    }

    QTemporaryDir work;
    bool resolverMounted = false;
    // Long enough for every step below on a loaded machine, short enough to end a frozen run.
    HoldingNameServer nameServer{12s};
    std::unique_ptr<Kamailio> kamailio;
    std::unique_ptr<MainWindow> window;
};

TEST_P(MainWindowDnsTest, AnUnansweredNameLookupNeverFreezesTheWindow) {
    window = std::make_unique<MainWindow>(true);
    MainWindowCallProbe probe(*window);
    probe.onTrayBalloon([](const QString&, const QString&) {});
    probe.sessionClient().session = payload(QStringLiteral("1001"), QStringLiteral("pw1001"));
    emit probe.sessionClient().ready(probe.sessionClient().session);
    // The SIP thread is now inside the engine's start, waiting for the SIP host's address.
    ASSERT_TRUE(QTest::qWaitFor([&] { return nameServer.queriesFor(build::kSipHost) > 0; }, 10000));
    const std::size_t mark = kamailio->messages().size();
    // Its lookup holds a socket meanwhile: the end below must see every such socket closed.
    ASSERT_FALSE(sipStackPorts().empty());

    LoopPauses pauses;
    QTest::qWait(50);
    EXPECT_LT(timedClick(QStringLiteral("Sair da conta")), 1000);
    EXPECT_EQ(probe.status()->text(), QStringLiteral("Sessão encerrada."));
    EXPECT_TRUE(probe.signInButton()->isEnabled());
    EXPECT_LT(timedClick(QStringLiteral("Entrar na Kalto")), 1000);
    QTest::qWait(200);
    EXPECT_LT(pauses.longestMs(), 1000);

    // Quitting ends the event loop within a few seconds although the SIP thread still waits.
    QAction* quitAction = probe.tray()->contextMenu()->actions().at(1);
    QTimer::singleShot(0, quitAction, &QAction::trigger);
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, &fallback, [] { QCoreApplication::exit(7); });
    fallback.start(10000);
    QElapsedTimer quitClock;
    quitClock.start();
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_LT(quitClock.elapsed(), 5000);
    EXPECT_LT(pauses.longestMs(), 1000);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(nameServer.answered()) << "the name server gave up waiting: the window was frozen";

    // The window goes without waiting for the SIP thread any longer.
    QElapsedTimer destroyClock;
    destroyClock.start();
    window.reset();
    EXPECT_LT(destroyClock.elapsed(), 1000);

    // Once the name answers, the start that waited for it goes on and the stops queued behind it
    // end the engine: its sockets close and Kamailio keeps no binding of the extension. Whether
    // the start's REGISTER got its authenticated retry through before a stop overtook it is a race
    // that the user never sees, and it is left open here.
    nameServer.answer();
    const bool closed = QTest::qWaitFor([] { return sipStackPorts().empty(); }, 20000);
    ASSERT_TRUE(closed) << "the SIP stack still holds ports after its stops:"
                        << ::testing::PrintToString(sipStackPorts()) << "\n"
                        << kamailio->logText()
                        << kalto::test::processStacks(QCoreApplication::applicationPid()).toStdString();
    // Nothing in flight any more: every REGISTER that reached Kamailio has its final answer (by
    // sequence number, as a retransmission repeats both).
    const auto everyRegisterAnswered = [&] {
        const std::vector<SipLogEntry> log = kamailio->messages();
        std::set<std::string> asked;
        std::set<std::string> answered;
        for (std::size_t i = mark; i < log.size(); ++i) {
            const SipLogEntry& m = log[i];
            if (m.method == "REGISTER" && m.isRequest() && m.fromUser == "1001")
                asked.insert(m.cseq);
            else if (m.method == "REGISTER" && m.isReply() && m.status >= 200 && m.toUser == "1001")
                answered.insert(m.cseq);
        }
        return std::includes(answered.begin(), answered.end(), asked.begin(), asked.end());
    };
    EXPECT_TRUE(QTest::qWaitFor(everyRegisterAnswered, 5000)) << kamailio->logText();
    EXPECT_TRUE(kamailio->contacts("1001").empty()) << "the binding outlived the engine\n"
                                                    << kamailio->logText();
}

INSTANTIATE_TEST_SUITE_P(Registrars, MainWindowDnsTest, ::testing::Values(0, 3000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "Prompt" : "Slow");
                         });

} // namespace
} // namespace kalto::linux_app
