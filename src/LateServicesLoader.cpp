// Loads the program's second module on first use, with a symbol scope of its own: the libraries
// it brings are then neither loaded before the first frame nor searched by every later lookup.

#include "LateServicesLoader.h"

#include "LateServices.h"
#include "ModuleLoader.h"

#include <QFileInfo>
#include <QStringList>

namespace kalto::linux_app {

namespace {

using Entry = const LateServices* (*)();

QStringList candidates() {
    return moduleCandidates(QStringLiteral(KALTO_SERVICES_MODULE_FILE),
                            QStringLiteral(KALTO_SERVICES_MODULE_INSTALL_DIR));
}

const LateServices* load() {
    QStringList errors;
    if (auto entry = reinterpret_cast<Entry>(moduleEntry(QStringLiteral(KALTO_SERVICES_MODULE_FILE),
                                                         QStringLiteral(KALTO_SERVICES_MODULE_INSTALL_DIR),
                                                         kLateServicesEntry, &errors)))
        return entry();
    qFatal("kalto: the program's module cannot be loaded (%s)", qPrintable(errors.join(QStringLiteral("; "))));
}

} // namespace

QString lateServicesModule(QString* searched) {
    const QStringList paths = candidates();
    for (const QString& path : paths) {
        if (QFileInfo::exists(path))
            return path;
    }
    if (searched != nullptr)
        *searched = paths.join(QStringLiteral(", "));
    return {};
}

const LateServices& lateServices() {
    static const LateServices* services = load();
    return *services;
}

} // namespace kalto::linux_app
