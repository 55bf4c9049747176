#pragma once

#include "ConversationsPage.h"
#include "RingTone.h"
#include "SessionApi.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace kalto::linux_app {

// What the window builds right after its first frame: the account session, the conversations
// screen and the ring tone. They and their libraries (Qt Network, WebSockets and Multimedia, the
// keychain) live in the program's second module, so that none of them is loaded, nor slows the
// loading of Qt's own plugins, before the window is painted.
class LateServices {
public:
    virtual ~LateServices() = default;

    virtual SessionApi* session(QObject* parent) const = 0;
    virtual ConversationsPage* conversations() const = 0;
    virtual RingTone* ringTone(QObject* parent) const = 0;

    // The local socket of the single instance (InstanceChannel.h).
    virtual void listenForInstances(const QString& socketName, QObject* owner,
                                    std::function<void(const QByteArray& line)> arrived) const = 0;
    virtual bool forwardToInstance(const QString& socketName, const QString& argument, int waitMs) const = 0;
};

// The name the module exports its services under: `const LateServices* kalto_late_services()`.
inline constexpr char kLateServicesEntry[] = "kalto_late_services";

// The module's services, loading it on the first call. A program whose module cannot be loaded
// cannot work: the call then ends the process with the loader's reasons.
const LateServices& lateServices();

} // namespace kalto::linux_app
