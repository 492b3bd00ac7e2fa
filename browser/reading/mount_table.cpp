// SPDX-License-Identifier: MIT
#include "browser/reading/mount_table.h"

#include "browser/reading/folder_names.h"

#include <algorithm>
#include <array>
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
        // Three octal digits must follow within the field; a backslash without them is kept as it
        // stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            // Skips the three digits; the loop's own ++i passes the backslash.
            i += 3;
            continue;
        }
        text.push_back(field[i]);
    }
    return text;
}

} // namespace

std::vector<Mount> mountTable()
{
    std::vector<Mount> mounts;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> fields;
        // The fields are views into line, good only until the next getline(); unescaped() copies
        // what is kept.
        std::string_view rest(line);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        // The number of optional fields varies, so type and source are counted from the lone "-",
        // not from the start.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // At least three fields from the dash on, so that dash[1] and dash[2] exist; a shorter
        // line is passed over.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3)
            continue;
        mounts.push_back({unescaped(fields[4]), unescaped(dash[1]), unescaped(dash[2])});
    }
    return mounts;
}

Mount mountHolding(const std::string& path)
{
    Mount best{"/", {}, {}};
    bool matched = false;
    for (Mount& mount : mountTable()) {
        // On equal length the later mount wins, since it covers the earlier one: of two at "/mnt",
        // the second is taken.
        if (folders::holds(mount.mountPoint, path) && (!matched || mount.mountPoint.size() >= best.mountPoint.size())) {
            best = std::move(mount);
            matched = true;
        }
    }
    return best;
}

bool inotifyFollows(const std::string& type)
{
    static constexpr std::array<std::string_view, 27> followed{
        "ext2",  "ext3",  "ext4",    "xfs",     "btrfs", "f2fs",    "jfs",  "reiserfs", "vfat",
        "msdos", "exfat", "ntfs3",   "hfs",     "hfsplus", "iso9660", "udf", "squashfs", "erofs",
        "overlay", "tmpfs", "ramfs", "devtmpfs", "zfs",  "bcachefs", "nilfs2", "minix", "ufs"};
    // Whole names only: "fuse.sshfs", an unlisted type or the empty type of mountHolding()'s
    // fallback gives false.
    return std::find(followed.begin(), followed.end(), type) != followed.end();
}

} // namespace quaverly
