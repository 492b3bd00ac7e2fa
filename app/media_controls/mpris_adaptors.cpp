// SPDX-License-Identifier: MIT
#include "app/media_controls/mpris_adaptors.h"

#include "app/media_controls/media_controls.h"

namespace quaverly {

// Passes bus calls and property access on to one MediaControls object, keeping no playback state
// here. That object is the QObject parent of both adaptors, so it deletes them. Registering it
// with ExportAdaptors is what puts them on the bus.
MprisRootAdaptor::MprisRootAdaptor(MediaControls* controls) : QDBusAbstractAdaptor(controls), controls_(controls) {}

QString MprisRootAdaptor::identity() const
{
    return QStringLiteral("Quaverly");
}

QString MprisRootAdaptor::desktopEntry() const
{
    // Must stay equal to the name main() gives setDesktopFileName, without a .desktop suffix.
    return QStringLiteral("io.github.quaverly.Quaverly");
}

void MprisRootAdaptor::Raise()
{
    controls_->raise();
}

void MprisRootAdaptor::Quit()
{
    controls_->quit();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MediaControls* controls) : QDBusAbstractAdaptor(controls), controls_(controls)
{
}

QString MprisPlayerAdaptor::playbackStatus() const
{
    return controls_->playbackStatus();
}

QString MprisPlayerAdaptor::loopStatus() const
{
    return controls_->loopStatus();
}

void MprisPlayerAdaptor::setLoopStatus(const QString& status)
{
    controls_->setLoopStatus(status);
}

double MprisPlayerAdaptor::volume() const
{
    return controls_->volume();
}

void MprisPlayerAdaptor::setVolume(double volume)
{
    controls_->setVolume(volume);
}

QVariantMap MprisPlayerAdaptor::metadata() const
{
    return controls_->metadata();
}

// In microseconds: 5 s into a piece of known length 3 s reads 3000000.
qlonglong MprisPlayerAdaptor::position() const
{
    return controls_->positionMicroseconds();
}

bool MprisPlayerAdaptor::canPlay() const
{
    return controls_->canPlay();
}

void MprisPlayerAdaptor::Play()
{
    controls_->play();
}

void MprisPlayerAdaptor::Stop()
{
    controls_->stop();
}

// Ends the piece: a later Play closes and reopens the file instead of resuming.
void MprisPlayerAdaptor::Pause()
{
    controls_->stop();
}

void MprisPlayerAdaptor::PlayPause()
{
    controls_->playPause();
}

} // namespace quaverly
