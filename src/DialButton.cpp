#include "DialButton.h"

#include <QBitmap>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QStyle>
#include <QStyleOptionButton>

// Resources compiled into a static library reach a program only when something refers to them;
// Q_INIT_RESOURCE must stand outside any namespace.
static void registerIconResources() {
    Q_INIT_RESOURCE(kalto_icons);
}

namespace kalto::linux_app {

DialButton::DialButton(const QString& digit, const QString& letters) : QPushButton(digit), letters(letters) {}

DialButton::~DialButton() = default;

void DialButton::paintEvent(QPaintEvent*) {
    // The style draws the frame and every state look; the caption is ours, so it goes blank.
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();

    QPainter painter(this);
    style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);

    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));

    // Fixed pixel sizes: the style sheet's font size must not change the keypad's proportions.
    QFont captionFont = font();
    captionFont.setPixelSize(24);
    painter.setFont(captionFont);
    const QRect digitArea = letters.isEmpty() ? rect() : QRect(0, -12, width(), height() + 12);
    painter.drawText(digitArea, Qt::AlignCenter, text());

    if (!letters.isEmpty()) {
        captionFont.setPixelSize(10);
        captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
        painter.setFont(captionFont);
        painter.drawText(QRect(0, 30, width(), height() - 30), Qt::AlignCenter, letters);
    }
}

QIcon appIcon(const QString& name) {
    static const bool registered = (registerIconResources(), true);
    Q_UNUSED(registered);
    const QPixmap pixmap(QStringLiteral(":/kalto/icons/") + name + QStringLiteral(".png"));
    const QRect visible = QRegion(pixmap.mask()).boundingRect();
    if (visible.isEmpty())
        return QIcon(pixmap);
    return QIcon(pixmap.copy(visible));
}

} // namespace kalto::linux_app
