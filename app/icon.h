// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>

namespace quaverly {

// The program's 32 x 32 black-on-white picture: a staff with notes in a
// frame with cut corners.
QIcon quaverlyIcon();

} // namespace quaverly
