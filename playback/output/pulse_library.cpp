// SPDX-License-Identifier: MIT
#include "playback/output/pulse_library.h"

#include <dlfcn.h>

#include <mutex>

namespace quaverly::pulse {
namespace {

Api functions;
bool complete = false;
std::once_flag opened;

} // namespace

const Api* open()
{
    std::call_once(opened, [] {
        void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        bool found = true;
#define QUAVERLY_PULSE_FIND(name) \
    functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    found = found && functions.name != nullptr;
        QUAVERLY_PULSE_FUNCTIONS(QUAVERLY_PULSE_FIND)
#undef QUAVERLY_PULSE_FIND
        complete = found;
    });
    return complete ? &functions : nullptr;
}

const Api& api()
{
    return functions;
}

} // namespace quaverly::pulse
