// SPDX-License-Identifier: MIT
#pragma once

// Helpers shared by the folder and file lists: paths worked out on their
// text, which names the file list takes, and how a name is shown.

#include <QString>

#include <string>
#include <string_view>

namespace quaverly::folders {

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

// Whether folder is path or one of its ancestors ("/" holds every absolute path).
bool holds(std::string_view folder, std::string_view path);

// The player plays .mid and .midi files, in any letter case.
bool isMidiName(std::string_view name);

// The case-folded UTF-8 form of a name that is not plain ASCII, by which it
// takes its place in the natural order; empty for a plain ASCII name.
std::string foldedName(std::string_view bytes);

// Shows file-system bytes as text, exactly as they are: bytes that are not
// UTF-8 show as replacement marks, and characters that are invisible or
// change the reading order (controls, bidirectional marks, zero-width
// characters) show as their code, such as "\u202E". The bytes themselves
// are kept elsewhere for the path.
QString displayName(std::string_view bytes);

} // namespace quaverly::folders
