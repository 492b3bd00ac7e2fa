// SPDX-License-Identifier: MIT
#pragma once

#include "playback/sequencer_device.h"

#include <chrono>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace quaverly::testing {

// What a scripted device saw, shared with the test after the device has
// been handed to the window.
struct DeviceScript {
    std::vector<std::string> commands; // "Close", "Open <path>", "Play", "Stop"
    int mode = ModeStopped;
    // The mode a Play leaves the device in, where set: a device that starts.
    std::optional<int> modeOnPlay;
    std::optional<std::chrono::microseconds> length;
    bool canPlay = true;
    // False while the mode is only what a command under way should bring.
    bool settled = true;
    // The volume in the mixer, the volumes asked for, and who is told when
    // the mixer changes it (mixerSets()).
    std::optional<double> volume;
    std::vector<double> volumesAsked;
    SequencerDevice::VolumeListener volumeListener;
    void mixerSets(double now)
    {
        volume = now;
        if (volumeListener)
            volumeListener();
    }
};

// A sequencer device that records each command and reports the mode,
// length and ability to play that the test chooses.
class ScriptedDevice final : public SequencerDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}
    void open(const std::string& path) override { script_->commands.push_back("Open " + path); }
    void play() override
    {
        script_->commands.push_back("Play");
        if (script_->modeOnPlay)
            script_->mode = *script_->modeOnPlay;
    }
    void stop() override { script_->commands.push_back("Stop"); }
    void close() override { script_->commands.push_back("Close"); }
    int mode() const override { return script_->mode; }
    bool settled() const override { return script_->settled; }
    std::optional<std::chrono::microseconds> length() const override { return script_->length; }
    bool canPlay() const override { return script_->canPlay; }
    std::optional<double> volume() const override { return script_->volume; }
    // As a sound server does: the volume asked for is the mixer's.
    void setVolume(double volume) override
    {
        script_->volumesAsked.push_back(volume);
        script_->mixerSets(volume);
    }
    void setVolumeListener(VolumeListener listener) override { script_->volumeListener = std::move(listener); }

private:
    std::shared_ptr<DeviceScript> script_;
};

} // namespace quaverly::testing
