// Build helper: scales a PNG to a width, as the window would at every start, so the program loads
// the small picture instead of decoding the large one on its way to the first frame.
//
//   kalto_prescale_image INPUT OUTPUT WIDTH

#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT WIDTH\n", argv[0]);
        return 2;
    }
    QImage image(QString::fromLocal8Bit(argv[1]));
    const int width = std::atoi(argv[3]);
    if (image.isNull() || width <= 0) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    // The format a pixmap with an alpha channel is kept in, so the smooth scaling matches.
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                          : QImage::Format_RGB32);
    if (!image.scaledToWidth(width, Qt::SmoothTransformation).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
