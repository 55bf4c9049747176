#pragma once

// Forgiving read of one scalar member of a loosely typed chat answer. Pure; any thread.

#include <QJsonObject>
#include <QList>
#include <QString>

namespace kalto::conversations {

// The first of `keys` whose top-level member is a non-empty string, or a number as the text of its
// 64-bit integer value ("0" for a fraction or a value out of range; a number ends the search even
// then). No deep search; a null string when no key yields a text.
QString chatText(const QJsonObject& object, const QList<QString>& keys);

// `text` as a 32-bit signed decimal integer, 0 when it is not one.
int chatInt(const QString& text);

} // namespace kalto::conversations
