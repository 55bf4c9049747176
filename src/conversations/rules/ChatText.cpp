/*
 * Reads loosely typed values out of chat platform JSON answers and turns a GET answer into a
 * verdict. statusReport is the one classifier of the "status" member. readStatusAccepted and
 * catalogStatusAccepted differ only in whether Absent and NoCode pass. judgeReadAnswer combines
 * the read rule with the HTTP code. No state is kept between calls.
 */
#include "ChatText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace kalto::linux_app {

namespace {

// Only a JSON number exactly equal to zero counts: 0.5 or 1e30 do not, while -0.0 compares equal
// to 0.0 and does.
bool isWholeZero(const QJsonValue& value) {
    return value.isDouble() && value.toDouble() == 0.0;
}

} // namespace

QString chatText(const QJsonObject& object, const QList<QString>& keys) {
    for (const QString& key : keys) {
        // A missing key gives an undefined value, which is neither string nor number, so the loop
        // tries the next alias; an empty string falls through the same way.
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

StatusReport statusReport(const QJsonObject& answer) {
    // Looking the key up on its own gives Absent its own answer before any type test.
    const auto found = answer.constFind(QStringLiteral("status"));
    if (found == answer.constEnd())
        return StatusReport::Absent;
    const QJsonValue status = found.value();
    // true carries no code and passes the read rule; false is a Failure.
    if (status.isBool())
        return status.toBool() ? StatusReport::NoCode : StatusReport::Failure;
    if (status.isString()) {
        const QString text = status.toString();
        // Only the exact text matches: "0" is Success, while "00" or " 0" is Failure.
        return text.isEmpty()               ? StatusReport::NoCode
               : text == QLatin1String("0") ? StatusReport::Success
                                            : StatusReport::Failure;
    }
    if (status.isNull() || status.isArray() || status.isObject())
        return StatusReport::NoCode;
    // Not through chatText: a fraction or a huge number would read as "0" there; neither is a
    // success code.
    return isWholeZero(status) ? StatusReport::Success : StatusReport::Failure;
}

bool readStatusAccepted(const QJsonObject& answer) {
    return statusReport(answer) != StatusReport::Failure;
}

bool catalogStatusAccepted(const QJsonObject& answer) {
    const StatusReport report = statusReport(answer);
    return report == StatusReport::Absent || report == StatusReport::Success;
}

ReadVerdict judgeReadAnswer(int httpStatus, const QByteArray& body) {
    ReadVerdict verdict;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    verdict.isObject = document.isObject();
    // The status is judged even when the body is not an object. document.object() is then empty,
    // so the status is Absent and accepted; isObject alone keeps such a body from being Accepted.
    verdict.statusAccepted = readStatusAccepted(document.object());
    // 401 is tested first, so a refused session wins whatever the body says. 403 comes after the
    // 2xx test, which it can never pass.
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
    // toInt fails on non-digits and on overflow, so "12a", "2147483648" and an empty text all give
    // 0.
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace kalto::linux_app
