// SPDX-License-Identifier: MIT
#pragma once

#include "browser/reading/large_vector.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quaverly {

// What one reading of a folder found: its sub-folders (links to folders
// among them) and its MIDI files, each in natural order. Hidden (dot) names
// are left out. The names are packed in one block, so a folder of a million
// files costs little more than its names.
struct FolderListing {
    // The folder as the reading found it, symbolic links resolved.
    std::string folder;
    // Every name, each followed by a '\0'.
    LargeVector<char> names;
    // Offsets into names.
    LargeVector<std::uint32_t> subFolders;
    LargeVector<std::uint32_t> midiFiles;
    // False while the reading goes on: entries whose kind only a slow stat()
    // tells are missing until it answers.
    bool complete = true;

    std::string_view name(std::uint32_t offset) const { return std::string_view(names.data() + offset); }
};

} // namespace quaverly
