// SPDX-License-Identifier: MIT
// Build-time tool: writes the program's icon as the PNGs that desktop icon
// themes expect, or as the ICO that a Windows executable carries, so the
// pictures can never differ. The 32 x 32 picture is the window icon (an XPM
// image in the source tree), pixel for pixel; other sizes are drawn from the
// SVG outline of the same picture. The output's suffix names the format.
//
// The window icon is drawn on white to its edges. On a panel the white
// outside the frame would show as an opaque square, so in the PNGs what lies
// outside the frame is transparent; inside it stays white.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Clears the white that reaches the image's edge without crossing a black
// pixel (side by side, not corner to corner, so the frame's cut corners hold).
void clearOutside(QImage& image)
{
    const int width = image.width();
    const int height = image.height();
    const QRgb white = qRgb(255, 255, 255);
    std::vector<QPoint> todo;
    for (int x = 0; x < width; ++x)
        todo.insert(todo.end(), {QPoint(x, 0), QPoint(x, height - 1)});
    for (int y = 0; y < height; ++y)
        todo.insert(todo.end(), {QPoint(0, y), QPoint(width - 1, y)});
    while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        if (p.x() < 0 || p.y() < 0 || p.x() >= width || p.y() >= height || image.pixel(p) != white)
            continue;
        image.setPixel(p, qRgba(0, 0, 0, 0));
        todo.insert(todo.end(), {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)});
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 5) {
        std::fputs("usage: quaverly_icon_png <icon.xpm> <icon.svg> <size> <icon.png|icon.ico>\n", stderr);
        return 2;
    }
    const QString xpm = QString::fromLocal8Bit(argv[1]);
    const QString svg = QString::fromLocal8Bit(argv[2]);
    const int size = std::atoi(argv[3]);
    const QString out = QString::fromLocal8Bit(argv[4]);
    QImage icon(xpm, "XPM");
    if (icon.isNull()) {
        std::fprintf(stderr, "cannot read %s as XPM\n", argv[1]);
        return 1;
    }
    if (out.endsWith(QStringLiteral(".ico"))) {
        // The executable's icon is the window's, as it stands.
        if (!icon.convertToFormat(QImage::Format_RGB32).save(out)) {
            std::fprintf(stderr, "cannot write %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    if (size != icon.width()) {
        QSvgRenderer renderer(svg);
        if (!renderer.isValid() || size <= 0) {
            std::fprintf(stderr, "cannot draw %s at %s pixels\n", argv[2], argv[3]);
            return 1;
        }
        icon = QImage(size, size, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        QPainter painter(&icon);
        renderer.render(&painter);
    } else {
        icon = icon.convertToFormat(QImage::Format_ARGB32);
        clearOutside(icon);
    }
    if (!icon.save(out)) {
        std::fprintf(stderr, "cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
