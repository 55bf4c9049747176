#include "ChatText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace kalto::linux_app {

namespace {

bool isWholeZero(const QJsonValue& value) {
    return value.isDouble() && value.toDouble() == 0.0;
}

} // namespace

QString chatText(const QJsonObject& object, const QList<QString>& keys) {
    for (const QString& key : keys) {
        const QJsonValue value = object.value(key);
        if (value.isString()) {
            QString text = value.toString();
            if (!text.isEmpty())
                return text;
        } else if (value.isDouble()) {
            // A number ends the search even when it reads "0".
            return QString::number(value.toInteger(0));
        }
    }
    return QString();
}

bool readStatusAccepted(const QJsonObject& answer) {
    const auto found = answer.constFind(QStringLiteral("status"));
    if (found == answer.constEnd())
        return true;
    const QJsonValue status = found.value();
    if (status.isBool())
        return status.toBool();
    if (status.isString())
        return status.toString().isEmpty() || status.toString() == QLatin1String("0");
    // null, an array or an object carries no status text: nothing is reported.
    if (status.isNull() || status.isArray() || status.isObject())
        return true;
    // A fraction would read as "0" through chatText; it is no success code.
    return isWholeZero(status);
}

bool catalogStatusAccepted(const QJsonObject& answer) {
    const auto found = answer.constFind(QStringLiteral("status"));
    if (found == answer.constEnd())
        return true;
    const QJsonValue status = found.value();
    return (status.isString() && status.toString() == QLatin1String("0")) || isWholeZero(status);
}

ReadVerdict judgeReadAnswer(int httpStatus, const QByteArray& body) {
    ReadVerdict verdict;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    verdict.isObject = document.isObject();
    verdict.statusAccepted = readStatusAccepted(document.object());
    if (httpStatus == 401)
        verdict.outcome = ReadVerdict::SessionRefused;
    else if (httpStatus >= 200 && httpStatus <= 299 && verdict.isObject && verdict.statusAccepted)
        verdict.outcome = ReadVerdict::Accepted;
    else if (httpStatus == 403)
        verdict.outcome = ReadVerdict::AccessRefused;
    else
        verdict.outcome = ReadVerdict::Failed;
    return verdict;
}

int chatInt(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace kalto::linux_app
