// Build helper: prepares a picture the window shows on its way to the first frame, so that the
// program does not do it at every start.
//
//   kalto_prescale_image INPUT OUTPUT WIDTH [crop]
//
// WIDTH scales to that width (0 keeps the size); "crop" cuts the picture to its visible area (the
// pixels with any alpha), as appIcon did. An OUTPUT ending in ".argb" is written as the raw
// pixels the program copies straight into an image: the bytes "KIMG", width and height as 32-bit
// native integers, then ARGB32 premultiplied rows. Reading a PNG instead costs its decoding and
// makes Qt load every image format plugin to ask whether it would rather read it.

#include <QFile>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The bounding box of the pixels whose alpha is not zero; empty without an alpha channel or when
// every pixel is transparent (the picture is then kept whole).
QRect visibleArea(const QImage& image) {
    if (!image.hasAlphaChannel())
        return {};
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QRect area;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(row[x]) > 0)
                area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

bool writeRaw(const QImage& source, const QString& path) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const std::int32_t size[2] = {image.width(), image.height()};
    bool ok = file.write("KIMG", 4) == 4 &&
              file.write(reinterpret_cast<const char*>(size), sizeof size) == qint64(sizeof size);
    for (int y = 0; ok && y < image.height(); ++y) {
        const qint64 rowBytes = qint64(image.width()) * 4;
        ok = file.write(reinterpret_cast<const char*>(image.constScanLine(y)), rowBytes) == rowBytes;
    }
    return ok && file.flush();
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 4 && !(argc == 5 && QString::fromLatin1(argv[4]) == QLatin1String("crop"))) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT WIDTH [crop]\n", argv[0]);
        return 2;
    }
    QImage image(QString::fromLocal8Bit(argv[1]));
    const int width = std::atoi(argv[3]);
    if (image.isNull() || width < 0) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    // The format a pixmap with an alpha channel is kept in, so the smooth scaling matches.
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                          : QImage::Format_RGB32);
    if (width > 0)
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    if (argc == 5) {
        if (const QRect visible = visibleArea(image); !visible.isEmpty())
            image = image.copy(visible);
    }
    const QString output = QString::fromLocal8Bit(argv[2]);
    const bool written = output.endsWith(QLatin1String(".argb")) ? writeRaw(image, output) : image.save(output, "PNG");
    if (!written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
