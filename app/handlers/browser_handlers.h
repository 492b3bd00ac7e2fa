// SPDX-License-Identifier: MIT
#pragma once

namespace quaverly {

class MIDI;

// A drive was chosen: move the folder list there, or tell the user the drive
// cannot be read and set the drive list back.
void DriveBox_Change(MIDI& form);
// A folder was opened: the file list follows it.
void DirBox_Change(MIDI& form);

} // namespace quaverly
