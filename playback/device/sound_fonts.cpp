// SPDX-License-Identifier: MIT
#include "playback/device/sound_fonts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace quaverly {
namespace fs = std::filesystem;

// Turns data folders into an ordered list of SoundFont paths, and builds such folders from the
// environment. Order is preference in both functions, since the first entry is meant to be tried
// first. Neither checks that a file really is a SoundFont: findSoundFonts() looks only at names
// and at whether a regular file is there.
std::vector<std::string> findSoundFonts(const std::vector<std::string>& dataFolders)
{
    std::vector<fs::path> folders;
    for (const auto& data : dataFolders)
        for (const char* sub : {"soundfonts", "sounds/sf3", "sounds/sf2"})
            folders.push_back(fs::path(data) / sub);

    std::vector<std::string> found;
    const auto add = [&](const fs::path& file) {
        std::error_code error;
        // With an error code, a missing or unreadable path yields false instead of throwing.
        if (!fs::is_regular_file(file, error))
            return;
        const std::string name = file.string();
        // The folder scan below meets the well-known files again; they keep their earlier, better
        // place.
        if (std::find(found.begin(), found.end(), name) == found.end())
            found.push_back(name);
    };
    // Names are the outer loop, so default-GM.sf3 in the last folder still comes before
    // FluidR3_GM.sf3 in the first.
    for (const char* name : {"default-GM.sf3", "default-GM.sf2", "FluidR3_GM.sf3", "FluidR3_GM.sf2", "TimGM6mb.sf3",
                             "TimGM6mb.sf2"})
        for (const auto& folder : folders)
            add(folder / name);
    for (const auto& folder : folders) {
        std::vector<fs::path> others;
        std::error_code error;
        // A folder that cannot be opened is skipped, and an error midway keeps what was already
        // listed.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            auto extension = it->path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".sf2" || extension == ".sf3")
                others.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the choice repeatable.
        std::sort(others.begin(), others.end());
        for (const auto& file : others)
            add(file);
    }
    return found;
}

std::vector<std::string> dataFolders()
{
    std::vector<std::string> folders;
    const auto set = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    // Relative entries are to be ignored, as the XDG rules say.
    const auto keep = [&](const std::string& folder) {
        if (!folder.empty() && folder.front() == '/')
            folders.push_back(folder);
    };
    const std::string home = set("HOME");
    const std::string dataHome = set("XDG_DATA_HOME");
    // An empty variable counts as unset. Without HOME either, the empty string is dropped by
    // keep().
    keep(!dataHome.empty() ? dataHome : home.empty() ? std::string() : home + "/.local/share");
    std::string dirs = set("XDG_DATA_DIRS");
    if (dirs.empty())
        dirs = "/usr/local/share:/usr/share";
    // "/a::/b" yields "/a", an empty entry that is dropped, and "/b". With no colon left, the end
    // of the text serves as one, and start then passes it.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        keep(dirs.substr(start, colon - start));
        start = colon + 1;
    }
    return folders;
}

} // namespace quaverly
