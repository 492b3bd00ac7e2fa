// SPDX-License-Identifier: MIT
#pragma once

// Absolute paths worked out on their text alone, touching no file system:
// shared by the mount table and the lists. No Qt.

#include <string>
#include <string_view>

namespace quaverly::path_text {

// Parent folder of an absolute path; "/" for "/".
inline std::string parent(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Joins a folder and a name with one slash.
inline std::string child(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Whether folder is path or one of its ancestors ("/" holds every absolute path).
inline bool holds(std::string_view folder, std::string_view path)
{
    if (folder == "/")
        return path.starts_with('/');
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

} // namespace quaverly::path_text
