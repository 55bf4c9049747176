#pragma once

#include <QChar>
#include <QString>

namespace kalto::test {

// What a text shows, without the invisible isolate marks (U+2068 … U+2069) that the conversations
// screen puts around each server text; the marks themselves are checked on their own.
inline QString visible(QString text) {
    text.remove(QChar(0x2068));
    text.remove(QChar(0x2069));
    return text;
}

} // namespace kalto::test
