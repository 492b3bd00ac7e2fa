// SPDX-License-Identifier: MIT
#include "app/piece_preparation.h"

#include "app/midi_window.h"
#include "browser/reading/volume_source.h"

#include <QItemSelectionModel>
#include <QTimer>

#include <chrono>

namespace quaverly {
namespace {

// Long enough that stepping through the list with the arrow keys loads
// nothing on the way; short against the time a hand takes to reach Play.
constexpr std::chrono::milliseconds kSelectionRest{100};

} // namespace

void prepareOnSelection(MIDI& window, std::function<void(const std::string& path)> prepare)
{
    auto* rested = new QTimer(&window);
    rested->setSingleShot(true);
    rested->setInterval(kSelectionRest);
    QObject::connect(rested, &QTimer::timeout, &window, [&window, prepare = std::move(prepare)] {
        const std::string name = window.FileBox->fileName();
        if (name.empty())
            return;
        // Joined as the Play button joins them.
        const std::string path = window.DirBox->path() + '/' + name;
        if (onLocalDisk(path))
            prepare(path);
    });
    QObject::connect(window.FileBox->selectionModel(), &QItemSelectionModel::selectionChanged, rested,
                     qOverload<>(&QTimer::start));
}

} // namespace quaverly
