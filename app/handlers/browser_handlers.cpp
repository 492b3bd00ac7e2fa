// SPDX-License-Identifier: MIT
#include "app/handlers/browser_handlers.h"

#include "app/midi_window.h"
#include "app/toolkit/controls.h"

#include <exception>

namespace quaverly {

void DriveBox_Change(MIDI& form)
{
    try {
        form.DirBox->setPath(form.DriveBox->drive());
        return;
    } catch (const std::exception&) {
        // Any failure to read the drive list or move the folder list lands here.
    }
    toolkit::messageBox(&form, QStringLiteral("The drive is not accessible"), QStringLiteral("Drive Error"));
    // The folder list kept its path: show that folder's drive again. This
    // runs this handler once more, nested, when the drive list changes.
    form.DriveBox->setDrive(form.DirBox->path());
}

void DirBox_Change(MIDI& form)
{
    form.FileBox->setPath(form.DirBox->path());
}

} // namespace quaverly
