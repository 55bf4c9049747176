// The SIP worker on a thread of its own, as the window drives it: argument rules, operations
// without an engine, and the real engine against Kamailio (registrar and proxy) with a baresip
// remote phone. The SIP host name of the build points at the private loopback of the test
// (run-isolated.sh --hosts).

#include "SipWorker.h"

#include "DialText.h"
#include "SoftphoneEngine.h"
#include "kalto_build_config.h"
#include "sip_peers.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using kalto::linux_app::SipWorker;
namespace worker_arguments = kalto::linux_app::worker_arguments;
using namespace kalto::testpeers;
using namespace std::chrono_literals;

namespace {

constexpr int kIncoming = static_cast<int>(kalto::CallState::Incoming);
constexpr int kCalling = static_cast<int>(kalto::CallState::Calling);
constexpr int kConnected = static_cast<int>(kalto::CallState::Connected);
constexpr int kEnded = static_cast<int>(kalto::CallState::Ended);

const QStringList kOperations = {"Ligar",      "Atender", "Recusar",      "Desligar",
                                 "Mudo",       "Espera",  "DTMF",         "Transferir",
                                 "Reconectar", "Áudio",   "Dispositivos", "Selecionar áudio"};

// One signal of the worker as the GUI thread received it.
struct Event {
    enum Kind { Registration, CallState, Completed, Failed, AudioDevices };
    Kind kind;
    int number = 0; // registration: active; callState: state
    int code = 0;   // registration: SIP status
    QString text;   // callState: peer; completed, failed: operation
    QJsonArray devices;
    QString reason; // failed: what the engine said
};

// The worker moved to its own thread, with its signals recorded on the test's (GUI) thread,
// where they arrive queued as they do in the window.
class WorkerThread {
public:
    WorkerThread() {
        worker = new SipWorker;
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(worker, &SipWorker::registration, &receiver, [this](bool active, int code) {
            record({Event::Registration, active ? 1 : 0, code, {}, {}});
        });
        QObject::connect(worker, &SipWorker::callState, &receiver, [this](int state, const QString& peer) {
            record({Event::CallState, state, 0, peer, {}});
        });
        QObject::connect(worker, &SipWorker::completed, &receiver, [this](const QString& operation) {
            record({Event::Completed, 0, 0, operation, {}});
        });
        QObject::connect(worker, &SipWorker::failed, &receiver,
                         [this](const QString& operation, const QString& reason) {
                             record({Event::Failed, 0, 0, operation, {}, reason});
                         });
        QObject::connect(worker, &SipWorker::audioDevices, &receiver, [this](const QJsonArray& devices) {
            record({Event::AudioDevices, 0, 0, {}, devices});
        });
        thread.setObjectName(QStringLiteral("sip"));
        thread.start();
    }

    ~WorkerThread() {
        stop();
        thread.quit();
        thread.wait();
    }

    void start(const QString& user, const QString& password, const QString& transport) {
        QMetaObject::invokeMethod(
            worker, [w = worker, user, password, transport] { w->start(user, password, transport); });
    }
    void perform(const QString& operation, const QString& argument = QString()) {
        QMetaObject::invokeMethod(worker,
                                  [w = worker, operation, argument] { w->perform(operation, argument); });
    }
    // Blocking, as the window stops the worker.
    void stop() {
        QMetaObject::invokeMethod(
            worker, [w = worker] { w->stop(); }, Qt::BlockingQueuedConnection);
    }

    // Waits until an event after `from` matches; its index, or -1 after the time-out.
    int waitFor(const std::function<bool(const Event&)>& match, std::size_t from = 0, int timeoutMs = 8000) {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (std::size_t i = from; i < events.size(); ++i) {
                if (match(events[i]))
                    return static_cast<int>(i);
            }
            if (deadline.hasExpired())
                return -1;
            QEventLoop loop;
            waiting = &loop;
            QTimer::singleShot(deadline.remainingTime(), &loop, &QEventLoop::quit);
            loop.exec();
            waiting = nullptr;
        }
    }
    int waitCompleted(const QString& operation, std::size_t from = 0) {
        return waitFor([&](const Event& e) { return e.kind == Event::Completed && e.text == operation; },
                       from);
    }
    int waitFailed(const QString& operation, std::size_t from = 0) {
        return waitFor([&](const Event& e) { return e.kind == Event::Failed && e.text == operation; }, from);
    }
    // The outcome of one operation: its completed or failed, whichever comes first.
    int waitOutcome(const QString& operation, std::size_t from = 0) {
        return waitFor(
            [&](const Event& e) {
                return (e.kind == Event::Completed || e.kind == Event::Failed) && e.text == operation;
            },
            from);
    }
    int waitCallState(int state, std::size_t from = 0) {
        return waitFor([state](const Event& e) { return e.kind == Event::CallState && e.number == state; },
                       from);
    }
    int waitRegistration(bool active, std::size_t from = 0) {
        return waitFor(
            [active](const Event& e) {
                return e.kind == Event::Registration && e.number == (active ? 1 : 0);
            },
            from);
    }
    // Lets queued signals arrive: a failed operation after stop() is queued, not yet recorded.
    void settle() {
        perform(QStringLiteral("marca"));
        waitFailed(QStringLiteral("marca"), events.size());
    }
    int count(Event::Kind kind, std::size_t from = 0) const {
        int n = 0;
        for (std::size_t i = from; i < events.size(); ++i)
            n += events[i].kind == kind ? 1 : 0;
        return n;
    }

    std::vector<Event> events;

private:
    void record(Event event) {
        events.push_back(std::move(event));
        if (waiting)
            waiting->quit();
    }

    QThread thread;
    SipWorker* worker = nullptr;
    QObject receiver;
    QEventLoop* waiting = nullptr;
};

} // namespace

// ---- argument rules -----------------------------------------------------------------------

TEST(WorkerArguments, CallTargetFollowsTheDialRule) {
    EXPECT_EQ(worker_arguments::callTarget(QStringLiteral("tel:+55 (11) 3456-7890")),
              QStringLiteral("+551134567890"));
    EXPECT_EQ(worker_arguments::callTarget(QStringLiteral("*123#")), QStringLiteral("*123#"));
    EXPECT_EQ(worker_arguments::callTarget(QStringLiteral("TEL:1002")), QString());
    EXPECT_EQ(worker_arguments::callTarget(QString(26, QLatin1Char('1'))), QString());
    EXPECT_EQ(worker_arguments::callTarget(QString(25, QLatin1Char('1'))), QString(25, QLatin1Char('1')));
    EXPECT_EQ(worker_arguments::callTarget(QStringLiteral("1002@evil.example")), QString());
}

TEST(WorkerArguments, Dtmf) {
    for (const char* digits : {"1", "#", "*", "0123456789*#", "55"})
        EXPECT_TRUE(worker_arguments::isDtmf(QString::fromLatin1(digits))) << digits;
    for (const char* digits : {"", "1 2", "A", "12\n", "+1", "1,2", " 1"})
        EXPECT_FALSE(worker_arguments::isDtmf(QString::fromLatin1(digits))) << digits;
}

TEST(WorkerArguments, AudioSelection) {
    struct Row {
        const char* argument;
        bool valid;
        int capture;
        int playback;
    };
    const Row rows[] = {
        {"-1,-2", true, -1, -2}, {"0,1", true, 0, 1},
        {"3,-1", true, 3, -1},   {"-1,-1", true, -1, -1},
        {"0", false, 0, 0},      {"1,2,3", false, 0, 0},
        {"1,", false, 0, 0},     {",1", false, 0, 0},
        {"", false, 0, 0},       {"-2,-2", false, 0, 0},
        {"0,-3", false, 0, 0},   {"a,1", false, 0, 0},
        {"1.5,1", false, 0, 0},  {"2147483648,0", false, 0, 0},
        {"0x1,0", false, 0, 0},  {"2147483647,0", true, 2147483647, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        int capture = 99;
        int playback = 99;
        ASSERT_EQ(worker_arguments::audioSelection(QString::fromLatin1(row.argument), capture, playback),
                  row.valid);
        if (row.valid) {
            EXPECT_EQ(capture, row.capture);
            EXPECT_EQ(playback, row.playback);
        }
    }
}

// ---- without an engine ---------------------------------------------------------------------

TEST(SipWorkerWithoutEngine, EveryOperationFailsAtOnce) {
    WorkerThread sip;
    for (const QString& operation : kOperations + QStringList{QStringLiteral("Desconhecida")})
        sip.perform(operation, QStringLiteral("1"));
    ASSERT_GE(sip.waitFailed(QStringLiteral("Desconhecida")), 0);
    ASSERT_EQ(sip.events.size(), static_cast<std::size_t>(kOperations.size() + 1));
    for (int i = 0; i < kOperations.size(); ++i) {
        EXPECT_EQ(sip.events[i].kind, Event::Failed);
        EXPECT_EQ(sip.events[i].text, kOperations[i]);
    }
}

TEST(SipWorkerWithoutEngine, StopWithoutEngineDoesNothing) {
    WorkerThread sip;
    sip.stop();
    sip.stop();
    sip.settle();
    EXPECT_EQ(sip.events.size(), 1u); // only the marker's failure
}

// The failure says what the engine said: not the same as refused credentials.
TEST(SipWorkerWithoutEngine, BadTransportFailsTheStartWithTheEnginesReasonAndLeavesNoEngine) {
    WorkerThread sip;
    sip.start(QStringLiteral("1001"), QStringLiteral("pw1001"), QStringLiteral("SCTP"));
    const int failure = sip.waitFailed(QStringLiteral("registro SIP"));
    ASSERT_GE(failure, 0);
    EXPECT_EQ(sip.events[failure].reason, QStringLiteral("Transporte SIP inválido."));
    sip.perform(QStringLiteral("Reconectar"));
    ASSERT_GE(sip.waitFailed(QStringLiteral("Reconectar")), 0);
    EXPECT_EQ(sip.count(Event::Completed), 0);
    EXPECT_EQ(sip.count(Event::AudioDevices), 0);
}

// A failure of the stack itself (an extension that makes no valid SIP address) reads as the
// stack's reason, without where its source was built.
TEST(SipWorkerWithoutEngine, AStackFailureOfTheStartGivesItsReasonWithoutASourcePath) {
    WorkerThread sip;
    sip.start(QStringLiteral("10>01"), QStringLiteral("pw1001"), QStringLiteral("UDP"));
    const int failure = sip.waitFailed(QStringLiteral("registro SIP"));
    ASSERT_GE(failure, 0);
    const QString reason = sip.events[failure].reason;
    EXPECT_TRUE(reason.contains(QStringLiteral("PJSIP_EINVALIDURI"))) << reason.toStdString();
    EXPECT_FALSE(reason.contains(QStringLiteral(".cpp"))) << reason.toStdString();
    EXPECT_FALSE(reason.contains(QLatin1Char('['))) << reason.toStdString();
}

// ---- with the real engine, Kamailio and a remote phone ------------------------------------

class SipWorkerWithPeers : public testing::Test {
protected:
    void SetUp() override {
        // Outside its isolated run this cannot work; it fails there rather than passing unseen.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("KALTO_ISOLATED"))
            << "needs its own loopback with the SIP host mapped to it: run through ctest "
               "(tools/run-isolated.sh --hosts "
            << kalto::build::kSipHost << ")";
        kamailio = std::make_unique<Kamailio>(KamailioOptions{.tls = false});
        phone = std::make_unique<Baresip>(BaresipOptions{.user = "1002"});
        ASSERT_TRUE(phone->waitEvent("REGISTER_OK")) << phone->logText() << kamailio->logText();
    }

    // Starts 1001 over UDP and waits for its registration and the device list.
    void startRegistered(std::size_t from = 0) {
        sip.start(QStringLiteral("1001"), QStringLiteral("pw1001"), QStringLiteral("UDP"));
        ASSERT_GE(sip.waitRegistration(true, from), 0) << kamailio->logText();
        ASSERT_GE(sip.waitCompleted(QStringLiteral("Dispositivos"), from), 0);
        ASSERT_TRUE(kamailio->waitRegistered("1001")) << kamailio->logText();
    }

    // After each answer to an offer of several codecs, the stack sends a re-INVITE of its own to
    // settle on one; a re-INVITE or DTMF sent meanwhile collides with it or is lost while the
    // streams restart. Waits (bounded) for the second answered INVITE after `after` and its ACK,
    // which the stack sends once it has taken the answer in.
    void waitRenegotiated(std::size_t after) const {
        const auto answered = [](const SipLogEntry& m) {
            return m.isReply() && m.method == "INVITE" && m.status == 200;
        };
        const auto initial = kamailio->waitMessage(answered, 5s, after);
        if (!initial)
            return;
        const std::vector<SipLogEntry> messages = kamailio->messages();
        std::size_t first = after;
        while (first < messages.size() &&
               !(answered(messages[first]) && messages[first].cseq == initial->cseq))
            ++first;
        const auto second = kamailio->waitMessage(answered, 5s, first + 1);
        const std::string cseq = second ? second->cseq : initial->cseq;
        kamailio->waitMessage(
            [&cseq](const SipLogEntry& m) { return m.isRequest() && m.method == "ACK" && m.cseq == cseq; },
            5s, first);
    }

    bool kamailioSawInvite(std::size_t after) const {
        const std::vector<SipLogEntry> messages = kamailio->messages();
        for (std::size_t i = after; i < messages.size(); ++i) {
            if (messages[i].isRequest() && messages[i].method == "INVITE")
                return true;
        }
        return false;
    }

    std::unique_ptr<Kamailio> kamailio;
    std::unique_ptr<Baresip> phone;
    WorkerThread sip; // declared last: stopped before the peers go
};

TEST_F(SipWorkerWithPeers, StartRegistersAndPublishesTheDevices) {
    startRegistered();
    const int registered = sip.waitRegistration(true);
    EXPECT_EQ(sip.events[registered].code, 200);
    EXPECT_EQ(sip.count(Event::Failed), 0);

    // The device list comes before its completion, once per start.
    const int list = sip.waitFor([](const Event& e) { return e.kind == Event::AudioDevices; });
    ASSERT_GE(list, 0);
    EXPECT_LT(list, sip.waitCompleted(QStringLiteral("Dispositivos")));
    const QJsonArray devices = sip.events[list].devices;
    ASSERT_FALSE(devices.isEmpty());
    bool nullDevice = false;
    for (int i = 0; i < devices.size(); ++i) {
        const QJsonObject device = devices[i].toObject();
        EXPECT_EQ(device.keys(), (QStringList{"id", "input", "name", "output"}));
        EXPECT_EQ(device.value(QStringLiteral("id")).toInt(-1), i);
        EXPECT_GE(device.value(QStringLiteral("input")).toInt(-1), 0);
        EXPECT_GE(device.value(QStringLiteral("output")).toInt(-1), 0);
        // The isolated run's ALSA "default" leads to its private PipeWire null sink and source.
        if (device.value(QStringLiteral("name")).toString() == QStringLiteral("default"))
            nullDevice = device.value(QStringLiteral("input")).toInt() > 0 &&
                         device.value(QStringLiteral("output")).toInt() > 0;
    }
    EXPECT_TRUE(nullDevice) << QJsonDocument(devices).toJson().toStdString();

    // Asked again, the list comes again; the system's default devices can be chosen.
    std::size_t mark = sip.events.size();
    sip.perform(QStringLiteral("Dispositivos"));
    ASSERT_GE(sip.waitCompleted(QStringLiteral("Dispositivos"), mark), 0);
    EXPECT_EQ(sip.count(Event::AudioDevices, mark), 1);
    sip.perform(QStringLiteral("Selecionar áudio"), QStringLiteral("-1,-2"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Selecionar áudio"), mark), 0);
    sip.perform(QStringLiteral("Áudio"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Áudio"), mark), 0);
    sip.perform(QStringLiteral("Reconectar"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Reconectar"), mark), 0);
    EXPECT_GE(sip.waitRegistration(true, mark), 0);
    EXPECT_EQ(sip.count(Event::Failed, mark), 0);
}

TEST_F(SipWorkerWithPeers, OutgoingCallWithControls) {
    startRegistered();
    std::size_t mark = sip.events.size();
    std::size_t sipMark = kamailio->messages().size();
    sip.perform(QStringLiteral("Ligar"), QStringLiteral("tel:10-02"));
    const int completed = sip.waitCompleted(QStringLiteral("Ligar"), mark);
    ASSERT_GE(completed, 0);
    // makeCall reports Calling with the dialled URI itself, before the operation completes (the
    // stack may have reported its own Calling already).
    const int calling = sip.waitFor(
        [](const Event& e) {
            return e.kind == Event::CallState && e.text.startsWith(QStringLiteral("Chamando "));
        },
        mark);
    ASSERT_GE(calling, 0);
    EXPECT_EQ(sip.events[calling].number, kCalling);
    EXPECT_LT(calling, completed);
    EXPECT_EQ(sip.events[calling].text,
              QStringLiteral("Chamando sip:1002@") + QLatin1String(kalto::build::kSipHost));
    ASSERT_TRUE(phone->waitEvent("CALL_ESTABLISHED")) << phone->logText();
    ASSERT_GE(sip.waitCallState(kConnected, mark), 0);

    // A second call while one exists is refused by the engine.
    sip.perform(QStringLiteral("Ligar"), QStringLiteral("1003"));
    EXPECT_GE(sip.waitFailed(QStringLiteral("Ligar"), mark), 0);

    waitRenegotiated(sipMark);
    // Only the hand-over to the engine is checked: the digits then travel in RTP paced by the
    // audio clock, which on a loaded machine with the null device does not keep time.
    sip.perform(QStringLiteral("DTMF"), QStringLiteral("1#"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("DTMF"), mark), 0);

    sip.perform(QStringLiteral("Mudo"), QStringLiteral("1"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Mudo"), mark), 0);
    std::size_t again = sip.events.size();
    sip.perform(QStringLiteral("Mudo"), QStringLiteral("0"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Mudo"), again), 0);

    // Hold and resume are re-INVITEs from this side.
    for (const char* argument : {"1", "0"}) {
        sipMark = kamailio->messages().size();
        again = sip.events.size();
        sip.perform(QStringLiteral("Espera"), QString::fromLatin1(argument));
        EXPECT_GE(sip.waitCompleted(QStringLiteral("Espera"), again), 0);
        const auto reinvite = kamailio->waitMessage(
            [](const SipLogEntry& m) { return m.isRequest() && m.method == "INVITE" && m.inDialog; }, 5s,
            sipMark);
        ASSERT_TRUE(reinvite) << kamailio->logText();
        EXPECT_EQ(reinvite->fromUser, "1001");
        if (argument == std::string("1")) {
            EXPECT_EQ(reinvite->sdpDirection, "sendonly");
        } else {
            EXPECT_TRUE(reinvite->sdpDirection == "sendrecv" || reinvite->sdpDirection.empty())
                << reinvite->raw;
        }
        waitRenegotiated(sipMark);
    }

    sip.perform(QStringLiteral("Desligar"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Desligar"), mark), 0);
    EXPECT_GE(sip.waitCallState(kEnded, mark), 0);
    EXPECT_TRUE(phone->waitEvent("CALL_CLOSED"));
    EXPECT_EQ(sip.count(Event::Failed, mark), 1); // only the refused second call
}

TEST_F(SipWorkerWithPeers, IncomingCallAnsweredThenOneRejected) {
    startRegistered();
    std::size_t mark = sip.events.size();
    ASSERT_TRUE(phone->dial("1001").ok);
    const int incoming = sip.waitCallState(kIncoming, mark);
    ASSERT_GE(incoming, 0) << kamailio->logText();
    EXPECT_EQ(kalto::linux_app::callerLabel(sip.events[incoming].text), QStringLiteral("1002"))
        << sip.events[incoming].text.toStdString();
    sip.perform(QStringLiteral("Atender"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Atender"), mark), 0);
    ASSERT_GE(sip.waitCallState(kConnected, mark), 0);
    ASSERT_TRUE(phone->waitEvent("CALL_ESTABLISHED"));
    ASSERT_TRUE(phone->hangup().ok);
    ASSERT_GE(sip.waitCallState(kEnded, mark), 0);
    ASSERT_TRUE(phone->waitEvent("CALL_CLOSED"));

    mark = sip.events.size();
    ASSERT_TRUE(phone->dial("1001").ok);
    ASSERT_GE(sip.waitCallState(kIncoming, mark), 0);
    sip.perform(QStringLiteral("Recusar"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Recusar"), mark), 0);
    const auto closed = phone->waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->param.find("603"), std::string::npos) << closed->json;
    EXPECT_EQ(sip.count(Event::Failed, mark), 0);
}

TEST_F(SipWorkerWithPeers, RefusedArgumentsNeverReachTheEngine) {
    startRegistered();
    const std::size_t mark = sip.events.size();
    const std::size_t sipMark = kamailio->messages().size();
    const std::vector<std::pair<QString, QString>> refused = {
        {"Ligar", "TEL:1002"},
        {"Ligar", "12345678901234567890123456"},
        {"Ligar", "sip:1002@127.0.0.1"},
        {"Ligar", ""},
        {"Transferir", "1002 ext"},
        {"Selecionar áudio", "0"},
        {"Selecionar áudio", "1,2,3"},
        {"Selecionar áudio", "1,"},
        {"Selecionar áudio", "-2,-2"},
        {"Selecionar áudio", "-1,-3"},
        {"Selecionar áudio", "999,999"}, // within bounds, past the stack's list
        {"ligar", "1002"},               // names are case-sensitive
        {"Chamar", "1002"},
    };
    for (const auto& [operation, argument] : refused)
        sip.perform(operation, argument);
    sip.settle();
    std::size_t i = mark;
    for (const auto& [operation, argument] : refused) {
        SCOPED_TRACE(QString(operation + QStringLiteral(" ") + argument).toStdString());
        ASSERT_LT(i, sip.events.size());
        EXPECT_EQ(sip.events[i].kind, Event::Failed);
        EXPECT_EQ(sip.events[i].text, operation);
        ++i;
    }
    EXPECT_EQ(sip.count(Event::CallState, mark), 0);
    EXPECT_FALSE(kamailioSawInvite(sipMark));

    // Without a call, the engine's own refusals come back as failures too.
    for (const char* op : {"Atender", "Desligar", "DTMF", "Transferir"})
        sip.perform(QString::fromUtf8(op), QStringLiteral("1"));
    EXPECT_GE(sip.waitFailed(QStringLiteral("Transferir"), i), 0);
    EXPECT_EQ(sip.count(Event::Completed, mark), 0);

    // The engine is still there: a good call still goes out.
    sip.perform(QStringLiteral("Ligar"), QStringLiteral("1002"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Ligar"), mark), 0);
    EXPECT_TRUE(phone->waitEvent("CALL_ESTABLISHED"));
    sip.perform(QStringLiteral("Desligar"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Desligar"), mark), 0);
}

TEST_F(SipWorkerWithPeers, StopUnregistersAndStartRegistersAgain) {
    startRegistered();
    sip.stop();
    EXPECT_TRUE(kamailio->waitRegistered("1001", false));
    std::size_t mark = sip.events.size();
    sip.perform(QStringLiteral("Reconectar"));
    EXPECT_GE(sip.waitFailed(QStringLiteral("Reconectar"), mark), 0);

    mark = sip.events.size();
    startRegistered(mark);
    EXPECT_EQ(sip.count(Event::Failed, mark), 0);

    // A start while an engine runs replaces it: the stack is released and built anew.
    mark = sip.events.size();
    startRegistered(mark);
    EXPECT_EQ(sip.count(Event::Failed, mark), 0);
    EXPECT_EQ(kamailio->contacts("1001").size(), 1u);

    sip.perform(QStringLiteral("Ligar"), QStringLiteral("1002"));
    EXPECT_GE(sip.waitCompleted(QStringLiteral("Ligar"), mark), 0);
    EXPECT_TRUE(phone->waitEvent("CALL_ESTABLISHED"));
    // Stopping during a call ends it.
    sip.stop();
    EXPECT_TRUE(phone->waitEvent("CALL_CLOSED"));
    EXPECT_TRUE(kamailio->waitRegistered("1001", false));
}

TEST_F(SipWorkerWithPeers, FailedStartLeavesNoEngineAndTheNextStartWorks) {
    startRegistered();
    std::size_t mark = sip.events.size();
    sip.start(QStringLiteral("1001"), QStringLiteral("pw1001"), QStringLiteral("SCTP"));
    ASSERT_GE(sip.waitFailed(QStringLiteral("registro SIP"), mark), 0);
    // The running engine was stopped before the failed one was made.
    EXPECT_TRUE(kamailio->waitRegistered("1001", false));
    sip.perform(QStringLiteral("Ligar"), QStringLiteral("1002"));
    EXPECT_GE(sip.waitFailed(QStringLiteral("Ligar"), mark), 0);
    EXPECT_EQ(sip.count(Event::AudioDevices, mark), 0);

    mark = sip.events.size();
    startRegistered(mark);

    // A wrong password is no failed start: the registration reports it.
    mark = sip.events.size();
    sip.start(QStringLiteral("1001"), QStringLiteral("errada"), QStringLiteral("TCP"));
    const int refused = sip.waitFor(
        [](const Event& e) { return e.kind == Event::Registration && e.number == 0 && e.code >= 400; }, mark);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(sip.events[refused].code, 401);
    ASSERT_GE(sip.waitCompleted(QStringLiteral("Dispositivos"), mark), 0);
    EXPECT_EQ(sip.count(Event::Failed, mark), 0);
}

namespace {

// A restart (a new password restarts the engine) while the registrar holds its answer to the
// old engine's un-REGISTER, as a distant one may: an INVITE in that wait must neither ring the
// window nor outlive the old engine.
TEST(SipWorkerRestart, ACallDuringTheRestartsUnregisterNeverRings) {
    if (qEnvironmentVariableIsEmpty("KALTO_ISOLATED"))
        FAIL() << "needs its own loopback with the SIP host mapped to it: run it through ctest";
    Kamailio kamailio(KamailioOptions{.unregisterDelayMs = 600, .tls = false});
    Baresip phone(BaresipOptions{.user = "1002"});
    ASSERT_TRUE(phone.waitEvent("REGISTER_OK")) << phone.logText();
    WorkerThread sip;
    sip.start(QStringLiteral("1001"), QStringLiteral("pw1001"), QStringLiteral("UDP"));
    ASSERT_GE(sip.waitRegistration(true), 0) << kamailio.logText();
    ASSERT_GE(sip.waitCompleted(QStringLiteral("Dispositivos")), 0);
    ASSERT_TRUE(kamailio.waitRegistered("1001"));

    const std::size_t mark = sip.events.size();
    const std::size_t sipMark = kamailio.messages().size();
    bool dialled = false;
    std::thread caller([&] {
        const auto unregister = kamailio.waitMessage(
            [](const SipLogEntry& m) {
                return m.isRequest() && m.method == "REGISTER" && m.fromUser == "1001";
            },
            5s, sipMark);
        dialled = unregister && phone.dial("1001").ok;
    });
    sip.start(QStringLiteral("1001"), QStringLiteral("pw1001"), QStringLiteral("UDP"));
    caller.join();
    ASSERT_TRUE(dialled) << kamailio.logText();
    const auto closed = phone.waitEvent("CALL_CLOSED");
    ASSERT_TRUE(closed) << phone.logText();
    EXPECT_EQ(closed->param.rfind("480", 0), 0u) << closed->param;
    ASSERT_GE(sip.waitCompleted(QStringLiteral("Dispositivos"), mark), 0);
    EXPECT_GE(sip.waitRegistration(true, mark), 0);
    const int incoming = static_cast<int>(kalto::CallState::Incoming);
    EXPECT_LT(sip.waitFor([&](const Event& e) { return e.kind == Event::CallState && e.number == incoming; },
                          mark, 500),
              0);
    sip.stop();
}

} // namespace
