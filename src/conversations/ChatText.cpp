/*
 * Reads loosely typed chat answers: chatText scans the keys in order and returns the first usable
 * member as text, and chatInt parses such text back into an int, giving 0 when it cannot.
 */
#include "conversations/ChatText.h"

#include <QJsonValue>

namespace kalto::conversations {

QString chatText(const QJsonObject& object, const QList<QString>& keys) {
    for (const QString& key : keys) {
        const QJsonValue value = object.value(key);
        if (value.isString()) {
            QString text = value.toString();
            if (!text.isEmpty())
                return text;
        } else if (value.isDouble()) {
            return QString::number(value.toInteger(0));
        }
    }
    return QString();
}

int chatInt(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace kalto::conversations
