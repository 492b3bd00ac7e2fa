// SPDX-License-Identifier: MIT
#pragma once

#include "playback/device/notices.h"

namespace quaverly {

// Tells the user through the desktop's notifications: the freedesktop
// notification service on the session bus. tell() may be called from any
// thread; the message goes out from the program's main thread, which only
// sends it and never waits for an answer. Where no session bus or no
// notification service runs, nothing is shown (the device has said it on
// standard error).
class DesktopNotices final : public Notices {
public:
    void tell(const std::string& summary, const std::string& body) override;
};

} // namespace quaverly
