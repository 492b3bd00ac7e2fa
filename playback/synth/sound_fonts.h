// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace quaverly {

// The SoundFonts worth trying, best first, among those that exist: data
// folder by data folder, as given, the well-known General MIDI ones by name
// (default-GM, FluidR3_GM, TimGM6mb), then any other .sf2 or .sf3 file,
// each looked for in its soundfonts/, sounds/sf3/ and sounds/sf2/ folders.
std::vector<std::string> findSoundFonts(const std::vector<std::string>& dataFolders);

// Why the file at path cannot be a SoundFont (missing, not a regular file,
// not a RIFF "sfbk" file); empty when it may be one. Reads its first bytes.
std::string soundFontProblem(const std::string& path);

// The user's own XDG data folder: $XDG_DATA_HOME, else ~/.local/share;
// empty when neither is known.
std::string userDataFolder();

// The system's XDG data folders: $XDG_DATA_DIRS, else /usr/local/share and
// /usr/share.
std::vector<std::string> systemDataFolders();

} // namespace quaverly
