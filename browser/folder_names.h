// SPDX-License-Identifier: MIT
#pragma once

// The names' helpers live with the folder reading; this keeps the place
// that the rest of the program includes them by.
#include "browser/reading/folder_names.h"
