// SPDX-License-Identifier: MIT
#pragma once

#include "app/midi_window.h"

#include <QAbstractItemModel>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace quaverly::testing {

enum class PlaybackState { Idle, Playing };

// The playback state the window shows. Play, Stop and the timer always
// change together; anything else is a fault of the handlers.
inline PlaybackState playbackState(const MIDI& window)
{
    const bool playing = !window.cmbPlay->isEnabled() && window.cmbStop->isEnabled() && window.Timer1->enabled();
    const bool idle = window.cmbPlay->isEnabled() && !window.cmbStop->isEnabled() && !window.Timer1->enabled();
    if (playing == idle)
        qFatal("buttons and timer disagree about the playback state");
    return playing ? PlaybackState::Playing : PlaybackState::Idle;
}

// Selects the file list's row shown as bareName; false when it is not listed.
inline bool selectFile(MIDI& window, const QString& bareName)
{
    QAbstractItemModel* model = window.FileBox->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (index.data().toString() == bareName) {
            window.FileBox->setCurrentIndex(index);
            return true;
        }
    }
    return false;
}

} // namespace quaverly::testing

Q_DECLARE_METATYPE(quaverly::testing::PlaybackState)
