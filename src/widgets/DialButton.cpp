#include "DialButton.h"

#include <QBitmap>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QResource>
#include <QRect>
#include <QRegion>
#include <QStyle>
#include <QStyleOptionButton>

#include <cstring>

// Resources compiled into a static library reach a program only when something refers to them;
// Q_INIT_RESOURCE must stand outside any namespace.
static void registerIconResources() {
    Q_INIT_RESOURCE(kalto_icons);
    Q_INIT_RESOURCE(kalto_icon_pixels);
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

QImage preparedImage(const QString& path) {
    const QResource resource(path);
    const QByteArray data = resource.uncompressedData();
    struct Header {
        char magic[4];
        qint32 width;
        qint32 height;
    } header{};
    if (data.size() < qsizetype(sizeof header))
        return {};
    std::memcpy(&header, data.constData(), sizeof header);
    if (std::memcmp(header.magic, "KIMG", 4) != 0 || header.width <= 0 || header.height <= 0 ||
        header.width > 4096 || header.height > 4096 ||
        data.size() != qsizetype(sizeof header) + qsizetype(header.width) * header.height * 4)
        return {};
    // Copied row by row: the resource's bytes need not be aligned as an image's rows must be.
    QImage image(header.width, header.height, QImage::Format_ARGB32_Premultiplied);
    const char* row = data.constData() + sizeof header;
    for (int y = 0; y < header.height; ++y, row += header.width * 4)
        std::memcpy(image.scanLine(y), row, std::size_t(header.width) * 4);
    return image;
}

QIcon appIcon(const QString& name) {
    static const bool registered = (registerIconResources(), true);
    Q_UNUSED(registered);
    // Cropped already when the program was built.
    if (const QImage prepared = preparedImage(QStringLiteral(":/kalto/icons/") + name + QStringLiteral(".argb"));
        !prepared.isNull())
        return QIcon(QPixmap::fromImage(prepared));
    const QPixmap pixmap(QStringLiteral(":/kalto/icons/") + name + QStringLiteral(".png"));
    const QRect visible = QRegion(pixmap.mask()).boundingRect();
    if (visible.isEmpty())
        return QIcon(pixmap);
    return QIcon(pixmap.copy(visible));
}

} // namespace kalto::linux_app
