#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <limits>
#include <memory>

class QJsonArray;

namespace kalto {
class SoftphoneEngine;
}

namespace kalto::linux_app {

// The telephony engine's only caller. Created without a parent and moved to the SIP thread;
// start, stop and perform must run there (the window queues them), one at a time. The signals
// are emitted on the SIP thread or on the SIP stack's own threads, never on the GUI thread.
class SipWorker : public QObject {
    Q_OBJECT

public:
    SipWorker();
    ~SipWorker() override;

    // Replaces any running engine by a new one for this extension. Success publishes the
    // device list ("Dispositivos"); failure leaves no engine and emits failed("registro SIP") with
    // the engine's reason.
    void start(const QString& user, const QString& password, const QString& transport);
    // Stops and deletes the engine; reports nothing.
    void stop();
    // stop, then stopped: every report of the stopped engine was emitted before it, so a receiver
    // on another thread can tell them from the reports of an engine started later.
    void stopAndConfirm();
    // One window operation; ends with exactly one completed or one failed carrying its name.
    // "Espera" ends when the peer answers the re-INVITE, later and from a stack thread.
    void perform(const QString& operation, const QString& argument);
    // Safe from any thread: someone (the window, as it quits) waits until `deadline` for the stops
    // that this thread runs. A stop that nobody waits for lets a REGISTER in flight be answered,
    // however late, so that the engine can take the binding away before it goes.
    void awaitStopsUntil(QDeadlineTimer deadline);

signals:
    void registration(bool active, int code);
    void callState(int state, const QString& peer);
    // `reason` says what went wrong when the engine could tell (a failed start); else empty.
    void failed(const QString& operation, const QString& reason = QString());
    void completed(const QString& operation);
    void audioDevices(const QJsonArray& devices);
    void stopped();

private:
    std::unique_ptr<SoftphoneEngine> engine;
    // The deadline of awaitStopsUntil, in QDeadlineTimer's nanoseconds; until then, none.
    std::atomic<qint64> stopsAwaitedUntil{std::numeric_limits<qint64>::min()};
    // A start is stopping the previous engine. This thread only.
    bool restarting = false;
};

// The argument rules of perform, checked before the engine or the stack is touched.
namespace worker_arguments {

// The number rule of "Ligar" and "Transferir" (that of dialNumber); empty when refused.
QString callTarget(const QString& argument);
// "DTMF": one or more of 0-9, * and #, nothing else.
bool isDtmf(const QString& argument);
// "Selecionar áudio": "capture,playback" with capture >= -1 (system default) and
// playback >= -2 (system default).
bool audioSelection(const QString& argument, int& capture, int& playback);

} // namespace worker_arguments

} // namespace kalto::linux_app
