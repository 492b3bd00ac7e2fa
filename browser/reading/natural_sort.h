// SPDX-License-Identifier: MIT
#pragma once

#include "browser/reading/large_vector.h"

#include <cstdint>

namespace quaverly {

// Sorts offsets into names in natural order: letters without case, digit
// runs in number order ("track2" before "track10"), names equal in that
// order by their bytes.
void sortNaturally(const LargeVector<char>& names, LargeVector<std::uint32_t>& offsets);

} // namespace quaverly
