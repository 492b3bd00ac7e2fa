// SPDX-License-Identifier: MIT
#include "app/icon.h"

#include <QPixmap>

namespace quaverly {

namespace {
#include "app/quaverly.xpm"
}

// Builds the icon from compiled-in XPM data; QPixmap needs QApplication first.
QIcon quaverlyIcon()
{
    return QIcon(QPixmap(quaverly_xpm));
}

} // namespace quaverly
