// SPDX-License-Identifier: MIT
#include "playback/synth/sound_fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace quaverly {
namespace fs = std::filesystem;

// Searches data folders for SoundFont files, gives the XDG folders such a search can start from,
// and tells from a file's first bytes whether it could be a SoundFont. The functions share no
// state; the caller carries results from one to the next. The search goes by file name and kind
// alone, so a path it returns can still be refused by soundFontProblem. An empty string means no
// problem there, but no known folder from userDataFolder.
std::vector<std::string> findSoundFonts(const std::vector<std::string>& dataFolders)
{
    std::vector<std::string> found;
    const auto add = [&](const fs::path& file) {
        std::error_code error;
        if (!fs::is_regular_file(file, error))
            return;
        const std::string name = file.string();
        // The folder scan below meets the well-known names again; dropping repeats here keeps them
        // at their earlier, better place.
        if (std::find(found.begin(), found.end(), name) == found.end())
            found.push_back(name);
    };
    for (const auto& data : dataFolders) {
        std::vector<fs::path> folders;
        for (const char* sub : {"soundfonts", "sounds/sf3", "sounds/sf2"})
            folders.push_back(fs::path(data) / sub);
        // Name before folder: default-GM.sf3 in the last folder still comes ahead of
        // default-GM.sf2 in the first.
        for (const char* name : {"default-GM.sf3", "default-GM.sf2", "FluidR3_GM.sf3", "FluidR3_GM.sf2",
                                 "TimGM6mb.sf3", "TimGM6mb.sf2"})
            for (const auto& folder : folders)
                add(folder / name);
        for (const auto& folder : folders) {
            std::vector<fs::path> others;
            std::error_code error;
            // A folder that is missing or fails midway sets error and ends the loop without
            // throwing; what was gathered so far is kept.
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                auto extension = it->path().extension().string();
                std::transform(extension.begin(), extension.end(), extension.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (extension == ".sf2" || extension == ".sf3")
                    others.push_back(it->path());
            }
            // Directory order is unspecified, so sorting makes the result repeatable.
            std::sort(others.begin(), others.end());
            for (const auto& file : others)
                add(file);
        }
    }
    return found;
}

std::string soundFontProblem(const std::string& path)
{
    // O_NONBLOCK: a FIFO named as a SoundFont must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    struct stat info {};
    char head[12] = {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool read = regular && ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    if (!regular)
        return "not a regular file";
    // A SoundFont 2 file (.sf3 files too) is a RIFF file of form "sfbk".
    if (!read || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "sfbk", 4) != 0)
        return "not a SoundFont";
    return {};
}

std::string userDataFolder()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        return dataHome;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share";
    return {};
}

std::vector<std::string> systemDataFolders()
{
    std::vector<std::string> folders;
    const char* set = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = set && *set ? set : "/usr/local/share:/usr/share";
    // With "/a::b:/c", the empty entry and "b" are skipped. The last search finds no colon, so min
    // gives the length, 8, "/c" is taken, and start becomes 9, ending the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        // Relative entries are to be ignored, as the XDG rules say.
        if (colon > start && dirs[start] == '/')
            folders.push_back(dirs.substr(start, colon - start));
        start = colon + 1;
    }
    return folders;
}

} // namespace quaverly
