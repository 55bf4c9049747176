/*
 * Starts and drives real SIP programs as local test peers: a Kamailio proxy configured from a
 * template, baresip user agents steered over their ctrl_tcp socket, and SIPp scenarios. Each peer
 * gets its own temporary directory for config, certificates and logs. It spawns its program with
 * output appended to a log file, then polls until the program is ready or throws with the log's
 * tail. On destruction it stops the program with SIGTERM and then SIGKILL. freePort hands out port
 * blocks that bind on loopback for UDP and TCP in both families. Kamailio's KSIPLOG lines become
 * SipLogEntry records. baresip replies and events arrive on a reader thread and are shared with
 * callers under one mutex.
 */
#include "sip_peers.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kalto::testpeers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A missing or unreadable file yields an empty string rather than an error. Callers such as the
// Kamailio constructor check for emptiness themselves.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The check comes after close, so a failed final flush counts too. Otherwise a peer could
    // start with a truncated config.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Keeps only the last `bytes` bytes, so exception messages quote the most recent log output
// without flooding the test report.
std::string tail(const std::string& text, std::size_t bytes = 4000) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Starts argv[0] (looked up in PATH) with stdin from /dev/null and stdout+stderr appended to
// `logPath`; `env` entries ("NAME=value") replace or extend the inherited environment.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so no peer can block reading the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The dup2 action must follow the open: fd 2 becomes a copy of the log descriptor, so stdout
    // and stderr interleave in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    std::vector<std::string> environment;
    // Drops each inherited entry whose name matches an override, then appends every override. For
    // example, env {"HOME=/d"} removes the inherited HOME and adds HOME=/d at the end. An entry
    // without '=' is compared by its whole text.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& own : env)
            replaced = replaced || own.substr(0, own.find('=')) == name;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    // The pointer arrays borrow the strings' buffers, so argv and environment must stay alive
    // through the spawn call. Both arrays end with the null pointer that posix_spawnp requires.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Returns the exit status when the process has ended (and reaps it), nullopt while it runs.
std::optional<int> exited(pid_t pid) {
    int status = 0;
    // WNOHANG makes this a poll: 0 means the child still runs. A waitpid error, such as a pid
    // already reaped, is reported as -1. A death by signal becomes 128 plus the signal number, so
    // SIGKILL gives 137.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0)
        return std::nullopt;
    if (r < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::optional<int> waitExit(pid_t pid, Timeout timeout) {
    // The process is checked before the deadline, so even a zero timeout reports a process that
    // has already ended. Polling every 5 ms, rather than blocking, keeps the deadline.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto status = exited(pid))
            return status;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// SIGTERM, a bounded wait, then SIGKILL; always reaps.
void stopProcess(pid_t pid, Timeout grace = 3s) {
    // Non-positive pids mark peers never started or already stopped, so stopping is repeatable.
    // kill with 0 or -1 would signal a process group or every process.
    if (pid <= 0)
        return;
    // A process that already ended has just been reaped here, so no signal is sent to its pid
    // afterwards.
    if (exited(pid))
        return;
    kill(pid, SIGTERM);
    if (waitExit(pid, grace))
        return;
    kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this blocking wait always returns and the child is reaped.
    waitpid(pid, &status, 0);
}

// Runs a short command to its end and returns its exit status and output (-1 on timeout).
std::pair<int, std::string> runCommand(const std::vector<std::string>& argv, const std::string& dir,
                                       Timeout timeout = 5s) {
    // The pid and a process-wide atomic counter give each output file a distinct name across
    // threads and across test processes sharing `dir`.
    static std::atomic<int> counter{0};
    const std::string out =
        dir + "/cmd-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".out";
    const pid_t pid = spawn(argv, out);
    auto status = waitExit(pid, timeout);
    // On timeout the command is killed and reaped. Its status becomes -1, but its partial output
    // is still returned.
    if (!status) {
        kill(pid, SIGKILL);
        int s = 0;
        waitpid(pid, &s, 0);
    }
    std::string text = readFile(out);
    // The output file is removed after reading, so `dir` does not collect one file per command.
    std::remove(out.c_str());
    return {status.value_or(-1), text};
}

// Binds one socket type and family on loopback and closes it at once. Success only means the port
// was free at that moment.
bool canBind(int type, int family, int port) {
    const int fd = socket(family, type, 0);
    if (fd < 0)
        return family == AF_INET6; // no IPv6 at all: nothing to collide with
    int on = 1;
    // IPV6_V6ONLY keeps the IPv6 probe from also claiming the IPv4 port, so each family is tested
    // on its own.
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        // EADDRNOTAVAIL means the IPv6 loopback address is absent. That counts as free, since
        // nothing can listen there to collide with.
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
    }
    close(fd);
    return ok;
}

bool portFree(int port) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
        for (int family : {AF_INET, AF_INET6})
            if (!canBind(type, family, port))
                return false;
    return true;
}

// A successful connect shows that a listener is accepting on that loopback port; the socket is
// closed straight away.
bool tcpConnects(IpFamily family, int port) {
    const int fd = socket(family == IpFamily::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc = -1;
    if (family == IpFamily::V4) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(fd);
    return rc == 0;
}

// Whether a UDP socket is bound to `port` on the loopback of that family (/proc/net/udp[6]).
bool udpBound(IpFamily family, int port) {
    // /proc/net/udp lists each local address as hex address:port; port 5060 ends in ":13C4", so
    // the last five characters are compared with ":%04X". The first line is a header and is
    // skipped. Any local address with that port matches, not only loopback.
    std::ifstream in(family == IpFamily::V4 ? "/proc/net/udp" : "/proc/net/udp6");
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0)
            return true;
    }
    return false;
}

// Keeps empty fields, so "a||b" gives three parts and "" gives one empty part. The fixed field
// positions in log lines depend on this.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos)
            return parts;
        start = pos + 1;
    }
}

std::optional<SipLogEntry> parseLogLine(const std::string& line) {
    // The marker may appear anywhere in the line, and anything before it is ignored. The 8 skips
    // the marker's own characters.
    const auto at = line.find("KSIPLOG|");
    if (at == std::string::npos)
        return std::nullopt;
    const auto f = split(line.substr(at + 8), '|');
    // At least 14 fields are needed because indexes up to 13 are read below. Shorter lines are
    // dropped rather than partly filled.
    if (f.size() < 14)
        return std::nullopt;
    SipLogEntry e;
    e.raw = line;
    // The first field decides the kind: "rpl" is a reply, and anything else is read as a request.
    if (f[0] == "rpl") {
        e.kind = SipLogEntry::Kind::Reply;
        e.status = std::atoi(f[1].c_str());
        e.reason = f[2];
        e.cseq = f[3];
        e.method = f[4];
        e.callId = f[5];
        e.local = f[10] == "1";
    } else {
        e.kind = SipLogEntry::Kind::Request;
        e.method = f[1];
        e.callId = f[2];
        e.cseq = f[3];
        e.requestUri = f[6];
        e.inDialog = f[9] == "1";
        e.local = f[10] == "1";
    }
    // Replies and requests share fields 10 to 13 but order the middle ones differently. from, to,
    // transport and source address are therefore picked at positions that depend on the kind.
    e.fromUser = f[f[0] == "rpl" ? 6 : 4];
    e.toUser = f[f[0] == "rpl" ? 7 : 5];
    e.transport = f[f[0] == "rpl" ? 8 : 7];
    e.sourceIp = f[f[0] == "rpl" ? 9 : 8];
    e.hasSdp = f[11] == "1";
    e.sdpDirection = f[12];
    e.sdpNullAddress = f[13] == "1";
    return e;
}

std::string sourceDir() {
    return KALTO_SIP_PEERS_DIR;
}

} // namespace

std::string transportName(Transport transport) {
    switch (transport) {
    case Transport::Udp:
        return "udp";
    case Transport::Tcp:
        return "tcp";
    case Transport::Tls:
        return "tls";
    }
    // Reached only for a value outside the enumerators, which falls back to udp.
    return "udp";
}

std::string loopbackAddress(IpFamily family) {
    return family == IpFamily::V4 ? "127.0.0.1" : "::1";
}

std::string loopbackHost(IpFamily family) {
    // IPv6 is bracketed so a port can follow, as in [::1]:5060. loopbackAddress gives the bare
    // form for options that take no port.
    return family == IpFamily::V4 ? "127.0.0.1" : "[::1]";
}

int freePort(int count) {
    static std::mutex mutex;
    // Start from a spot that depends on the pid, so separate test processes that do share a
    // network rarely try the same ports first.
    static int next = 20000 + static_cast<int>(getpid() % 400) * 100;
    std::lock_guard lock(mutex);
    // Each attempt takes the next `count` ports and advances past them whether or not they were
    // free. Blocks wrap to 20000 once one would pass 60000, and 2000 failed blocks throw. Example:
    // pid 1234 starts at 23400; freePort(2) checks 23400 and 23401, and the next call begins at
    // 23402.
    for (int attempts = 0; attempts < 2000; ++attempts) {
        if (next + count > 60000)
            next = 20000;
        const int first = next;
        next += count;
        bool ok = true;
        for (int p = first; ok && p < first + count; ++p)
            ok = portFree(p);
        if (ok)
            return first;
    }
    throw std::runtime_error("no free loopback ports");
}

// ---------------------------------------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
    // TMPDIR is used when set and non-empty. mkdtemp rewrites the six X's in place, which is why
    // the pattern is copied into a writable, null-terminated buffer.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Setting KALTO_KEEP_PEER_DIRS to any value keeps the directory, with its configs and logs,
    // for inspection after a run.
    if (std::getenv("KALTO_KEEP_PEER_DIRS")) {
        std::cerr << "kept " << path_ << "\n";
        return;
    }
    std::error_code ignored;
    // Removal errors are swallowed, since a destructor must not throw.
    fs::remove_all(path_, ignored);
}

// ---------------------------------------------------------------------------------------------

TestCertificates::TestCertificates(const std::string& dir, bool chainedToCa)
    : caFile_(dir + "/ca.pem"), certFile_(dir + "/server.pem"), keyFile_(dir + "/server.key") {
    // The paths above are only names; the script run here must create them, and a nonzero exit
    // throws with its output. --self-signed asks for a server certificate that does not chain to
    // the CA.
    std::vector<std::string> argv{KALTO_TEST_PKI_SCRIPT, dir};
    if (!chainedToCa)
        argv.push_back("--self-signed");
    auto [status, output] = runCommand(argv, dir, 20s);
    if (status != 0)
        throw std::runtime_error("the test certificates were not made: " + output);
}

// ---------------------------------------------------------------------------------------------

Kamailio::Kamailio(KamailioOptions options) : options_(std::move(options)) {
    // Each proxy has its own directory for config, log, control socket, pid file and certificates,
    // so parallel instances do not collide.
    dir_ = std::make_unique<TempDir>("kalto-kamailio");
    const std::string& dir = dir_->path();
    logFile_ = dir + "/kamailio.log";
    ctlSocket_ = dir + "/kamailio.ctl";
    // untrustedCertificate yields a self-signed server certificate that caFile does not vouch for.
    certificates_ = std::make_unique<TestCertificates>(dir, !options_.untrustedCertificate);

    // Users and static contacts become hash-table assignments in the @USERS@ slot. Values are
    // inserted as written, inside double quotes. With neither, a no-op assignment is inserted
    // instead of an empty string.
    std::string users;
    for (const auto& [user, password] : options_.users)
        users += "    $sht(users=>" + user + ") = \"" + password + "\";\n";
    for (const auto& [user, contact] : options_.staticContacts)
        users += "    $sht(contacts=>" + user + ") = \"" + contact + "\";\n";
    if (users.empty())
        users = "    $var(none) = 0;\n";

    std::string config = readFile(sourceDir() + "/kamailio.cfg");
    if (config.empty())
        throw std::runtime_error("cannot read " + sourceDir() + "/kamailio.cfg");
    // Replaces every occurrence and resumes after the inserted text, so a replacement that itself
    // contains the placeholder is not expanded again.
    auto replace = [&config](const std::string& what, const std::string& with) {
        for (auto pos = config.find(what); pos != std::string::npos;
             pos = config.find(what, pos + with.size()))
            config.replace(pos, what.size(), with);
    };
    // The placeholder includes its newline because each generated line ends with its own.
    replace("@USERS@\n", users);
    replace("@CTL_SOCKET@", "unix:" + ctlSocket_);
    replace("@TLS_CFG@", dir + "/tls.cfg");
    writeFile(dir + "/kamailio.cfg", config);
    // Both the server and the client TLS profile skip certificate verification and do not require
    // peer certificates.
    writeFile(dir + "/tls.cfg", "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                "require_certificate = no\nprivate_key = " +
                                    certificates_->keyFile() +
                                    "\ncertificate = " + certificates_->certificateFile() +
                                    "\n\n[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                    "require_certificate = no\n");

    // -DD and -E keep Kamailio in the foreground, logging to stderr, which spawn sends to the log
    // file. -m and -M set shared and private memory in MB. -Y, -P and -w keep runtime files in the
    // temporary directory.
    std::vector<std::string> argv{
        "kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E", "-m", "64", "-M", "8", "-Y",
        dir,        "-P", dir + "/kamailio.pid", "-w",  dir};
    // -A defines config preprocessor symbols. Delays go in microseconds, so registerDelayMs 250
    // becomes REGISTER_DELAY_US=250000.
    if (options_.tls)
        argv.insert(argv.end(), {"-A", "WITH_TLS"});
    if (options_.forbidWrongPassword)
        argv.insert(argv.end(), {"-A", "FORBID_WRONG_PASSWORD"});
    if (options_.unregisterDelayMs > 0)
        argv.insert(argv.end(),
                    {"-A", "UNREGISTER_DELAY_US=" + std::to_string(options_.unregisterDelayMs * 1000)});
    if (options_.registerDelayMs > 0)
        argv.insert(argv.end(),
                    {"-A", "REGISTER_DELAY_US=" + std::to_string(options_.registerDelayMs * 1000)});
    if (options_.inviteTimeoutMs > 0)
        argv.insert(argv.end(), {"-A", "INVITE_TIMEOUT_MS=" + std::to_string(options_.inviteTimeoutMs)});
    std::vector<IpFamily> families{IpFamily::V4};
    if (options_.ipv6)
        families.push_back(IpFamily::V6);
    // Each family listens on UDP and TCP at port and on TLS at tlsPort, all on its loopback
    // address.
    for (IpFamily family : families) {
        const std::string host = loopbackHost(family) + ":";
        argv.insert(argv.end(), {"-l", "udp:" + host + std::to_string(options_.port)});
        argv.insert(argv.end(), {"-l", "tcp:" + host + std::to_string(options_.port)});
        if (options_.tls)
            argv.insert(argv.end(), {"-l", "tls:" + host + std::to_string(options_.tlsPort)});
    }
    pid_ = spawn(argv, logFile_);

    // Ready means the control socket file exists and, for every family, UDP is bound and TCP (plus
    // TLS when enabled) accepts. The checks are polled every 5 ms for up to 10 s.
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        bool ready = fs::exists(ctlSocket_);
        for (IpFamily family : families) {
            ready = ready && udpBound(family, options_.port) && tcpConnects(family, options_.port);
            if (options_.tls)
                ready = ready && tcpConnects(family, options_.tlsPort);
        }
        if (ready)
            break;
        // pid_ is cleared before throwing because exited has already reaped the process.
        if (auto status = exited(pid_)) {
            pid_ = -1;
            throw std::runtime_error("kamailio exited with " + std::to_string(*status) + ":\n" +
                                     tail(logText()));
        }
        // The constructor throws, so the destructor will not run; the process is stopped here
        // instead.
        if (Clock::now() >= deadline) {
            stopProcess(pid_);
            pid_ = -1;
            throw std::runtime_error("kamailio did not bind its ports:\n" + tail(logText()));
        }
        std::this_thread::sleep_for(5ms);
    }
}

Kamailio::~Kamailio() {
    stop();
}

void Kamailio::stop() {
    // After this pid_ is -1, so a second call, including the one from the destructor, does
    // nothing.
    stopProcess(pid_);
    pid_ = -1;
}

const std::string& Kamailio::directory() const {
    return dir_->path();
}
const std::string& Kamailio::caFile() const {
    return certificates_->caFile();
}
const std::string& Kamailio::logFile() const {
    return logFile_;
}
std::string Kamailio::logText() const {
    return readFile(logFile_);
}

int Kamailio::port(Transport transport) const {
    // UDP and TCP share options_.port; only TLS has its own.
    return transport == Transport::Tls ? options_.tlsPort : options_.port;
}

std::string Kamailio::registrarUri(Transport transport, IpFamily family) const {
    // For example, TLS over IPv6 with tlsPort 5061 gives sip:[::1]:5061;transport=tls.
    return "sip:" + loopbackHost(family) + ":" + std::to_string(port(transport)) +
           ";transport=" + transportName(transport);
}

std::vector<SipLogEntry> Kamailio::messages() const {
    // Rereads and parses the whole log on each call. Lines without the marker, or with too few
    // fields, are skipped, so indexes count parsed entries only.
    std::vector<SipLogEntry> entries;
    std::istringstream log(logText());
    std::string line;
    while (std::getline(log, line))
        if (auto entry = parseLogLine(line))
            entries.push_back(std::move(*entry));
    return entries;
}

std::optional<SipLogEntry> Kamailio::waitMessage(const std::function<bool(const SipLogEntry&)>& match,
                                                 Timeout timeout, std::size_t after) const {
    // `after` is an index into messages(), so a test can skip entries logged before an action by
    // passing the earlier messages().size(). Each poll scans from that index, so the earliest
    // match wins.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto entries = messages();
        for (std::size_t i = after; i < entries.size(); ++i)
            if (match(entries[i]))
                return entries[i];
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> Kamailio::contacts(const std::string& user) const {
    // Asks the running Kamailio, through kamcmd on its control socket, for the user's location
    // records. It collects the text after each "Address:" with leading blanks trimmed. A nonzero
    // exit or a timeout gives an empty list.
    auto [status, output] = runCommand(
        {"kamcmd", "-s", "unix:" + ctlSocket_, "ul.lookup", "location", "s:" + user}, dir_->path(), 3s);
    std::vector<std::string> found;
    if (status != 0)
        return found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find("Address:");
        if (at != std::string::npos) {
            auto value = line.substr(at + 8);
            value.erase(0, value.find_first_not_of(" \t"));
            found.push_back(value);
        }
    }
    return found;
}

bool Kamailio::waitRegistered(const std::string& user, bool registered, Timeout timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The comparison holds exactly in the wanted state: some contact when `registered` is
        // true, none when it is false.
        if (contacts(user).empty() != registered)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// ---------------------------------------------------------------------------------------------

// The ctrl_tcp connection: a reader thread turns netstrings into replies and queued events.
struct Baresip::Control {
    int fd = -1;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Events not yet taken by waitEvent; history keeps every event regardless.
    std::deque<BaresipEvent> queue;
    std::vector<BaresipEvent> history;
    std::map<std::string, BaresipReply> replies; // by token
    // Replies without a token, handed to whichever command is waiting next.
    std::deque<BaresipReply> untokened;
    // Params of every CALL_DTMF_START event, concatenated in arrival order.
    std::string dtmf;
    bool closed = false;
    // Incremented under the mutex by command, so each request token is unique.
    int nextToken = 0;

    // Reads frames shaped length:payload followed by one trailing byte; "2:{}," is a two-byte
    // payload. A frame not yet fully received stays buffered for the next recv. On EOF or error,
    // the connection is marked closed and every waiter is woken.
    void run() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (;;) {
                const auto colon = buffer.find(':');
                if (colon == std::string::npos)
                    break;
                const std::size_t length = std::strtoul(buffer.substr(0, colon).c_str(), nullptr, 10);
                // Waits until the whole payload and its trailing byte have arrived.
                if (buffer.size() < colon + 1 + length + 1)
                    break;
                handle(buffer.substr(colon + 1, length));
                // Erases the length, the colon, the payload and the one trailing byte.
                buffer.erase(0, colon + 1 + length + 1);
            }
        }
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }

    void handle(const std::string& text) {
        // Parses without exceptions; malformed or non-object payloads are dropped.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object())
            return;
        auto str = [&json](const char* key) {
            auto it = json.find(key);
            return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::lock_guard lock(mutex);
        // A payload with "response" true is a command reply, filed by token. One with "event" true
        // is an event.
        if (json.value("response", false)) {
            BaresipReply reply{json.value("ok", false), str("data")};
            const std::string token = str("token");
            if (token.empty())
                untokened.push_back(reply);
            else
                replies[token] = reply;
        } else if (json.value("event", false)) {
            BaresipEvent event{str("type"),       str("param"), str("peeruri"), str("direction"), str("id"),
                               str("accountaor"), text};
            // Digits are gathered as events arrive, so receivedDtmf sees them even after waitEvent
            // has taken the events.
            if (event.type == "CALL_DTMF_START")
                dtmf += event.param;
            history.push_back(event);
            queue.push_back(std::move(event));
        }
        // Notifying after every handled payload lets command and waitEvent recheck their
        // predicates.
        changed.notify_all();
    }
};

namespace {

// Returns -1 while nothing listens yet, so the constructor can retry until baresip opens its
// control port.
int connectControl(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Baresip::Baresip(BaresipOptions options) : options_(std::move(options)) {
    // Defaults fill whatever was left empty: user 1001 gets password pw1001. The registrar is the
    // loopback host of the chosen family, on 5061 for TLS or 5060 otherwise.
    if (options_.password.empty())
        options_.password = "pw" + options_.user;
    if (options_.registrarHost.empty())
        options_.registrarHost = loopbackHost(options_.family);
    if (options_.registrarPort == 0)
        options_.registrarPort = options_.transport == Transport::Tls ? 5061 : 5060;

    dir_ = std::make_unique<TempDir>("kalto-baresip-" + options_.user);
    const std::string& dir = dir_->path();
    logFile_ = dir + "/baresip.log";
    fs::create_directories(dir + "/home");
    fs::create_directories(dir + "/config");
    // HOME will point at this directory, so ALSA's default playback device is the null plugin and
    // no sound card is needed.
    writeFile(dir + "/home/.asoundrc", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");

    // baresip listens on UDP and TCP at the SIP port and on TLS at the next one.
    sipPort_ = freePort(2);
    controlPort_ = freePort();
    // Ten consecutive ports, matching the rtp_ports range rtp..rtp+9 written below.
    const int rtp = freePort(10);

    std::string config;
    config += "poll_method epoll\n";
    config += "sip_listen " + loopbackHost(options_.family) + ":" + std::to_string(sipPort_) + "\n";
    // baresip skips loopback interfaces unless named, so the family is fixed here for SIP and media.
    config += "net_interface " + loopbackAddress(options_.family) + "\n";
    config += "dns_server 127.0.0.1:53\n";
    if (!options_.caFile.empty())
        config += "sip_cafile " + options_.caFile + "\n";
    // Calls carry a 440 Hz sine at 48 kHz stereo and play into the null ALSA device, so media
    // flows without hardware.
    config += "audio_player alsa,default\naudio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n";
    config += "rtp_ports " + std::to_string(rtp) + "-" + std::to_string(rtp + 9) + "\n";
    config += "call_max_calls " + std::to_string(options_.maxCalls) + "\n";
    config += "statmode_default off\n";
    config += "module_path /usr/lib/baresip/modules\n";
    // Only these modules load: G.711 codecs, the audio modules above, account and menu handling,
    // and the TCP control interface used below.
    for (const char* module : {"g711", "alsa", "ausine", "account", "menu", "ctrl_tcp"})
        config += std::string("module ") + module + ".so\n";
    config += "ctrl_tcp_listen 127.0.0.1:" + std::to_string(controlPort_) + "\n";
    writeFile(dir + "/config/config", config);

    const std::string transport = transportName(options_.transport);
    const std::string server = options_.registrarHost + ":" + std::to_string(options_.registrarPort);
    // Every request goes through the proxy with the account's transport, as a desk phone's would.
    std::string account = "<sip:" + options_.user + "@" + options_.registrarHost + ";transport=" + transport +
                          ">;auth_pass=" + options_.password +
                          ";answermode=" + (options_.answerMode == AnswerMode::Auto ? "auto" : "manual") +
                          ";outbound=\"sip:" + server + ";transport=" + transport + "\"" + ";regint=" +
                          std::to_string(options_.registerOnStart ? options_.registerIntervalSec : 0) +
                          ";medianat=;ptime=20\n";
    // No account at start: it is added over the control connection once that is up, so the
    // registration's events cannot happen before anyone listens.
    writeFile(dir + "/config/accounts", "");
    writeFile(dir + "/config/contacts", "");

    // Overriding HOME makes ALSA load the .asoundrc written above instead of the user's.
    pid_ = spawn({"baresip", "-f", dir + "/config"}, logFile_, {"HOME=" + dir + "/home"});

    // Events reach only connected clients.
    control_ = std::make_unique<Control>();
    const auto deadline = Clock::now() + 10s;
    // Retries every 5 ms for up to 10 s. An early exit or a timeout throws with the log tail, as
    // in the Kamailio constructor.
    while ((control_->fd = connectControl(controlPort_)) < 0) {
        if (auto status = exited(pid_)) {
            pid_ = -1;
            throw std::runtime_error("baresip exited with " + std::to_string(*status) + ":\n" +
                                     tail(logText()));
        }
        if (Clock::now() >= deadline) {
            stopProcess(pid_);
            pid_ = -1;
            throw std::runtime_error("baresip control port did not open:\n" + tail(logText()));
        }
        std::this_thread::sleep_for(5ms);
    }
    // The reader holds a raw pointer to Control. It stays valid because shutdown joins the thread
    // before control_ is destroyed.
    control_->reader = std::thread([c = control_.get()] { c->run(); });

    const auto added = command("uanew", account.substr(0, account.size() - 1), 5s);
    // The destructor does not run for a constructor that throws, so the process and reader are
    // stopped here first.
    if (!added.ok) {
        shutdown();
        throw std::runtime_error("baresip refused the account (" + added.data + "):\n" + tail(logText()));
    }
}

Baresip::~Baresip() {
    shutdown();
}

void Baresip::shutdown() {
    // Hangs up any call while baresip still runs. Shutting the socket down makes the reader's recv
    // return so the thread can be joined before the descriptor is closed. fd and pid are reset, so
    // a second call does nothing more.
    if (control_ && control_->fd >= 0) {
        if (pid_ > 0 && !exited(pid_)) {
            command("hangup", "", 1s);
        }
        ::shutdown(control_->fd, SHUT_RDWR);
        if (control_->reader.joinable())
            control_->reader.join();
        close(control_->fd);
        control_->fd = -1;
    }
    // baresip unregisters on SIGTERM: immediate with a registrar, retransmitted for long without one.
    stopProcess(pid_, 1s);
    pid_ = -1;
}

std::string Baresip::aor() const {
    return "sip:" + options_.user + "@" + options_.registrarHost;
}

const std::string& Baresip::logFile() const {
    return logFile_;
}
std::string Baresip::logText() const {
    return readFile(logFile_);
}

BaresipReply Baresip::command(const std::string& name, const std::string& params, Timeout timeout) {
    // Sends one JSON command with a fresh token and waits for the reply carrying that token. An
    // untokened reply is also taken as the answer. A timeout, a closed connection or a failed send
    // gives a default BaresipReply.
    std::string token;
    {
        std::lock_guard lock(control_->mutex);
        token = std::to_string(++control_->nextToken);
    }
    nlohmann::json json{{"command", name}, {"params", params}, {"token", token}};
    const std::string body = json.dump();
    // A 40-byte body goes out as "40:" + body + ",", the same frame shape that run parses on the
    // way back.
    const std::string frame = std::to_string(body.size()) + ":" + body + ",";
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process. Partial sends are continued.
        const ssize_t n = send(control_->fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return {};
        sent += static_cast<std::size_t>(n);
    }
    std::unique_lock lock(control_->mutex);
    BaresipReply reply;
    // The predicate runs under the mutex, so taking the reply out of the map cannot interleave
    // with the reader filing it.
    const bool got = control_->changed.wait_for(lock, timeout, [&] {
        if (auto it = control_->replies.find(token); it != control_->replies.end()) {
            reply = it->second;
            control_->replies.erase(it);
            return true;
        }
        if (!control_->untokened.empty()) {
            reply = control_->untokened.front();
            control_->untokened.pop_front();
            return true;
        }
        return control_->closed;
    });
    return got ? reply : BaresipReply{};
}

namespace {
std::string targetUri(const std::string& target, const BaresipOptions& options) {
    if (target.rfind("sip:", 0) == 0 || target.rfind("sips:", 0) == 0)
        return target;
    return "sip:" + target + "@" + options.registrarHost;
}
} // namespace

BaresipReply Baresip::dial(const std::string& target) {
    return command("dial", targetUri(target, options_));
}
BaresipReply Baresip::accept() {
    return command("accept");
}
BaresipReply Baresip::hangup() {
    return command("hangup");
}
BaresipReply Baresip::hold() {
    return command("hold");
}
BaresipReply Baresip::resume() {
    return command("resume");
}
BaresipReply Baresip::transfer(const std::string& target) {
    return command("transfer", targetUri(target, options_));
}
BaresipReply Baresip::sendDtmf(char digit) {
    // Sends one digit per command.
    return command("sndcode", std::string(1, digit));
}
BaresipReply Baresip::setAnswerMode(AnswerMode mode) {
    return command("answermode", mode == AnswerMode::Auto ? "auto" : "manual");
}
BaresipReply Baresip::listCalls() {
    return command("listcalls");
}

std::optional<BaresipEvent> Baresip::waitEvent(const std::string& type, Timeout timeout) {
    return waitEvent([&type](const BaresipEvent& e) { return e.type == type; }, timeout);
}

std::optional<BaresipEvent> Baresip::waitEvent(const std::function<bool(const BaresipEvent&)>& match,
                                               Timeout timeout) {
    // Takes the oldest queued event that matches and removes only that one. Earlier non-matching
    // events stay queued for later waits. Returns nullopt on timeout, or when the connection
    // closed without a match.
    std::unique_lock lock(control_->mutex);
    std::optional<BaresipEvent> found;
    control_->changed.wait_for(lock, timeout, [&] {
        for (auto it = control_->queue.begin(); it != control_->queue.end(); ++it) {
            if (match(*it)) {
                found = std::move(*it);
                control_->queue.erase(it);
                return true;
            }
        }
        return control_->closed;
    });
    return found;
}

std::vector<BaresipEvent> Baresip::history() const {
    std::lock_guard lock(control_->mutex);
    // Returns a copy taken under the mutex, including events already consumed by waitEvent.
    return control_->history;
}

void Baresip::clearEvents() {
    std::lock_guard lock(control_->mutex);
    // Clears only the pending queue; history and collected DTMF stay.
    control_->queue.clear();
}

std::string Baresip::receivedDtmf() const {
    std::lock_guard lock(control_->mutex);
    return control_->dtmf;
}

// ---------------------------------------------------------------------------------------------

Sipp::Sipp(SippOptions options) : options_(std::move(options)) {
    dir_ = std::make_unique<TempDir>("kalto-sipp");
    const std::string& dir = dir_->path();
    // The scenario text is written to a file because sipp reads it through -sf.
    writeFile(dir + "/scenario.xml", options_.scenarioXml);
    // A localPort of 0 means a free port is picked.
    localPort_ = options_.localPort ? options_.localPort : freePort();
    // u1, t1 and l1 are sipp's single-socket UDP, TCP and TLS modes.
    const char* mode = options_.transport == Transport::Udp   ? "u1"
                       : options_.transport == Transport::Tcp ? "t1"
                                                              : "l1";
    // -nostdin keeps sipp off the terminal, and -timeout 30s ends a stuck run on its own. The
    // message and error traces go to the files that output and waitReceived read.
    std::vector<std::string> argv{"sipp",
                                  "-sf",
                                  dir + "/scenario.xml",
                                  "-i",
                                  loopbackAddress(options_.family),
                                  "-p",
                                  std::to_string(localPort_),
                                  "-t",
                                  mode,
                                  "-m",
                                  std::to_string(options_.calls),
                                  "-nostdin",
                                  "-timeout",
                                  "30s",
                                  "-trace_err",
                                  "-error_file",
                                  dir + "/errors.log",
                                  "-trace_msg",
                                  "-message_file",
                                  dir + "/messages.log"};
    if (!options_.service.empty())
        argv.insert(argv.end(), {"-s", options_.service});
    if (!options_.authUser.empty())
        argv.insert(argv.end(), {"-au", options_.authUser, "-ap", options_.authPassword});
    argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    // The remote address is the positional argument, so it goes last, after any extra arguments.
    if (!options_.remote.empty())
        argv.push_back(options_.remote);
    pid_ = spawn(argv, dir + "/output.log");
}

Sipp::~Sipp() {
    // Stops sipp if it still runs. After wait has finished, pid_ is -1 and this does nothing.
    stopProcess(pid_, 1s);
}

std::string Sipp::contactUri(const std::string& user) const {
    return "sip:" + user + "@" + loopbackHost(options_.family) + ":" + std::to_string(localPort_) +
           ";transport=" + transportName(options_.transport);
}

int Sipp::wait(Timeout timeout) {
    // A known status is returned at once. On timeout sipp is stopped and status_ keeps its earlier
    // value. pid_ is cleared either way, so later calls return status_ directly.
    if (status_ >= 0 || pid_ <= 0)
        return status_;
    if (auto status = waitExit(pid_, timeout)) {
        status_ = *status;
    } else {
        stopProcess(pid_, 1s);
    }
    pid_ = -1;
    return status_;
}

std::string Sipp::output() const {
    const std::string& dir = dir_->path();
    // Combines sipp's console output and error trace with the last 8000 bytes of the message
    // trace, which can grow long.
    return readFile(dir + "/output.log") + readFile(dir + "/errors.log") + "\n--- messages\n" +
           tail(readFile(dir + "/messages.log"), 8000);
}

// Counts received messages in sipp's trace whose first line is a request of `method`; INVITE
// matches a body starting "INVITE sip:". Replies and other methods are skipped. The whole file is
// reread every 10 ms until `count` is reached or the deadline passes.
bool Sipp::waitReceived(const std::string& method, std::size_t count, Timeout timeout) const {
    const std::string header = "message received [";
    const std::string bodyStart = "bytes :\n\n";
    const std::string requestLine = method + " sip:";
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::string trace = readFile(dir_->path() + "/messages.log");
        std::size_t seen = 0;
        for (auto at = trace.find(header); at != std::string::npos; at = trace.find(header, at + 1)) {
            const auto body = trace.find(bodyStart, at);
            if (body != std::string::npos &&
                trace.compare(body + bodyStart.size(), requestLine.size(), requestLine) == 0)
                ++seen;
        }
        if (seen >= count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

int runSipp(SippOptions options, Timeout timeout) {
    // Runs one scenario to its end. On timeout wait has already stopped sipp, so the destructor
    // has nothing left to do.
    Sipp sipp(std::move(options));
    return sipp.wait(timeout);
}

} // namespace kalto::testpeers
