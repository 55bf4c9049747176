#pragma once

// Shared by the session's Qt tests (see session_test_main.cpp).

#include "qt_print.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <ostream>

namespace kalto::test {

// Every message that went through the Qt message log since the last clear.
QStringList capturedLog();
void clearCapturedLog();

} // namespace kalto::test

// Readable failure messages for the Qt types that the tests compare.
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
