// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

namespace quaverly {

class MIDI;

// Once the file list's selection has rested a moment on a file, `prepare`
// is given the path that Play would open, so that the device can load the
// piece's instruments before Play is clicked. Only files on local disks are
// named: reading one on a network or FUSE volume could leave the device
// waiting on it.
void prepareOnSelection(MIDI& window, std::function<void(const std::string& path)> prepare);

} // namespace quaverly
