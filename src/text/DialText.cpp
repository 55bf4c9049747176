/*
 * Turns typed or pasted text into a dialable number, and an incoming-call description into a short
 * caller label; both work only on their argument and share no state.
 */
#include "DialText.h"

#include <QRegularExpression>

namespace kalto::linux_app {

namespace {

bool isDialCharacter(char16_t c) {
    return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#';
}

} // namespace

QString dialNumber(QString text) {
    if (text.startsWith(QLatin1String("tel:")))
        text.remove(0, 4);
    text.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return u == u' ' || u == u'(' || u == u')' || u == u'-' || u == u'.';
    });

    // Checked by hand rather than with "^\+?[0-9*#]{1,25}$": its "$" would let a trailing line
    // break through, and this runs on the SIP thread too.
    const qsizetype start = text.startsWith(QLatin1Char('+')) ? 1 : 0;
    const qsizetype length = text.size() - start;
    // The limit counts digits after an optional leading "+": "+55 (11) 9999-0000" becomes
    // "+551199990000", whose 12 digits pass, while a bare "+" gives 0 and is refused.
    if (length < 1 || length > 25)
        return QString();
    for (qsizetype i = start; i < text.size(); ++i) {
        if (!isDialCharacter(text.at(i).unicode()))
            return QString();
    }
    return text;
}

QString callerLabel(QString text) {
    static const QRegularExpression incomingPrefix(QStringLiteral("^Chamada recebida(?: de)?\\s*"));
    static const QRegularExpression displayName(QStringLiteral("^\\s*\"([^\"]+)\"\\s*<"));
    static const QRegularExpression sipUser(QStringLiteral("sips?:([^@;>]+)"),
                                            QRegularExpression::CaseInsensitiveOption);

    text.remove(incomingPrefix);

    // A quoted display name wins: "Chamada recebida de \"Reception\" <sip:201@host>" gives
    // Reception, and "sip:201@host" alone gives 201.
    const QRegularExpressionMatch named = displayName.match(text);
    if (named.hasMatch())
        return named.captured(1).trimmed();

    const QRegularExpressionMatch address = sipUser.match(text);
    if (address.hasMatch())
        return address.captured(1);

    return text.trimmed();
}

} // namespace kalto::linux_app
