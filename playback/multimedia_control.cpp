// SPDX-License-Identifier: MIT
#include "playback/multimedia_control.h"

namespace quaverly {

// Turns command words into calls on one device, with a SilentDevice standing in when none is
// given, and reports commands and modes to the listeners.
MultimediaControl::MultimediaControl(std::unique_ptr<SequencerDevice> device)
    : device_(device ? std::move(device) : std::make_unique<SilentDevice>())
{
}

MultimediaControl::~MultimediaControl() = default;

void MultimediaControl::setCommand(std::string_view command)
{
    if (deviceType_ != "Sequencer")
        return;
    if (command == "Close")
        device_->close();
    else if (command == "Open")
        device_->open(fileName_);
    else if (command == "Play")
        device_->play();
    else if (command == "Stop")
        device_->stop();
    else
        return;
    // Other device types and unknown words have returned by now, so the listener hears of neither.
    if (commandListener_)
        commandListener_(command);
}

int MultimediaControl::mode() const
{
    // Asked before the mode: if a command finishes between the two calls, its real mode is
    // reported as unsettled, rather than an expected one as settled.
    const bool settled = device_->settled();
    const int mode = device_->mode();
    if (modeListener_)
        modeListener_(mode, settled);
    return mode;
}

std::optional<std::chrono::microseconds> MultimediaControl::length() const
{
    return device_->length();
}

bool MultimediaControl::canPlay() const
{
    // False without asking the device until setDeviceType has given exactly this word, as
    // setCommand requires too.
    return deviceType_ == "Sequencer" && device_->canPlay();
}

} // namespace quaverly
