// SPDX-License-Identifier: MIT
#pragma once

#include "browser/reading/volume_source.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quaverly::testing {

// A volume source whose volumes the test sets.
class FixedVolumes final : public VolumeSource {
public:
    explicit FixedVolumes(std::vector<Volume> volumes) : volumes_(std::move(volumes)) {}
    std::vector<Volume> volumes() const override
    {
        // The copy is made while the lock is held, so a reader in one thread gets either the old
        // list or the new one, never a half-replaced one.
        std::lock_guard lock(mutex_);
        return volumes_;
    }
    void set(std::vector<Volume> volumes)
    {
        std::lock_guard lock(mutex_);
        volumes_ = std::move(volumes);
    }

private:
    // Mutable so that the const volumes() can lock it too.
    mutable std::mutex mutex_;
    std::vector<Volume> volumes_;
};

// Each call makes a separate source holding the single volume "/", so a set() on one does not
// reach another.
inline std::shared_ptr<FixedVolumes> rootOnly()
{
    return std::make_shared<FixedVolumes>(std::vector<Volume>{{"/", QStringLiteral("root")}});
}

} // namespace quaverly::testing
