// SPDX-License-Identifier: MIT
#include "browser/volume_source.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <array>
#include <string_view>

namespace quaverly {

namespace {

// File systems that never hold the user's files.
// Memory file systems (tmpfs, ramfs) are left out too: they hold the
// system's run-time files, not music.
constexpr std::array<std::string_view, 29> pseudoTypes{
    "autofs",  "binfmt_misc", "bpf",       "cgroup",    "cgroup2",  "configfs", "debugfs",
    "devpts",  "devtmpfs",    "efivarfs",  "fusectl",   "hugetlbfs", "mqueue",  "nsfs",
    "overlay", "proc",        "pstore",    "ramfs",     "rpc_pipefs", "securityfs", "selinuxfs",
    "squashfs", "sysfs",      "tracefs",   "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse",
    "nfsd", "tmpfs"};

// Where the system mounts its own things (boot partitions included). /run/media holds removable media
// on some desktops and is kept.
constexpr std::array<std::string_view, 8> systemPlaces{"/proc", "/sys", "/dev", "/run", "/snap",
                                                         "/boot", "/efi", "/var/lib/docker"};

bool under(std::string_view path, std::string_view folder)
{
    return path == folder
        || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool listed(const QStorageInfo& info, const std::string& mountPoint)
{
    if (mountPoint == "/")
        return true; // whatever it is, the root holds the user's files
    if (!info.isValid())
        return false;
    const QByteArray type = info.fileSystemType();
    const std::string_view typeView(type.constData(), static_cast<std::size_t>(type.size()));
    if (std::find(pseudoTypes.begin(), pseudoTypes.end(), typeView) != pseudoTypes.end())
        return false;
    if (!under(mountPoint, "/run/media")) {
        for (const auto place : systemPlaces) {
            if (under(mountPoint, place))
                return false;
        }
    }
    // Files mounted over files (a container's /etc/hosts) are not folders.
    return QFileInfo(info.rootPath()).isDir();
}

class SystemVolumes final : public VolumeSource {
public:
    std::vector<Volume> volumes() const override
    {
        std::vector<Volume> result;
        for (const QStorageInfo& info : QStorageInfo::mountedVolumes()) {
            const QByteArray root = QFile::encodeName(info.rootPath());
            std::string mountPoint(root.constData(), static_cast<std::size_t>(root.size()));
            if (!listed(info, mountPoint))
                continue;
            // The same place can be mounted more than once; the last one is
            // the one seen there.
            std::erase_if(result, [&](const Volume& v) { return v.mountPoint == mountPoint; });
            QString name = info.name();
            if (name.isEmpty()) {
                const QString device = QFile::decodeName(info.device());
                name = device.startsWith(u'/') ? device.section(u'/', -1) : device;
            }
            result.push_back({std::move(mountPoint), name});
        }
        return result;
    }
};

} // namespace

std::shared_ptr<const VolumeSource> systemVolumes()
{
    static const auto source = std::make_shared<const SystemVolumes>();
    return source;
}

} // namespace quaverly
