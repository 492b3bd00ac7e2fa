// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quaverly {

// Device modes as the multimedia control reports them. The player acts on
// Stopped alone; every other value means the piece has not ended.
enum DeviceMode : int {
    ModeNotReady = 524,
    ModeStopped = 525,
    ModePlaying = 526,
    ModeRecording = 527,
    ModeSeeking = 528,
    ModePaused = 529,
    ModeOpen = 530,
};

// A device that plays one MIDI file at a time. The multimedia control
// forwards its commands here. No operation throws and none blocks the
// caller for long: a device may carry out the work on a thread of its own,
// as long as the commands take effect in the order they were given and
// mode() never reports ModeStopped while an earlier Open or Play is still
// under way.
class SequencerDevice {
public:
    virtual ~SequencerDevice() = default;

    // path holds the file name's bytes as the file system has them.
    virtual void open(const std::string& path) = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
    virtual int mode() const = 0;
    // False while a command given is still under way, when mode() reports
    // what it is expected to bring rather than what the device does. Only
    // the thread that gives the commands may rely on it: read before mode(),
    // true means that mode() is the device's own.
    virtual bool settled() const { return true; }
    // Playing time of the open piece, once the device knows it; empty while
    // nothing is open or the piece is still being read. Safe to call from
    // the window thread at any time.
    virtual std::optional<std::chrono::microseconds> length() const { return std::nullopt; }
    // False while the device knows that nothing given to it could sound
    // (no synthesiser, no instruments, no output); true while it has no
    // reason to think so. Safe to call from the window thread at any time.
    virtual bool canPlay() const { return true; }

    // The volume of the device's own sound in the desktop's mixer (1 is the
    // mixer's 100 %), as last heard from it; empty while it has told none.
    // setVolume() asks for one, for the sound playing or, failing that, the
    // next; neither waits. The listener is told, on a thread of the
    // device's, whenever volume() changes; once setVolumeListener() has
    // returned, the listener it replaced is no longer called.
    virtual std::optional<double> volume() const { return std::nullopt; }
    virtual void setVolume(double) {}
    using VolumeListener = std::function<void()>;
    virtual void setVolumeListener(VolumeListener) {}
};

// Opens nothing and always reports ModeStopped: the device of a player
// that has no synthesiser.
class SilentDevice final : public SequencerDevice {
public:
    void open(const std::string&) override {}
    void play() override {}
    void stop() override {}
    void close() override {}
    int mode() const override { return ModeStopped; }
    bool canPlay() const override { return false; }
};

} // namespace quaverly
