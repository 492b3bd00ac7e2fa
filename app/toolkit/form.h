// SPDX-License-Identifier: MIT
#pragma once

#include <QMainWindow>

namespace quaverly::toolkit {

// Twips are 1/1440 inch; they become pixels through the screen's logical DPI.
double twipsPerPixel(const QWidget* widget);
int twipsToPixels(double twips, const QWidget* widget);

// A top-level window of fixed size laid out in twips: a thin frame, a
// minimise button, no maximise, no resizing by the frame. Its load step runs
// once, before it is first shown.
class Form : public QMainWindow {
public:
    Form(double clientWidthTwips, double clientHeightTwips);

    // Places a control at its twips position in the client area.
    void place(QWidget* control, double left, double top, double width, double height);

    // Outer frame geometry in twips, frame, title bar and menu bar included.
    double leftTwips() const;
    double topTwips() const;
    double widthTwips() const;
    double heightTwips() const;
    // Fractions are accepted; the position is rounded to whole pixels.
    void setLeftTwips(double twips);
    void setTopTwips(double twips);

    // The whole screen in twips.
    double screenWidthTwips() const;
    double screenHeightTwips() const;

    // Runs the load step (once), then shows the window.
    void showForm();

protected:
    virtual void load() {}
    bool event(QEvent* event) override;

private:
    void fixClientSize();
    QMargins frameMargins() const;

    double clientWidthTwips_;
    double clientHeightTwips_;
    bool loaded_ = false;
};

} // namespace quaverly::toolkit
