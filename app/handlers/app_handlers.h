// SPDX-License-Identifier: MIT
#pragma once

namespace quaverly {

class MIDI;

// The load step: centre the window, then switch repeat off.
void Form_Load(MIDI& form);
// File > Quit (Ctrl+Q): the program ends at once.
void mnuQuit_Click(MIDI& form);

} // namespace quaverly
