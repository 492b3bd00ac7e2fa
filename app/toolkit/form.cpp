// SPDX-License-Identifier: MIT
#include "app/toolkit/form.h"

#include "app/toolkit/controls.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace quaverly::toolkit {

namespace {
constexpr double kTwipsPerInch = 1440.0;

QScreen* screenOf(const QWidget* widget)
{
    QScreen* screen = widget ? widget->screen() : nullptr;
    return screen ? screen : QGuiApplication::primaryScreen();
}

int roundToInt(double value)
{
    return static_cast<int>(std::lround(value));
}
} // namespace

double twipsPerPixel(const QWidget* widget)
{
    const QScreen* screen = screenOf(widget);
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    return kTwipsPerInch / (dpi > 0 ? dpi : 96.0);
}

int twipsToPixels(double twips, const QWidget* widget)
{
    return roundToInt(twips / twipsPerPixel(widget));
}

Form::Form(double clientWidthTwips, double clientHeightTwips)
    : QMainWindow(nullptr,
                  Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                      | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint),
      clientWidthTwips_(clientWidthTwips),
      clientHeightTwips_(clientHeightTwips)
{
    // The client area holds the controls at absolute positions: no layout.
    setCentralWidget(new QWidget(this));
    menuBar(); // created now, so the outer size includes it from the start
    fixClientSize();
}

void Form::fixClientSize()
{
    centralWidget()->setFixedSize(twipsToPixels(clientWidthTwips_, this), twipsToPixels(clientHeightTwips_, this));
    // The frame follows the client area and the menu bar; the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();
}

void Form::place(QWidget* control, double left, double top, double width, double height)
{
    control->setGeometry(twipsToPixels(left, this), twipsToPixels(top, this), twipsToPixels(width, this),
                         twipsToPixels(height, this));
}

QMargins Form::frameMargins() const
{
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

double Form::leftTwips() const
{
    return frameGeometry().x() * twipsPerPixel(this);
}

double Form::topTwips() const
{
    return frameGeometry().y() * twipsPerPixel(this);
}

double Form::widthTwips() const
{
    return frameGeometry().width() * twipsPerPixel(this);
}

double Form::heightTwips() const
{
    return frameGeometry().height() * twipsPerPixel(this);
}

void Form::setLeftTwips(double twips)
{
    // move() places the outer frame, as the twips position means.
    move(roundToInt(twips / twipsPerPixel(this)), frameGeometry().y());
}

void Form::setTopTwips(double twips)
{
    move(frameGeometry().x(), roundToInt(twips / twipsPerPixel(this)));
}

double Form::screenWidthTwips() const
{
    const QScreen* screen = screenOf(this);
    return (screen ? screen->geometry().width() : 0) * twipsPerPixel(this);
}

double Form::screenHeightTwips() const
{
    const QScreen* screen = screenOf(this);
    return (screen ? screen->geometry().height() : 0) * twipsPerPixel(this);
}

void Form::showForm()
{
    if (!loaded_) {
        loaded_ = true;
        // The menus were filled after construction: settle the outer size
        // before the load step reads it.
        ensurePolished();
        layout()->activate();
        adjustSize();
        load();
    }
    show();
}

bool Form::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Close:
        // Closing the only window ends the program, with no question asked.
        event->accept();
        endProgram();
        return true;
    case QEvent::ScreenChangeInternal:
        // Twips stay twips on a screen with another DPI.
        fixClientSize();
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

} // namespace quaverly::toolkit
