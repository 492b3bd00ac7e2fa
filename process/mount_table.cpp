// SPDX-License-Identifier: MIT
#include "process/mount_table.h"

#include "process/path_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <deque>
#include <fstream>
#include <string_view>

namespace quaverly {

namespace {

// The mount table writes space, tab, newline and backslash as \ooo.
std::string unescaped(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
        // after it is copied as it stands; the length test comes first so that octal never reads
        // past the field.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        text.push_back(field[i]);
    }
    return text;
}

// The last one mounted at the longest mount point holding path.
const Mount* holding(const std::vector<Mount>& mounts, std::string_view path)
{
    const Mount* best = nullptr;
    for (const Mount& mount : mounts) {
        // Two mount points of equal length that both hold path are the same folder, so >= lets the
        // later mount, which covers the earlier one, win. The result points into mounts and lives
        // no longer than it.
        if (path_text::holds(mount.mountPoint, path) && (!best || mount.mountPoint.size() >= best->mountPoint.size()))
            best = &mount;
    }
    return best;
}

// The names of a path, first to last, put before those still to follow.
void prependNames(std::deque<std::string>& names, std::string_view path)
{
    // Gathered first and inserted as one block, because pushing each name to the front would
    // reverse them. Empty names are dropped: "a//b/" gives "a" and "b".
    std::vector<std::string> found;
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            found.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    names.insert(names.begin(), found.begin(), found.end());
}

} // namespace

std::vector<Mount> mountTable()
{
    std::vector<Mount> mounts;
    // If the table cannot be opened the loop never runs and the result is empty; lookups then fall
    // back to "/" with an empty type.
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> fields;
        // The fields are views into line, valid only until the next getline; unescaped makes the
        // copies that are kept.
        std::string_view rest(line);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        // The number of optional fields varies, so type and source are found from the lone "-". In
        // "36 35 98:0 / /mnt/a rw shared:1 - ext4 /dev/sda1 rw", field 4 is the mount point and
        // the two after the dash are "ext4" and "/dev/sda1".
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3)
            continue;
        mounts.push_back({unescaped(fields[4]), unescaped(dash[1]), unescaped(dash[2])});
    }
    return mounts;
}

Mount mountHolding(const std::string& path)
{
    const auto mounts = mountTable();
    const Mount* found = holding(mounts, path);
    // Returned as a copy, since the table goes away with this call.
    return found ? *found : Mount{"/", {}, {}};
}

bool inotifyFollows(const std::string& type)
{
    // The size must match the list: a larger one would leave empty names at the end, which an
    // empty type would match.
    static constexpr std::array<std::string_view, 27> followed{
        "ext2",  "ext3",  "ext4",    "xfs",     "btrfs", "f2fs",    "jfs",  "reiserfs", "vfat",
        "msdos", "exfat", "ntfs3",   "hfs",     "hfsplus", "iso9660", "udf", "squashfs", "erofs",
        "overlay", "tmpfs", "ramfs", "devtmpfs", "zfs",  "bcachefs", "nilfs2", "minix", "ufs"};
    return std::find(followed.begin(), followed.end(), type) != followed.end();
}

bool answersAlways(const std::string& type)
{
    // A type not listed, or an empty one, counts as one that may not answer. The list is kept
    // apart from the one above, and devtmpfs, for one, is only there.
    static constexpr std::string_view kAnswering[] = {
        "ext2", "ext3",    "ext4",    "xfs",      "btrfs", "f2fs",  "jfs",   "reiserfs", "vfat",  "exfat", "ntfs3",
        "hfsplus", "iso9660", "udf", "squashfs", "erofs", "overlay", "tmpfs", "ramfs",   "zfs",   "bcachefs"};
    return std::find(std::begin(kAnswering), std::end(kAnswering), type) != std::end(kAnswering);
}

VolumeReached volumeReached(const std::string& path)
{
    constexpr int kMaxLinks = 40; // as the kernel allows
    // One reading of the table serves the whole walk.
    const auto mounts = mountTable();
    const auto at = [&](const std::string& place) {
        const Mount* found = holding(mounts, place);
        return found ? *found : Mount{"/", {}, {}};
    };
    std::deque<std::string> names;
    // ".." is taken where it stands, as the kernel takes it: after a link,
    // it leads out of the link's target.
    prependNames(names, path);
    // Holds the part already walked, with no links left in it, so taking its parent as text is
    // right for "..".
    std::string resolved = "/";
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            resolved = path_text::parent(resolved);
            continue;
        }
        const std::string next = path_text::child(resolved, name);
        Mount mount = at(next);
        // Not looked at: a call on it may not end.
        if (!answersAlways(mount.type))
            return {std::move(mount), true};
        struct stat info {};
        // A name that is missing or cannot be examined is treated like a plain one, so a path that
        // does not exist still leads to a file system.
        if (::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            resolved = next;
            continue;
        }
        std::array<char, PATH_MAX> buffer{};
        const ssize_t length = ::readlink(next.c_str(), buffer.data(), buffer.size());
        // Forty links are followed and the next one gives up, which is what ends a loop of links.
        if (length <= 0 || ++links > kMaxLinks)
            return {std::move(mount), false};
        // A relative target starts from the folder holding the link, as resolved has not moved on
        // to next. With /home/a/l leading to "../b/c", the walk goes from /home/a to /home, then
        // to /home/b/c. The length is above zero here, so front() is valid.
        const std::string_view target(buffer.data(), static_cast<std::size_t>(length));
        if (target.front() == '/')
            resolved.assign(1, '/');
        prependNames(names, target);
    }
    return {at(resolved), true};
}

} // namespace quaverly
