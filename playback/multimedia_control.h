// SPDX-License-Identifier: MIT
#pragma once

#include "playback/sequencer_device.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quaverly {

// The hidden control through which the player drives its sequencer device:
// a device type, a file name and a command word in, a mode out. It knows
// nothing of windows; it never throws, and a command it does not know is
// ignored, so the handlers that use it need check nothing.
class MultimediaControl {
public:
    explicit MultimediaControl(std::unique_ptr<SequencerDevice> device);
    ~MultimediaControl();
    MultimediaControl(const MultimediaControl&) = delete;
    MultimediaControl& operator=(const MultimediaControl&) = delete;

    // The device the commands go to. This control drives the sequencer
    // alone: under any other type no device is open, and every command is
    // ignored.
    const std::string& deviceType() const { return deviceType_; }
    void setDeviceType(std::string type) { deviceType_ = std::move(type); }

    // Kept for every later "Open" until it is set again.
    const std::string& fileName() const { return fileName_; }
    void setFileName(std::string path) { fileName_ = std::move(path); }

    // "Close", "Open", "Play" or "Stop".
    void setCommand(std::string_view command);

    // Told of each command word once the device has it, on the caller's
    // thread. The window handles none of the control's notifications; this
    // lets others follow the device, e.g. a repeat that starts the piece
    // again without the window changing.
    using CommandListener = std::function<void(std::string_view command)>;
    void setCommandListener(CommandListener listener) { commandListener_ = std::move(listener); }

    // Told of the device's mode each time it is read (the end-of-piece
    // watch reads it on every tick), on the reader's thread: what the device
    // reports, pushed to whoever follows it, rather than guessed from the
    // window's buttons. settled is false while the mode is the one a command
    // still under way is expected to bring, not yet the device's own.
    using ModeListener = std::function<void(int mode, bool settled)>;
    void setModeListener(ModeListener listener) { modeListener_ = std::move(listener); }

    int mode() const;
    // Playing time of the open piece, when the device knows it.
    std::optional<std::chrono::microseconds> length() const;
    // Whether the device has any reason to think it could sound.
    bool canPlay() const;
    // The device's volume in the desktop's mixer (see SequencerDevice).
    std::optional<double> volume() const { return device_->volume(); }
    void setVolume(double volume) { device_->setVolume(volume); }
    void setVolumeListener(SequencerDevice::VolumeListener listener) { device_->setVolumeListener(std::move(listener)); }

private:
    std::unique_ptr<SequencerDevice> device_;
    std::string deviceType_;
    std::string fileName_;
    CommandListener commandListener_;
    ModeListener modeListener_;
};

} // namespace quaverly
