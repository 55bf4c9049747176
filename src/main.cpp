#include <QApplication>
#include <QLabel>

#include "kalto_build_config.h"

// Minimal entry until the window and the single-instance logic land.
int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(kalto::build::kApplicationName));
    QApplication::setApplicationName(QString::fromLatin1(kalto::build::kApplicationName));
    QApplication::setApplicationVersion(QString::fromLatin1(kalto::build::kVersion));
    QLabel label(QStringLiteral("Kalto %1").arg(QApplication::applicationVersion()));
    label.resize(360, 120);
    label.show();
    return QApplication::exec();
}
