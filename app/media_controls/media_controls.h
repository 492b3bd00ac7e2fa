// SPDX-License-Identifier: MIT
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quaverly {

class MIDI;

// The desktop's media controls (media keys, the panel's player widget, the
// lock screen) reach the player through MPRIS 2 on the session bus.
//
// Calls from the bus run the window's own handlers, the ones its buttons and
// menu items run, on the window thread. What the desktop is told is what the
// device does, as the multimedia control passes it on (the commands it is
// given, the mode it reports on every tick of the end-of-piece watch, and
// whether it could sound at all), together with the Repeat check marks and
// the file list's selection. The window's buttons say what the user last
// asked for, not what sounds: with repeat on and nothing able to play, the
// window restarts the piece on every tick, and the desktop hears nothing of
// it. Nothing in the window or its handlers knows the bus.
class MediaControls : public QObject {
    Q_OBJECT
public:
    // Serves the window on bus; null where the bus is not connected. The
    // name is asked for without waiting for the answer, so a slow bus never
    // holds up the window. Must not outlive the window.
    static std::unique_ptr<MediaControls> publish(MIDI& form, QDBusConnection bus);
    ~MediaControls() override;

    // The bus name granted, once the bus has answered; empty before that.
    const QString& busName() const { return busName_; }

    // Something the device reported outside a command or a mode read, such
    // as finding that nothing can play: what the desktop sees is looked at
    // again.
    void deviceChanged();

    // Root interface.
    void raise();
    void quit();

    // Player interface.
    void play();
    void stop();
    void playPause();
    bool canPlay() const;
    QString playbackStatus() const;
    QString loopStatus() const;
    void setLoopStatus(const QString& status);
    QVariantMap metadata() const;
    std::int64_t positionMicroseconds() const;
    // The player's sound in the desktop's mixer, 1 being its 100 %: the
    // device's stream, followed both ways. 1 until the mixer has said.
    double volume() const;
    void setVolume(double volume);

private:
    MediaControls(MIDI& form, QDBusConnection bus);

    // What the bus is told of when it changes.
    struct Published {
        QString playbackStatus;
        QString loopStatus;
        bool canPlay = false;
        // The piece shown: the one playing, else the one selected.
        QString trackId;
        std::string path;
        std::optional<std::chrono::microseconds> length;
        double volume = 1.0;
        bool operator==(const Published&) const = default;
    };

    void commandGiven(std::string_view command);
    void modeRead(int mode, bool settled);
    // The selected file's full path; empty when none is selected.
    std::string selectedPath() const;
    std::string shownPath() const;
    QString trackId() const;
    std::optional<std::chrono::microseconds> shownLength() const;
    Published current() const;
    void requestName(const QString& name, bool isFallback);
    // Changes are gathered and sent once the current event has been handled,
    // outside the handler that made them.
    void scheduleUpdate();
    void sendChanges();

    MIDI& form_;
    QDBusConnection bus_;
    QString busName_;
    // Whether the device plays, as the desktop is told: set once the device
    // reports playing after a Play, cleared by Stop, by a Play that did not
    // take and by an end that no restart follows. Between a Play and the
    // next read of the mode it stays as it was, so that a restart that
    // sounds is one new track and a restart that does not is nothing at all.
    bool devicePlaying_ = false;
    // A Play was given and the device has not been asked since.
    bool startPending_ = false;
    // The device was found stopped at the end of a piece, in the event
    // being handled.
    bool endSeen_ = false;
    std::chrono::steady_clock::time_point playGivenAt_;
    // Counts the pieces that started playing, by Play or by a repeat, and the
    // selections made: they name the track shown.
    std::uint64_t starts_ = 0;
    std::uint64_t selections_ = 0;
    std::chrono::steady_clock::time_point startedAt_;
    Published sent_;
    bool updatePending_ = false;
};

} // namespace quaverly
