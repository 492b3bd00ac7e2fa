// SPDX-License-Identifier: MIT
#pragma once

// Where each control of the player window belongs, in twips, for the tests
// that check the layout at any scale.

#include "app/midi_window.h"

#include <QRect>
#include <QString>
#include <QtTest>

#include <map>

namespace quaverly::testing {

// Adds the columns "name" and "twipsRect" and one row per visible control.
inline void addControlTwipsRows()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("twipsRect");
    QTest::newRow("DriveBox") << "DriveBox" << QRect(0, 0, 1815, 315);
    QTest::newRow("DirBox") << "DirBox" << QRect(0, 480, 1815, 1155);
    QTest::newRow("FileBox") << "FileBox" << QRect(1920, 0, 1815, 1620);
    QTest::newRow("cmbPlay") << "cmbPlay" << QRect(0, 1800, 1335, 375);
    QTest::newRow("cmbStop") << "cmbStop" << QRect(2400, 1800, 1335, 375);
}

inline QWidget* controlNamed(const MIDI& window, const QString& name)
{
    const std::map<QString, QWidget*> controls{{"DriveBox", window.DriveBox}, {"DirBox", window.DirBox},
                                               {"FileBox", window.FileBox},   {"cmbPlay", window.cmbPlay},
                                               {"cmbStop", window.cmbStop}};
    return controls.at(name);
}

} // namespace quaverly::testing
