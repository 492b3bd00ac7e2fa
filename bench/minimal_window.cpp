// SPDX-License-Identifier: MIT
// The smallest Qt Widgets program that shows a window: the yardstick for
// the player's start-up time.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.resize(250, 190);
    window.show();
    return QApplication::exec();
}
