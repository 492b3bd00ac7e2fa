// SPDX-License-Identifier: MIT
// At a scale factor of 2 (QT_SCALE_FACTOR, as a 200 % desktop sets it) the
// window keeps its layout in twips and doubles in device pixels: the client
// area, every control's position and size, and the picture drawn, which
// Qt paints at device resolution so the text stays sharp.
#include "app/midi_window.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/scripted_device.h"
#include "tests/support/window_layout.h"

#include <QMenuBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace quaverly;

namespace {

// Device pixels of a twips length at 96 logical DPI and the given scale.
int devicePixels(int twips, double scale)
{
    return static_cast<int>(std::lround(twips / 15.0 * scale));
}

QRect toDevice(const QRect& logical, double scale)
{
    return {static_cast<int>(std::lround(logical.x() * scale)), static_cast<int>(std::lround(logical.y() * scale)),
            static_cast<int>(std::lround(logical.width() * scale)),
            static_cast<int>(std::lround(logical.height() * scale))};
}

} // namespace

class HiDpiTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MIDI> window;
    QTemporaryDir folder;
    double scale = 1.0;

private slots:
    void initTestCase()
    {
        bool ok = false;
        scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble(&ok);
        QVERIFY(ok && scale > 0);
    }

    void init()
    {
        QVERIFY(QDir::setCurrent(folder.path()));
        window = std::make_unique<MIDI>(
            std::make_unique<testing::ScriptedDevice>(std::make_shared<testing::DeviceScript>()), testing::rootOnly());
        window->showForm();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup() { window.reset(); }

    void scaleFactorApplies()
    {
        QCOMPARE(window->devicePixelRatioF(), scale);
        // The twips conversion works in logical pixels: 96 DPI whatever the scale.
        QCOMPARE(toolkit::twipsPerPixel(window.get()), 15.0);
    }

    void clientArea()
    {
        const QSize client = window->centralWidget()->size() * window->devicePixelRatioF();
        QCOMPARE(client, QSize(devicePixels(3735, scale), devicePixels(2280, scale)));
    }

    void controls_data()
    {
        testing::addControlTwipsRows();
    }
    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QRect, twipsRect);
        QWidget* control = testing::controlNamed(*window, name);
        const QRect expected(devicePixels(twipsRect.x(), scale), devicePixels(twipsRect.y(), scale),
                             devicePixels(twipsRect.width(), scale), devicePixels(twipsRect.height(), scale));
        QCOMPARE(toDevice(control->geometry(), control->devicePixelRatioF()), expected);
    }

    void windowIsScaledWhole()
    {
        // Outer size: the client area and the menu bar above it, all scaled.
        const QSize logical = window->size();
        QCOMPARE(logical.height(), window->menuBar()->height() + window->centralWidget()->height());
        QCOMPARE(window->windowHandle()->size(), logical);
        const QImage picture = window->grab().toImage();
        // Drawn at full device resolution, not a small picture blown up.
        QCOMPARE(picture.size(), logical * scale);
        QCOMPARE(picture.devicePixelRatio(), scale);
    }
};

QTEST_MAIN(HiDpiTest)
#include "test_hidpi.moc"
