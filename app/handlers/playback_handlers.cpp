// SPDX-License-Identifier: MIT
#include "app/handlers/playback_handlers.h"

#include "app/midi_window.h"

namespace quaverly {

void cmbPlay_Click(MIDI& form)
{
    form.MMControl.setCommand("Close");
    // Folder and name are joined with one separator, as they stand: nothing
    // checks that a file is selected. The bytes go to the device unchanged.
    form.CurrentFile = form.DirBox->path() + '/' + form.FileBox->fileName();
    form.MMControl.setFileName(form.CurrentFile);
    form.MMControl.setCommand("Open");
    form.MMControl.setCommand("Play");
    form.cmbPlay->setEnabled(false);
    form.cmbStop->setEnabled(true);
    form.Timer1->setEnabled(true);
}

void cmbStop_Click(MIDI& form)
{
    form.MMControl.setCommand("Stop");
    form.cmbPlay->setEnabled(true);
    form.cmbStop->setEnabled(false);
    form.Timer1->setEnabled(false);
}

void Timer1_Timer(MIDI& form)
{
    if (form.MMControl.mode() != ModeStopped)
        return;
    // Two separate tests, not one choice: RepeatFlag holds only -1 or 0, so
    // exactly one of them acts.
    if (form.RepeatFlag == -1) {
        // FileName is not set again: the same file starts over.
        form.MMControl.setCommand("Close");
        form.MMControl.setCommand("Open");
        form.MMControl.setCommand("Play");
    }
    if (form.RepeatFlag == 0)
        cmbStop_Click(form);
}

void mnuYes_Click(MIDI& form)
{
    form.RepeatFlag = -1;
    form.mnuYes->setChecked(true);
    form.mnuNo->setChecked(false);
}

void mnuNo_Click(MIDI& form)
{
    form.RepeatFlag = 0;
    form.mnuNo->setChecked(true);
    form.mnuYes->setChecked(false);
}

} // namespace quaverly
