#include "SipWorker.h"

#include "DialText.h"
#include "SoftphoneEngine.h"
#include "kalto_build_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QtGlobal>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kalto::linux_app {

namespace worker_arguments {

QString callTarget(const QString& argument) {
    return dialNumber(argument);
}

bool isDtmf(const QString& argument) {
    // Checked by hand: a "$" anchor would also accept a trailing line break.
    if (argument.isEmpty())
        return false;
    for (const QChar c : argument) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || u == u'*' || u == u'#'))
            return false;
    }
    return true;
}

bool audioSelection(const QString& argument, int& capture, int& playback) {
    const QStringList parts = argument.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return false;
    bool captureOk = false;
    bool playbackOk = false;
    const int first = parts.at(0).toInt(&captureOk, 10);
    const int second = parts.at(1).toInt(&playbackOk, 10);
    // -1 and -2 are the stack's "system default" capture and playback devices.
    if (!captureOk || !playbackOk || first < -1 || second < -2)
        return false;
    capture = first;
    playback = second;
    return true;
}

} // namespace worker_arguments

namespace {

QJsonArray audioDeviceEntries(const std::vector<AudioDevice>& devices) {
    QJsonArray list;
    for (const AudioDevice& device : devices) {
        list.append(QJsonObject{
            {QStringLiteral("id"), device.id},
            {QStringLiteral("name"), QString::fromStdString(device.name)},
            {QStringLiteral("input"), device.inputCount},
            {QStringLiteral("output"), device.outputCount},
        });
    }
    return list;
}

// Why a start failed, for the window: the engine's own text (its rules and the stack speak for
// themselves), or what a failure to make the engine at all said.
QString startFailureText(const SoftphoneEngine* engine, std::exception_ptr failure) {
    std::string text;
    if (engine != nullptr) {
        text = engine->describeFailure(failure);
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
        }
    }
    return QString::fromStdString(text).trimmed();
}

} // namespace

SipWorker::SipWorker() = default;

SipWorker::~SipWorker() {
    // The engine's stop may still report through the callbacks, which emit this object's
    // signals: end it while the object is whole.
    stop();
}

void SipWorker::start(const QString& user, const QString& password, const QString& transport) {
    // The SIP stack is a process-wide singleton: the previous engine must be gone first. The new
    // registration waits behind that stop, as the user does: it keeps to its short bound.
    restarting = true;
    stop();
    restarting = false;
    try {
        EngineEvents events;
        // These run on the stack's threads as well as here; they touch only signals and the log.
        events.registration = [this](const RegistrationState& state) {
            qInfo("Kalto SIP: active=%d status=%d", state.active ? 1 : 0, state.code);
            emit registration(state.active, state.code);
        };
        events.callState = [this](CallState state, const std::string& text) {
            emit callState(static_cast<int>(state), QString::fromStdString(text));
        };
        events.stopAwaited = [this] {
            return restarting || QDeadlineTimer::current().deadlineNSecs() < stopsAwaitedUntil.load();
        };
        engine = std::make_unique<SoftphoneEngine>(std::move(events));

        SipConfig config;
        config.domain = build::kSipHost;
        config.username = user.toStdString();
        config.password = password.toStdString();
        config.registrar = std::string("sip:") + build::kSipHost;
        config.codecs = "PCMA,PCMU,opus";
        config.transport = transport.toStdString();
        engine->start(config);

        qInfo("Kalto SIP: started=1 transport=%s", transport.toLocal8Bit().constData());
        perform(QStringLiteral("Dispositivos"), QString());
    } catch (...) {
        // Read before the engine goes: only it can describe the stack's own errors.
        const QString reason = startFailureText(engine.get(), std::current_exception());
        // A failed start may leave the stack half built; stop releases it for the next start.
        stop();
        qInfo("Kalto SIP: startup_failed=1 reason=%s", qUtf8Printable(reason));
        emit failed(QStringLiteral("registro SIP"), reason);
    }
}

void SipWorker::stop() {
    if (!engine)
        return;
    try {
        engine->stop();
    } catch (...) {
        // The engine is deleted all the same; its destructor stops whatever is left.
    }
    engine.reset();
}

void SipWorker::stopAndConfirm() {
    stop();
    emit stopped();
}

void SipWorker::awaitStopsUntil(QDeadlineTimer deadline) {
    stopsAwaitedUntil.store(deadline.deadlineNSecs());
}

void SipWorker::perform(const QString& operation, const QString& argument) {
    if (!engine) {
        emit failed(operation);
        return;
    }

    bool done = false;
    try {
        if (operation == QStringLiteral("Ligar")) {
            const QString number = worker_arguments::callTarget(argument);
            if (!number.isEmpty()) {
                engine->makeCall(number.toStdString());
                done = true;
            }
        } else if (operation == QStringLiteral("Atender")) {
            engine->answer();
            done = true;
        } else if (operation == QStringLiteral("Recusar")) {
            engine->reject();
            done = true;
        } else if (operation == QStringLiteral("Desligar")) {
            engine->hangup();
            done = true;
        } else if (operation == QStringLiteral("Mudo")) {
            engine->setMuted(argument == QStringLiteral("1"));
            done = true;
        } else if (operation == QStringLiteral("Espera")) {
            // Done or not once the peer answers the re-INVITE, on a stack thread.
            engine->setHold(argument == QStringLiteral("1"), [this, operation](bool accepted) {
                if (accepted)
                    emit completed(operation);
                else
                    emit failed(operation);
            });
            return;
        } else if (operation == QStringLiteral("DTMF")) {
            if (worker_arguments::isDtmf(argument)) {
                engine->sendDtmf(argument.toStdString());
                done = true;
            }
        } else if (operation == QStringLiteral("Transferir")) {
            const QString number = worker_arguments::callTarget(argument);
            if (!number.isEmpty()) {
                engine->transfer(number.toStdString());
                done = true;
            }
        } else if (operation == QStringLiteral("Reconectar")) {
            engine->reregister();
            done = true;
        } else if (operation == QStringLiteral("Áudio")) {
            engine->activateAudioDevice();
            done = true;
        } else if (operation == QStringLiteral("Dispositivos")) {
            emit audioDevices(audioDeviceEntries(engine->audioDevices()));
            done = true;
        } else if (operation == QStringLiteral("Selecionar áudio")) {
            int capture = 0;
            int playback = 0;
            if (worker_arguments::audioSelection(argument, capture, playback)) {
                engine->selectAudioDevices(capture, playback);
                done = true;
            }
        }
    } catch (...) {
        // pj::Error is no std::exception; every kind of failure counts the same.
        done = false;
    }

    if (done)
        emit completed(operation);
    else
        emit failed(operation);
}

} // namespace kalto::linux_app
