// SPDX-License-Identifier: MIT
// Build-time tool: writes the window icon (an XPM image in the source tree)
// as the PNG that desktop icon themes expect, or as the ICO that a Windows
// executable carries, so the pictures can never differ. The output's suffix
// names the format.
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: quaverly_icon_png <icon.xpm> <icon.png|icon.ico>\n", stderr);
        return 2;
    }
    const QImage icon(QString::fromLocal8Bit(argv[1]), "XPM");
    if (icon.isNull()) {
        std::fprintf(stderr, "cannot read %s as XPM\n", argv[1]);
        return 1;
    }
    // Two colours, no transparency: keep it a plain RGB image.
    if (!icon.convertToFormat(QImage::Format_RGB32).save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
