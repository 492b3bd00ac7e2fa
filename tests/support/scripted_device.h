// SPDX-License-Identifier: MIT
#pragma once

#include "playback/sequencer_device.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quaverly::testing {

// What a scripted device saw, shared with the test after the device has
// been handed to the window.
struct DeviceScript {
    std::vector<std::string> commands; // "Close", "Open <path>", "Play", "Stop"
    int mode = ModeStopped;
    std::optional<std::chrono::microseconds> length;
};

// A sequencer device that records each command and reports the mode and
// length the test chooses.
class ScriptedDevice final : public SequencerDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}
    void open(const std::string& path) override { script_->commands.push_back("Open " + path); }
    void play() override { script_->commands.push_back("Play"); }
    void stop() override { script_->commands.push_back("Stop"); }
    void close() override { script_->commands.push_back("Close"); }
    int mode() const override { return script_->mode; }
    std::optional<std::chrono::microseconds> length() const override { return script_->length; }

private:
    std::shared_ptr<DeviceScript> script_;
};

} // namespace quaverly::testing
