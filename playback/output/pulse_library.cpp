// SPDX-License-Identifier: MIT
#include "playback/output/pulse_library.h"

#include <mutex>

namespace quaverly::pulse {
namespace {

Api functions;
bool complete = false;
std::once_flag opened;

} // namespace

const Api* open()
{
    // Threads arriving during the first load wait here, so open() never hands out a half-filled
    // table; a failed load is not retried.
    std::call_once(opened, [] {
        complete = run_time::load("libpulse.so.0", [](auto find) {
#define QUAVERLY_PULSE_FIND(name) find(functions.name, #name);
            QUAVERLY_PULSE_FUNCTIONS(QUAVERLY_PULSE_FIND)
#undef QUAVERLY_PULSE_FIND
        }) == run_time::Loaded::Complete;
    });
    return complete ? &functions : nullptr;
}

const Api& api()
{
    // Not checked here: until open() has run, the pointers are null.
    return functions;
}

} // namespace quaverly::pulse
