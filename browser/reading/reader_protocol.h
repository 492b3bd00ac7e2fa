// SPDX-License-Identifier: MIT
#pragma once

// What the folder reader (a program of its own, quaverly-folder-reader) and
// the player say to each other. The player starts it with the folder and
// what to leave alone on its command line; it answers on its standard
// output, one record after another: a tag, then for some a text ended by
// '\0'.

#include <cstdint>
#include <string_view>

#include <sys/inotify.h>

namespace quaverly::reader_protocol {

// The reader's file name, installed beside the player or in its libexec folder.
constexpr const char* ProgramName = "quaverly-folder-reader";

constexpr char WatchingFolder = 'W';  // + the folder's watch descriptor, in decimal
constexpr char WatchingParent = 'P';  // + its parent's
constexpr char Opened = 'O';       // + the folder, links resolved: it opened and gave entries
constexpr char SubFolder = 'd';    // + name
constexpr char MidiFile = 'f';     // + name
constexpr char StatsFollow = 'K';  // every entry of known kind sent; stat() of the others follows
constexpr char Looking = 'L';      // + the path of the entry whose stat() comes next
constexpr char LinkTarget = 'T';   // + where that entry, a link, points (absolute, on its text)
constexpr char StatDone = 'n';     // one more entry of unknown kind done with, or left alone
constexpr char Finished = 'E';

// With --watch the reader adds watches to the inotify instance it gets as
// descriptor 3, where the folder is read: names coming, going or renamed in
// the folder and the folder itself going; in its parent, names moved, which
// tell where the folder went when it is renamed.
constexpr std::uint32_t FolderChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t ParentChanges = IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr int InotifyDescriptor = 3;

// The player plays .mid and .midi files, in any letter case.
constexpr bool isMidiName(std::string_view name)
{
    const auto endsWith = [&](std::string_view suffix) {
        if (name.size() < suffix.size())
            return false;
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            char c = name[name.size() - suffix.size() + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i])
                return false;
        }
        return true;
    };
    return endsWith(".mid") || endsWith(".midi");
}

} // namespace quaverly::reader_protocol
