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

CommandButton* CommandButton::clicking_ = nullptr;
CommandButton* CommandButton::enabledByClick_ = nullptr;

bool CommandButton::event(QEvent* event)
{
    // Keys and the mouse click a button on release.
    const bool mayClick = event->type() == QEvent::KeyRelease || event->type() == QEvent::MouseButtonRelease;
    if (!mayClick || clicking_)
        return QPushButton::event(event);
    clicking_ = this;
    enabledByClick_ = nullptr;
    const bool handled = QPushButton::event(event);
    clicking_ = nullptr;
    // Kept on this button while the click ran (see focusNextPrevChild), the
    // focus now goes where the click sent the user.
    if (!isEnabled() && window()->focusWidget() == this) {
        if (enabledByClick_ && enabledByClick_->isEnabled())
            enabledByClick_->setFocus(Qt::OtherFocusReason);
        else if (!focusNextChild())
            clearFocus();
    }
    enabledByClick_ = nullptr;
    return handled;
}

void CommandButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange && clicking_ && clicking_ != this && isEnabled())
        enabledByClick_ = this;
    QPushButton::changeEvent(event);
}

bool CommandButton::focusNextPrevChild(bool next)
{
    // Disabled by its own click: the focus stays until the click is done.
    if (clicking_ == this && !isEnabled())
        return true;
    return QPushButton::focusNextPrevChild(next);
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
