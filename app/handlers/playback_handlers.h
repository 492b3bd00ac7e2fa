// SPDX-License-Identifier: MIT
#pragma once

namespace quaverly {

class MIDI;

void cmbPlay_Click(MIDI& form);
void cmbStop_Click(MIDI& form);
// The end-of-piece watch, every 100 ms while a piece plays.
void Timer1_Timer(MIDI& form);
void mnuYes_Click(MIDI& form);
void mnuNo_Click(MIDI& form);

} // namespace quaverly
