// SPDX-License-Identifier: MIT
#include "browser/folder_names.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quaverly::folders {

namespace {

// Reads the names in one folder, works out paths on their text, and puts names in natural order
// for display. readFolder returns raw file-system bytes in the order the system gives them, and
// sortNaturally then pairs each name with its decoded text and a sort key from naturalKey. The
// bytes stay beside the text because decoding may lose what is needed to open the file.
// currentFolder and absolutePath call each other, which ends because currentFolder passes on a
// path that is already absolute.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool wanted(Want want, mode_t mode)
{
    return want == Want::Folders ? S_ISDIR(mode) : S_ISREG(mode);
}

} // namespace

// Returns nullopt when the folder does not open, and an empty list when it opens but nothing
// matches. A null nameFilter lets every name through.
std::optional<std::vector<std::string>> readFolder(const std::string& folder, Want want,
                                                   bool (*nameFilter)(std::string_view))
{
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return std::nullopt;
    // The descriptor still belongs to dir, so it must not be closed here.
    const int fd = ::dirfd(dir.get());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() == '.')
            continue; // ".", ".." and hidden names
        if (nameFilter && !nameFilter(name))
            continue;
        bool keep = false;
        switch (entry->d_type) {
        case DT_DIR:
            keep = want == Want::Folders;
            break;
        case DT_REG:
            keep = want == Want::RegularFiles;
            break;
        case DT_LNK:
        case DT_UNKNOWN: {
            // Follow links: a link to a folder is opened like a folder.
            struct stat st {};
            // A dangling link fails the stat and is left out; st_mode is read only after success.
            keep = ::fstatat(fd, entry->d_name, &st, 0) == 0 && wanted(want, st.st_mode);
            break;
        }
        default:
            break;
        }
        if (keep)
            names.emplace_back(name);
    }
    return names;
}

std::string currentFolder()
{
    std::error_code error;
    const auto path = std::filesystem::current_path(error);
    if (error || path.empty())
        return "/";
    return absolutePath(path.string());
}

std::string absolutePath(const std::string& path)
{
    std::filesystem::path full(path);
    if (full.is_relative())
        full = std::filesystem::path(currentFolder()) / full;
    std::string text = full.lexically_normal().string();
    // "//" at the start means nothing special on Linux.
    while (text.size() > 1 && text[0] == '/' && text[1] == '/')
        text.erase(0, 1);
    // Normalising "/a/b/.." leaves "/a/", so the end is trimmed too; the size test keeps "/"
    // itself.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "/" : text;
}

// Expects the form absolutePath gives: "/a/b" yields "/a", but "/a/b/" would yield "/a/b".
std::string parentFolder(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string childPath(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

QString displayName(std::string_view bytes)
{
    return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

// Builds a key whose plain code-unit order is the natural order. "Song 007" becomes "song ", '0',
// U+0001, "7", and "Song 10" becomes "song ", '0', U+0002, "10", so 7 comes before 10.
QString naturalKey(const QString& name)
{
    const QString folded = name.toCaseFolded();
    QString key;
    key.reserve(folded.size() + 8);
    const qsizetype size = folded.size();
    for (qsizetype i = 0; i < size;) {
        const QChar c = folded.at(i);
        if (c < u'0' || c > u'9') {
            key.append(c);
            ++i;
            continue;
        }
        // A run of digits: leading zeros dropped, then its length, then the
        // digits, so a longer number sorts after a shorter one. The leading
        // '0' keeps digit runs where digits sort among other characters.
        qsizetype end = i;
        while (end < size && folded.at(end) >= u'0' && folded.at(end) <= u'9')
            ++end;
        qsizetype first = i;
        // Stops one short of the end, so "000" keeps a single "0".
        while (first + 1 < end && folded.at(first) == u'0')
            ++first;
        key.append(u'0');
        // The length must fit one UTF-16 unit; runs longer than 0xFFFF digits share the capped
        // value.
        key.append(QChar(static_cast<char16_t>(std::min<qsizetype>(end - first, 0xFFFF))));
        key.append(QStringView(folded).sliced(first, end - first));
        i = end;
    }
    return key;
}

std::vector<SortedName> sortNaturally(std::vector<std::string> names)
{
    std::vector<SortedName> sorted;
    sorted.reserve(names.size());
    for (auto& bytes : names) {
        QString display = displayName(bytes);
        QString key = naturalKey(display);
        sorted.push_back({std::move(bytes), std::move(display), std::move(key)});
    }
    std::sort(sorted.begin(), sorted.end(), [](const SortedName& a, const SortedName& b) {
        const int order = QString::compare(a.key, b.key, Qt::CaseSensitive);
        // "a1" and "a01" have equal keys; comparing the bytes gives them a fixed order, "a01"
        // first.
        return order != 0 ? order < 0 : a.bytes < b.bytes;
    });
    return sorted;
}

} // namespace quaverly::folders
