// SPDX-License-Identifier: MIT
#pragma once

// Helpers shared by the folder and file lists: reading a folder's names as
// raw bytes, making paths absolute, and the natural sort order.

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverly::folders {

enum class Want { Folders, RegularFiles };

// The names in folder of entries of the wanted kind, hidden (dot) names left
// out, unsorted; nullopt when the folder cannot be opened. Only names that
// pass nameFilter (when given) are looked at further, so a folder of many
// files costs one stat() only for entries whose type readdir() leaves open.
std::optional<std::vector<std::string>> readFolder(const std::string& folder, Want want,
                                                   bool (*nameFilter)(std::string_view) = nullptr);

// The process's current folder, or "/" when it has none (removed).
std::string currentFolder();

// An absolute path without ".", ".." or doubled or trailing slashes, worked
// out on the text alone (symbolic links are left as they are). A relative
// path is taken from the current folder.
std::string absolutePath(const std::string& path);

// Parent folder of an absolute path; "/" for "/".
std::string parentFolder(const std::string& path);

// Joins a folder and a name with one slash.
std::string childPath(const std::string& folder, std::string_view name);

// Shows file-system bytes as text. Bytes that are not UTF-8 show as
// replacement marks; the bytes themselves are kept elsewhere for the path.
QString displayName(std::string_view bytes);

// A key that sorts names case-insensitively with digit runs in number order
// ("track2" before "track10"). Compare keys with QString::compare / operator<.
QString naturalKey(const QString& name);

// A name with its key, sorted by key then by bytes so that the order is total.
struct SortedName {
    std::string bytes;
    QString display;
    QString key;
};
std::vector<SortedName> sortNaturally(std::vector<std::string> names);

} // namespace quaverly::folders
