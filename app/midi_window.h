// SPDX-License-Identifier: MIT
#pragma once

#include "app/toolkit/controls.h"
#include "app/toolkit/form.h"
#include "browser/dir_list_box.h"
#include "browser/drive_list_box.h"
#include "browser/file_list_box.h"
#include "playback/multimedia_control.h"

#include <QAction>
#include <QMenu>

#include <cstdint>
#include <memory>
#include <string>

namespace quaverly {

// The player window: a plain owner of its controls, menu items and the two
// window-level variables. Every event it handles is wired to one handler
// function; the logic lives there.
class MIDI : public toolkit::Form {
public:
    explicit MIDI(std::unique_ptr<SequencerDevice> device,
                  std::shared_ptr<const VolumeSource> volumes = systemVolumes());
    ~MIDI() override;

    DriveListBox* DriveBox;
    DirListBox* DirBox;
    FileListBox* FileBox;
    toolkit::CommandButton* cmbPlay;
    toolkit::CommandButton* cmbStop;
    toolkit::Timer* Timer1;
    MultimediaControl MMControl;

    QMenu* mnuFile;
    QAction* mnuQuit;
    QMenu* mnuOptions;
    QMenu* mnuRepeat;
    QAction* mnuYes;
    QAction* mnuNo;

    // -1: repeat on, 0: repeat off.
    std::int16_t RepeatFlag = 0;
    // Full path given to the device by the last Play.
    std::string CurrentFile;

protected:
    void load() override;
};

} // namespace quaverly
