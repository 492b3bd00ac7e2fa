// SPDX-License-Identifier: MIT
#pragma once

#include <QAction>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTimer>

namespace quaverly::toolkit {

// A push button that is never the window's default or cancel button, with
// the bold 8.25 pt face that the player's buttons use.
//
// A button whose click disables it hands the keyboard focus to the button
// that the same click enabled (Play to Stop and back), rather than letting
// the focus run on along the tab order past the one it should land on:
// the handlers disable one button before they enable the other.
class CommandButton : public QPushButton {
public:
    CommandButton(const QString& caption, QWidget* parent);

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // The button whose click is being handled, and the button it enabled.
    static CommandButton* clicking_;
    static CommandButton* enabledByClick_;
};

// A timer with an enabled state: it ticks once per interval while enabled
// and never while disabled. Enabling it starts a fresh interval.
class Timer : public QObject {
    Q_OBJECT
public:
    Timer(int intervalMs, QObject* parent);
    bool enabled() const { return timer_.isActive(); }
    void setEnabled(bool enabled);
    int interval() const { return timer_.interval(); }

signals:
    void tick();

private:
    QTimer timer_;
};

// Shows a modal message box with one OK button and no icon; returns when
// the user closes it.
void messageBox(QWidget* parent, const QString& text, const QString& title);

// Ends the program: leaves the event loop with status 0 and closes every
// window, so no handler of the program runs after it.
void endProgram();

} // namespace quaverly::toolkit
