// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace quaverly {

// A file name or path as it may be written to a terminal or handed to the
// desktop: valid UTF-8, with every character that is invisible or acts on
// what shows it (controls such as escape, bidirectional marks and
// overrides, zero-width characters, line separators, blanks other than the
// space) written as its code, such as "\u001B", and bytes that are not
// UTF-8 as replacement marks. A terminal shown a name can then be neither
// retitled nor cleared by it, and the name reads as the lists show it.
std::string printable(std::string_view bytes);

} // namespace quaverly
