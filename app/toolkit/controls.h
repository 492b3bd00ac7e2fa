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
class CommandButton : public QPushButton {
public:
    CommandButton(const QString& caption, QWidget* parent);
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
