// SPDX-License-Identifier: MIT
#include "app/handlers/app_handlers.h"

#include "app/midi_window.h"
#include "app/toolkit/controls.h"
#include "app/handlers/playback_handlers.h"

namespace quaverly {

void Form_Load(MIDI& form)
{
    // Each side halved separately, in floating point, unclamped: a screen
    // smaller than the window leaves it partly off the screen. Top first.
    form.setTopTwips(form.screenHeightTwips() / 2 - form.heightTwips() / 2);
    form.setLeftTwips(form.screenWidthTwips() / 2 - form.widthTwips() / 2);
    mnuNo_Click(form);
}

void mnuQuit_Click(MIDI&)
{
    // Nothing is sent to the device: a playing piece is neither stopped nor
    // closed by the program.
    toolkit::endProgram();
}

} // namespace quaverly
