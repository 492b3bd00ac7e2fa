// SPDX-License-Identifier: MIT
#include "browser/reading/volume_source.h"

#include "browser/reading/folder_names.h"
#include "process/mount_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>

namespace quaverly {

namespace {

// File systems that never hold the user's files.
// Memory file systems (tmpfs, ramfs) are left out too: they hold the
// system's run-time files, not music. A folder on one is still reached
// through the folder list, and the drive list shows its volume while open.
constexpr std::array<std::string_view, 29> pseudoTypes{
    "autofs",  "binfmt_misc", "bpf",       "cgroup",    "cgroup2",  "configfs", "debugfs",
    "devpts",  "devtmpfs",    "efivarfs",  "fusectl",   "hugetlbfs", "mqueue",  "nsfs",
    "overlay", "proc",        "pstore",    "ramfs",     "rpc_pipefs", "securityfs", "selinuxfs",
    "squashfs", "sysfs",      "tracefs",   "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse",
    "nfsd", "tmpfs"};

// Where the system mounts its own things (boot partitions included, and the
// files a container mounts over /etc). /run/media holds removable media on
// some desktops and is kept.
constexpr std::array<std::string_view, 9> systemPlaces{"/proc", "/sys", "/dev", "/run", "/snap",
                                                         "/boot", "/efi", "/var/lib/docker", "/etc"};

bool offered(const Mount& mount)
{
    if (mount.mountPoint == "/")
        return true; // whatever it is, the root holds the user's files
    if (std::find(pseudoTypes.begin(), pseudoTypes.end(), mount.type) != pseudoTypes.end())
        return false;
    if (!folders::holds("/run/media", mount.mountPoint)) {
        for (const auto place : systemPlaces) {
            if (folders::holds(place, mount.mountPoint))
                return false;
        }
    }
    return true;
}

// Volume labels by device name ("sdb1"), from the links udev keeps; /dev
// is a memory file system that always answers.
std::map<QString, QString> labels()
{
    std::map<QString, QString> byDevice;
    const QDir folder(QStringLiteral("/dev/disk/by-label"));
    for (const QFileInfo& link : folder.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString device = QFileInfo(link.symLinkTarget()).fileName();
        const QByteArray label = QFile::encodeName(link.fileName());
        if (!device.isEmpty())
            byDevice[device] = labelShown(std::string_view(label.constData(), static_cast<std::size_t>(label.size())));
    }
    return byDevice;
}

QString nameOf(const Mount& mount, const std::map<QString, QString>& labelled)
{
    const QString source = folders::displayName(mount.source);
    if (source.startsWith(u'/')) {
        const QString device = QFileInfo(source).fileName();
        if (const auto label = labelled.find(device); label != labelled.end())
            return label->second;
        return device;
    }
    return source;
}

class SystemVolumes final : public VolumeSource {
public:
    std::vector<Volume> volumes() const override
    {
        const auto labelled = labels();
        std::vector<Volume> result;
        for (const Mount& mount : mountTable()) {
            if (!offered(mount))
                continue;
            // The same place can be mounted more than once; the last one is
            // the one seen there.
            std::erase_if(result, [&](const Volume& v) { return v.mountPoint == mount.mountPoint; });
            result.push_back({mount.mountPoint, nameOf(mount, labelled)});
        }
        // The root holds every folder, also where it is no mount point of
        // its own (a plain chroot).
        if (std::none_of(result.begin(), result.end(), [](const Volume& v) { return v.mountPoint == "/"; }))
            result.push_back({"/", QStringLiteral("/")});
        return result;
    }

    Volume holding(const std::string& folder) const override
    {
        const std::string mountPoint = mountPointOf(folder);
        for (Volume& volume : volumes()) {
            if (volume.mountPoint == mountPoint)
                return volume;
        }
        // A kind the list does not offer (a memory file system, say).
        const auto mounts = mountTable();
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
            if (mount->mountPoint == mountPoint)
                return {mountPoint, nameOf(*mount, labels())};
        }
        return {mountPoint, folders::displayName(mountPoint)};
    }
};

} // namespace

Volume VolumeSource::holding(const std::string& folder) const
{
    Volume best{"/", QStringLiteral("/")};
    bool matched = false;
    for (Volume& volume : volumes()) {
        if (folders::holds(volume.mountPoint, folder) && (!matched || volume.mountPoint.size() > best.mountPoint.size())) {
            best = std::move(volume);
            matched = true;
        }
    }
    return best;
}

QString labelShown(std::string_view udevName)
{
    // udev writes a space and other unsafe bytes as \xHH.
    std::string label;
    label.reserve(udevName.size());
    for (std::size_t at = 0; at < udevName.size(); ++at) {
        const auto hex = [&](std::size_t i) { return std::isxdigit(static_cast<unsigned char>(udevName[i])) != 0; };
        if (udevName[at] == '\\' && at + 3 < udevName.size() && udevName[at + 1] == 'x' && hex(at + 2) && hex(at + 3)) {
            label.push_back(static_cast<char>(std::stoi(std::string(udevName.substr(at + 2, 2)), nullptr, 16)));
            at += 3;
            continue;
        }
        label.push_back(udevName[at]);
    }
    // A label is a name like any other: what would hide or reorder it shows as its code.
    return folders::displayName(label);
}

std::shared_ptr<const VolumeSource> systemVolumes()
{
    static const auto source = std::make_shared<const SystemVolumes>();
    return source;
}

bool onLocalDisk(const std::string& path)
{
    const auto found =
        volumeReached(path.starts_with('/') ? path : folders::childPath(folders::currentFolder(), path));
    return found.reached && answersAlways(found.mount.type);
}

std::string mountPointOf(const std::string& folder)
{
    return mountHolding(folder).mountPoint;
}

} // namespace quaverly
