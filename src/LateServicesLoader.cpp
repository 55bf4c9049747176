// Loads the program's second module on first use, with a symbol scope of its own: the libraries
// it brings are then neither loaded before the first frame nor searched by every later lookup.

#include "LateServicesLoader.h"

#include "LateServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <dlfcn.h>

namespace kalto::linux_app {

namespace {

using Entry = const LateServices* (*)();

// Only from beside the program or from the install directory, never from a path that the
// environment or the command line could choose.
QStringList moduleCandidates() {
    const QString fileName = QStringLiteral(KALTO_SERVICES_MODULE_FILE);
    QStringList paths{QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName};
    if (const QString installed = QStringLiteral(KALTO_SERVICES_MODULE_INSTALL_DIR); QDir::isAbsolutePath(installed))
        paths.append(installed + QLatin1Char('/') + fileName);
    return paths;
}

const LateServices* load() {
    QStringList errors;
    for (const QString& path : moduleCandidates()) {
        if (!QFileInfo::exists(path)) {
            errors.append(path + QStringLiteral(": not found"));
            continue;
        }
        // Never unloaded: its objects live as long as the window.
        void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            errors.append(QString::fromLocal8Bit(::dlerror()));
            continue;
        }
        if (auto entry = reinterpret_cast<Entry>(::dlsym(module, kLateServicesEntry)))
            return entry();
        errors.append(QString::fromLocal8Bit(::dlerror()));
    }
    qFatal("kalto: the program's module cannot be loaded (%s)", qPrintable(errors.join(QStringLiteral("; "))));
}

} // namespace

QString lateServicesModule(QString* searched) {
    const QStringList paths = moduleCandidates();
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
