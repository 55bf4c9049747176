#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

namespace kalto::linux_app {

bool installQtTranslations() {
    // Lives with the application; the catalogue is mapped, not read, so this costs next to nothing.
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_pt_BR"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        qWarning("kalto: Qt's Portuguese texts are not installed in %s; its dialogs speak English",
                 qUtf8Printable(folder));
        delete translator;
        return false;
    }
    return true;
}

} // namespace kalto::linux_app
