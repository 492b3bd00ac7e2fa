// SPDX-License-Identifier: MIT
#include "app/toolkit/controls.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>

namespace quaverly::toolkit {

namespace {
// Set once the program has ended: no tick is delivered after that, even one
// already queued in the event loop's current batch.
bool programEnded = false;

QFont buttonFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString preferred = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::families().contains(preferred))
        font.setFamily(preferred);
    else
        font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    font.setWeight(QFont::Bold);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}
} // namespace

CommandButton::CommandButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent)
{
    setFont(buttonFont());
    // Enter and Esc click neither button.
    setAutoDefault(false);
    setDefault(false);
}

Timer::Timer(int intervalMs, QObject* parent) : QObject(parent)
{
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!programEnded)
            emit tick();
    });
}

void Timer::setEnabled(bool enabled)
{
    if (enabled == timer_.isActive())
        return;
    if (enabled)
        timer_.start();
    else
        timer_.stop();
}

void messageBox(QWidget* parent, const QString& text, const QString& title)
{
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

void endProgram()
{
    programEnded = true;
    QCoreApplication::exit(0);
    for (QWidget* window : QApplication::topLevelWidgets())
        window->hide();
}

} // namespace quaverly::toolkit
