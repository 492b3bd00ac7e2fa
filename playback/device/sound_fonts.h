// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace quaverly {

// The SoundFonts worth trying, best first, among those that exist: the
// well-known General MIDI ones by name (default-GM, FluidR3_GM, TimGM6mb),
// then any other .sf2 or .sf3 file, each looked for in the soundfonts/,
// sounds/sf3/ and sounds/sf2/ folders of the data folders given (the
// user's first).
std::vector<std::string> findSoundFonts(const std::vector<std::string>& dataFolders);

// The XDG data folders: $XDG_DATA_HOME (~/.local/share), then
// $XDG_DATA_DIRS (/usr/local/share:/usr/share).
std::vector<std::string> dataFolders();

} // namespace quaverly
