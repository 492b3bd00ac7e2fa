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

namespace quaverly {

class MIDI;

// The desktop's media controls (media keys, the panel's player widget, the
// lock screen) reach the player through MPRIS 2 on the session bus.
//
// Calls from the bus run the window's own handlers, the ones its buttons and
// menu items run, on the window thread. The window's state is followed from
// outside: the enabled state of Stop, the Repeat check marks, the file
// list's selection, the timer's ticks and the commands the multimedia
// control passes to the device. Nothing in the window or its handlers knows
// the bus.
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MediaControls(MIDI& form, QDBusConnection bus);

    // What the bus is told of when it changes.
    struct Published {
        QString playbackStatus;
        QString loopStatus;
        bool canPlay = false;
        std::uint64_t track = 0;
        std::optional<std::chrono::microseconds> length;
        bool operator==(const Published&) const = default;
    };

    bool playing() const;
    Published current() const;
    void requestName(const QString& name, bool isFallback);
    // Changes are gathered and sent once the current event has been handled,
    // outside the handler that made them.
    void scheduleUpdate();
    void sendChanges();

    MIDI& form_;
    QDBusConnection bus_;
    QString busName_;
    // Counts the pieces started, by Play or by a repeat; names the track.
    std::uint64_t starts_ = 0;
    std::chrono::steady_clock::time_point startedAt_;
    Published sent_;
    bool updatePending_ = false;
};

} // namespace quaverly
