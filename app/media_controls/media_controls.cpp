// SPDX-License-Identifier: MIT
#include "app/media_controls/media_controls.h"

#include "app/handlers/app_handlers.h"
#include "app/media_controls/mpris_adaptors.h"
#include "app/midi_window.h"
#include "browser/reading/folder_names.h"
#include "app/handlers/playback_handlers.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QTimer>

#include <algorithm>
#include <string_view>

namespace quaverly {

namespace {

const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString busNameBase = QStringLiteral("org.mpris.MediaPlayer2.quaverly");

// The name the desktop shows: the file's name without its folder and its
// extension, shown as the lists show names (bytes that are not UTF-8 as
// replacement marks, invisible and reordering characters as their codes).
QString titleOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return folders::displayName(name);
}

// Every byte that is not plain in a URL is escaped, so a name that is not
// UTF-8 still leads back to the very file.
QString fileUrlOf(const std::string& path)
{
    const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}


} // namespace

std::unique_ptr<MediaControls> MediaControls::publish(MIDI& form, QDBusConnection bus)
{
    if (!bus.isConnected())
        return nullptr;
    std::unique_ptr<MediaControls> controls(new MediaControls(form, bus));
    if (!bus.registerObject(objectPath, controls.get(), QDBusConnection::ExportAdaptors))
        return nullptr;
    controls->requestName(busNameBase, false);
    return controls;
}

MediaControls::MediaControls(MIDI& form, QDBusConnection bus) : form_(form), bus_(std::move(bus))
{
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);

    connect(form_.mnuYes, &QAction::toggled, this, &MediaControls::scheduleUpdate);
    connect(form_.mnuNo, &QAction::toggled, this, &MediaControls::scheduleUpdate);
    const auto selected = [this] {
        ++selections_;
        scheduleUpdate();
    };
    QItemSelectionModel* selection = form_.FileBox->selectionModel();
    connect(selection, &QItemSelectionModel::selectionChanged, this, selected);
    connect(selection->model(), &QAbstractItemModel::modelReset, this, selected);
    form_.MMControl.setCommandListener([this](std::string_view command) { commandGiven(command); });
    form_.MMControl.setModeListener([this](int mode, bool settled) { modeRead(mode, settled); });
    // Heard on the device's thread; told from the window's.
    form_.MMControl.setVolumeListener(
        [this] { QMetaObject::invokeMethod(this, &MediaControls::scheduleUpdate, Qt::QueuedConnection); });
    sent_ = current();
}

MediaControls::~MediaControls()
{
    form_.MMControl.setCommandListener(nullptr);
    form_.MMControl.setModeListener(nullptr);
    form_.MMControl.setVolumeListener(nullptr);
    bus_.unregisterObject(objectPath);
    if (!busName_.isEmpty())
        bus_.interface()->asyncCall(QStringLiteral("ReleaseName"), busName_);
}

void MediaControls::requestName(const QString& name, bool isFallback)
{
    constexpr uint doNotQueue = 4;
    constexpr uint primaryOwner = 1;
    constexpr uint alreadyOwner = 4;
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.interface()->asyncCall(QStringLiteral("RequestName"), name, doNotQueue), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, name, isFallback](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<uint> reply = *call;
        if (!reply.isError() && (reply.value() == primaryOwner || reply.value() == alreadyOwner))
            busName_ = name;
        else if (!isFallback)
            // Another Quaverly has the name: a second instance takes one of
            // its own, in the form the desktops look for.
            requestName(QStringLiteral("%1.instance%2").arg(busNameBase).arg(QCoreApplication::applicationPid()), true);
    });
}

void MediaControls::commandGiven(std::string_view command)
{
    if (command == "Play") {
        startPending_ = true;
        playGivenAt_ = std::chrono::steady_clock::now();
    } else if (command == "Stop") {
        devicePlaying_ = false;
        startPending_ = false;
        scheduleUpdate();
    }
    // Close and Open come before a Play: what the Play does is what counts.
}

void MediaControls::modeRead(int mode, bool settled)
{
    const bool playing = mode == ModePlaying;
    if (startPending_) {
        // Until the Play has been carried out the device only says what it
        // expects; an output that cannot open turns that into Stopped.
        if (!settled)
            return;
        // The first read after a Play tells whether it took: a new track
        // if it did, nothing playing if it did not.
        if (playing) {
            ++starts_;
            startedAt_ = playGivenAt_;
        }
        devicePlaying_ = playing;
    } else if (playing && !devicePlaying_) {
        ++starts_;
        startedAt_ = std::chrono::steady_clock::now();
        devicePlaying_ = true;
    } else if (!playing && devicePlaying_) {
        // The piece ended. The window either starts it again, and the next
        // read says whether it sounds, or stops: both are told then.
        endSeen_ = true;
    }
    startPending_ = false;
    scheduleUpdate();
}

void MediaControls::deviceChanged()
{
    scheduleUpdate();
}

std::string MediaControls::selectedPath() const
{
    const std::string name = form_.FileBox->fileName();
    return name.empty() ? std::string() : folders::childPath(form_.DirBox->path(), name);
}

std::string MediaControls::shownPath() const
{
    return devicePlaying_ ? form_.MMControl.fileName() : selectedPath();
}

QString MediaControls::trackId() const
{
    return devicePlaying_ ? QStringLiteral("/io/github/quaverly/Quaverly/track/%1").arg(starts_)
                          : QStringLiteral("/io/github/quaverly/Quaverly/selected/%1").arg(selections_);
}

// The device knows the length of the piece it holds: the one playing, or
// at rest the one last played, while it is still the one selected.
std::optional<std::chrono::microseconds> MediaControls::shownLength() const
{
    if (devicePlaying_)
        return form_.MMControl.length();
    const std::string selected = selectedPath();
    if (selected.empty() || form_.MMControl.fileName().empty() ||
        folders::absolutePath(form_.MMControl.fileName()) != selected)
        return std::nullopt;
    return form_.MMControl.length();
}

bool MediaControls::canPlay() const
{
    return form_.MMControl.canPlay() && (devicePlaying_ || !form_.FileBox->fileName().empty());
}

QString MediaControls::playbackStatus() const
{
    return devicePlaying_ ? QStringLiteral("Playing") : QStringLiteral("Stopped");
}

QString MediaControls::loopStatus() const
{
    return form_.mnuYes->isChecked() ? QStringLiteral("Track") : QStringLiteral("None");
}

QVariantMap MediaControls::metadata() const
{
    const std::string path = shownPath();
    if (path.empty())
        return {};
    QVariantMap map{
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackId()))},
        {QStringLiteral("xesam:title"), titleOf(path)},
        {QStringLiteral("xesam:url"), fileUrlOf(path)},
    };
    if (const auto length = shownLength())
        map.insert(QStringLiteral("mpris:length"), QVariant::fromValue(qlonglong(length->count())));
    return map;
}

std::int64_t MediaControls::positionMicroseconds() const
{
    if (!devicePlaying_)
        return 0;
    // The device keeps no position: the time since the piece started is the
    // nearest, and never past its end.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startedAt_);
    if (const auto length = form_.MMControl.length())
        elapsed = std::min(elapsed, *length);
    return elapsed.count();
}

double MediaControls::volume() const
{
    return form_.MMControl.volume().value_or(1.0);
}

void MediaControls::setVolume(double volume)
{
    // MPRIS takes a negative volume for silence.
    form_.MMControl.setVolume(std::max(0.0, volume));
}

void MediaControls::raise()
{
    if (form_.isMinimized())
        form_.showNormal();
    form_.raise();
    form_.activateWindow();
}

void MediaControls::quit()
{
    // After the call has been answered: the program ends at once.
    QTimer::singleShot(0, this, [this] { mnuQuit_Click(form_); });
}

void MediaControls::play()
{
    // Exactly what a click on Play does, where a piece is selected. Tried
    // even while the device says it cannot play: it learns whether an
    // output answers again only by trying.
    if (form_.cmbPlay->isEnabled() && !form_.FileBox->fileName().empty())
        cmbPlay_Click(form_);
}

void MediaControls::stop()
{
    if (form_.cmbStop->isEnabled())
        cmbStop_Click(form_);
}

void MediaControls::playPause()
{
    // The window's buttons decide which handler a click would run.
    if (form_.cmbStop->isEnabled())
        cmbStop_Click(form_);
    else
        play();
}

void MediaControls::setLoopStatus(const QString& status)
{
    // A playlist of one piece repeats as the piece does.
    if (status == QLatin1String("Track") || status == QLatin1String("Playlist"))
        mnuYes_Click(form_);
    else if (status == QLatin1String("None"))
        mnuNo_Click(form_);
    // Any other word changes nothing. QtDBus answers a property's write
    // itself, before and whatever the setter does: the caller cannot be told.
}

MediaControls::Published MediaControls::current() const
{
    return {playbackStatus(), loopStatus(), canPlay(), trackId(), shownPath(), shownLength(), volume()};
}

void MediaControls::scheduleUpdate()
{
    if (updatePending_)
        return;
    updatePending_ = true;
    QMetaObject::invokeMethod(this, &MediaControls::sendChanges, Qt::QueuedConnection);
}

void MediaControls::sendChanges()
{
    updatePending_ = false;
    // An end not followed by a restart: nothing plays.
    if (endSeen_ && !startPending_)
        devicePlaying_ = false;
    endSeen_ = false;
    const Published now = current();
    if (now == sent_)
        return;
    QVariantMap changed;
    if (now.playbackStatus != sent_.playbackStatus)
        changed.insert(QStringLiteral("PlaybackStatus"), now.playbackStatus);
    if (now.loopStatus != sent_.loopStatus)
        changed.insert(QStringLiteral("LoopStatus"), now.loopStatus);
    if (now.canPlay != sent_.canPlay)
        changed.insert(QStringLiteral("CanPlay"), now.canPlay);
    if (now.volume != sent_.volume)
        changed.insert(QStringLiteral("Volume"), now.volume);
    if (now.trackId != sent_.trackId || now.path != sent_.path || now.length != sent_.length)
        changed.insert(QStringLiteral("Metadata"), metadata());
    sent_ = now;
    QDBusMessage signal = QDBusMessage::createSignal(objectPath,
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << playerInterface << changed << QStringList();
    bus_.send(signal);
}

} // namespace quaverly
