// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace quaverly {

// How the device tells the user, through the desktop, why nothing can
// play or why the music waits, the way a platform sound system would. main wires it to the
// desktop's notifications; the device itself knows nothing of them. Called
// on the device's worker thread, at most once per cause in a run.
class Notices {
public:
    virtual ~Notices() = default;
    virtual void tell(const std::string& summary, const std::string& body) = 0;
};

} // namespace quaverly
