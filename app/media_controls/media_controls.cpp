// SPDX-License-Identifier: MIT
#include "app/media_controls/media_controls.h"

#include "app/app_handlers.h"
#include "app/media_controls/mpris_adaptors.h"
#include "app/midi_window.h"
#include "playback/playback_handlers.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QEvent>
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
// extension. Names are bytes; what is not UTF-8 shows as a replacement mark.
QString titleOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Every byte that is not plain in a URL is escaped, so a name that is not
// UTF-8 still leads back to the very file.
QString fileUrlOf(const std::string& path)
{
    const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

QDBusObjectPath trackIdOf(std::uint64_t start)
{
    return QDBusObjectPath(QStringLiteral("/io/github/quaverly/Quaverly/track/%1").arg(start));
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

    form_.cmbStop->installEventFilter(this);
    connect(form_.mnuYes, &QAction::toggled, this, &MediaControls::scheduleUpdate);
    connect(form_.mnuNo, &QAction::toggled, this, &MediaControls::scheduleUpdate);
    QItemSelectionModel* selection = form_.FileBox->selectionModel();
    connect(selection, &QItemSelectionModel::selectionChanged, this, &MediaControls::scheduleUpdate);
    connect(selection->model(), &QAbstractItemModel::modelReset, this, &MediaControls::scheduleUpdate);
    // The device may learn the piece's length only after it has started.
    connect(form_.Timer1, &toolkit::Timer::tick, this, &MediaControls::scheduleUpdate);
    form_.MMControl.setCommandListener([this](std::string_view command) {
        // Play and a repeat both start the piece from its beginning.
        if (command == "Play") {
            ++starts_;
            startedAt_ = std::chrono::steady_clock::now();
            scheduleUpdate();
        }
    });
    sent_ = current();
}

MediaControls::~MediaControls()
{
    form_.MMControl.setCommandListener(nullptr);
    form_.cmbStop->removeEventFilter(this);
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

bool MediaControls::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == form_.cmbStop && event->type() == QEvent::EnabledChange)
        scheduleUpdate();
    return QObject::eventFilter(watched, event);
}

bool MediaControls::playing() const
{
    return form_.cmbStop->isEnabled();
}

bool MediaControls::canPlay() const
{
    return playing() || !form_.FileBox->fileName().empty();
}

QString MediaControls::playbackStatus() const
{
    return playing() ? QStringLiteral("Playing") : QStringLiteral("Stopped");
}

QString MediaControls::loopStatus() const
{
    return form_.mnuYes->isChecked() ? QStringLiteral("Track") : QStringLiteral("None");
}

QVariantMap MediaControls::metadata() const
{
    if (!playing())
        return {};
    const std::string& path = form_.MMControl.fileName();
    QVariantMap map{
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(trackIdOf(starts_))},
        {QStringLiteral("xesam:title"), titleOf(path)},
        {QStringLiteral("xesam:url"), fileUrlOf(path)},
    };
    if (const auto length = form_.MMControl.length())
        map.insert(QStringLiteral("mpris:length"), QVariant::fromValue(qlonglong(length->count())));
    return map;
}

std::int64_t MediaControls::positionMicroseconds() const
{
    if (!playing())
        return 0;
    // The device keeps no position: the time since the piece started is the
    // nearest, and never past its end.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startedAt_);
    if (const auto length = form_.MMControl.length())
        elapsed = std::min(elapsed, *length);
    return elapsed.count();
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
    // Exactly what a click on Play does, where the desktop was told it can.
    if (form_.cmbPlay->isEnabled() && canPlay())
        cmbPlay_Click(form_);
}

void MediaControls::stop()
{
    if (form_.cmbStop->isEnabled())
        cmbStop_Click(form_);
}

void MediaControls::playPause()
{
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
}

MediaControls::Published MediaControls::current() const
{
    return {playbackStatus(), loopStatus(), canPlay(), playing() ? starts_ : 0,
            playing() ? form_.MMControl.length() : std::nullopt};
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
    if (now.track != sent_.track || now.length != sent_.length)
        changed.insert(QStringLiteral("Metadata"), metadata());
    sent_ = now;
    QDBusMessage signal = QDBusMessage::createSignal(objectPath,
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << playerInterface << changed << QStringList();
    bus_.send(signal);
}

} // namespace quaverly
