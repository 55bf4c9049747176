#pragma once

// Reading the loosely typed answers of the chat platform: one scalar member under alias keys, and
// the "status" member that says whether an answer reports success. Pure; any thread.

#include <QByteArray>
#include <QList>
#include <QString>

class QJsonObject;

namespace kalto::linux_app {

// The first of `keys` whose top-level member is a non-empty string, or a number as the text of its
// 64-bit integer value ("0" for a fraction or a value out of range). No deep search; a null string
// when no key yields a text.
QString chatText(const QJsonObject& object, const QList<QString>& keys);

// What the "status" member of an answer reports. The screen's rules for GET answers, catalogue
// answers and actions read it alike and differ only on an absent or code-less status.
enum class StatusReport {
    Absent,  // no "status" member
    NoCode,  // null, an empty text, true, an array or an object
    Success, // the text "0" or the number 0
    Failure, // false, a fraction, any other number or text
};
StatusReport statusReport(const QJsonObject& answer);

// The "status" of a GET answer reports success: absent, true, null, an array, an object, an empty
// text, the text "0" or the number 0. false, a fraction or any other value is a failure.
bool readStatusAccepted(const QJsonObject& answer);

// The "status" of a catalogue answer, when present, is the text "0" or the number 0.
bool catalogStatusAccepted(const QJsonObject& answer);

// How the screen takes one GET answer.
struct ReadVerdict {
    enum Outcome { Accepted, SessionRefused, AccessRefused, Failed };
    Outcome outcome = Failed;
    bool isObject = false;
    bool statusAccepted = false;
};

// 2xx with a JSON object whose status reports success is accepted; 401 means the chat session
// was refused and 403 that access was; everything else (no answer included, status 0) failed.
ReadVerdict judgeReadAnswer(int httpStatus, const QByteArray& body);

// `text` as a 32-bit signed decimal integer, 0 when it is not one.
int chatInt(const QString& text);

} // namespace kalto::linux_app
