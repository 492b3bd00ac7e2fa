// SPDX-License-Identifier: MIT
#include "playback/synth/fluid_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <utility>

namespace quaverly::fluid {
namespace {

Api functions;
const char* failure = nullptr;
std::once_flag opened;

// ALSA's library prints its own errors to standard error, several lines
// for every output probed that is not there.
using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// So does JACK's, when no JACK server runs.
void ignoreJackMessage(const char*) {}

template <typename Function>
Function symbol(void* library, const char* name)
{
    return library ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
}

// FluidSynth's last error, kept to say why something failed rather than
// printed: probing outputs that are not there is expected to fail.
std::mutex errorLock;
std::string lastErrorMessage;

void keepError(int /*level*/, const char* message, void* /*data*/)
{
    std::lock_guard lock(errorLock);
    lastErrorMessage = message ? message : "";
}

void quietSoundLibraries()
{
    for (int level : {FLUID_PANIC, FLUID_ERR})
        functions.fluid_set_log_function(level, &keepError, nullptr);
    for (int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG})
        functions.fluid_set_log_function(level, nullptr, nullptr);
    // Both are loaded with FluidSynth when it was built with them; then they
    // are found without loading anything more.
    if (auto setHandler = symbol<int (*)(AlsaErrorHandler)>(::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD),
                                                             "snd_lib_error_set_handler"))
        setHandler(&ignoreAlsaError);
    void* jack = ::dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto setFunction = symbol<void (*)(void (*)(const char*))>(jack, name))
            setFunction(&ignoreJackMessage);
}

} // namespace

const Api* open(const char** why)
{
    std::call_once(opened, [] {
        const auto loaded = run_time::load("libfluidsynth.so.3", [](auto find) {
#define QUAVERLY_FLUID_FIND(name) find(functions.name, #name);
            QUAVERLY_FLUID_FUNCTIONS(QUAVERLY_FLUID_FIND)
#undef QUAVERLY_FLUID_FIND
        });
        if (loaded == run_time::Loaded::Missing)
            failure = "libfluidsynth.so.3 was not found";
        else if (loaded == run_time::Loaded::Incomplete)
            failure = "the installed FluidSynth is older than 2.2";
        else
            quietSoundLibraries();
    });
    if (failure && why)
        *why = failure;
    return failure ? nullptr : &functions;
}

const Api& api()
{
    return functions;
}

std::string takeLastError()
{
    std::lock_guard lock(errorLock);
    return std::exchange(lastErrorMessage, {});
}

} // namespace quaverly::fluid
